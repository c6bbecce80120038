/*
 * Gives the unit tests their data paths, scratch folders and small file and environment helpers,
 * with Windows and POSIX branches chosen at compile time. Every scratch folder lives under one
 * per-process root in the system temporary folder. That root is made on the first scratchFolder
 * call and is removed, with everything in it, when its static holder is destroyed at program exit.
 */
#include "tests/support/test_paths.h"

#include <cstdlib>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace crashreporter::testing {

// Joins the name onto the CRASHREPORTER_TESTDATA root given at build time; nothing checks that the
// result exists.
std::filesystem::path testDataPath(const std::string& name) {
    std::string root = CRASHREPORTER_TESTDATA;
#ifdef _WIN32
    // The build tree's Unix path, seen from Wine, lies on drive Z:.
    if (!root.empty() && root[0] == '/') root = "Z:" + root;
#endif
    return std::filesystem::path(root) / name;
}

namespace {

// This process's own folder in the temporary folder, removed when the tests end.
struct ScratchRoot {
    std::filesystem::path path;
    ScratchRoot() {
#ifdef _WIN32
        int pid = _getpid();
#else
        int pid = static_cast<int>(::getpid());
#endif
        // The process id in the name keeps test processes that run at the same time out of each
        // other's folders; nothing is created here yet.
        path = std::filesystem::temp_directory_path() / ("crashreporter-unit-" + std::to_string(pid));
    }
    ~ScratchRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

std::filesystem::path scratchFolder(const std::string& name) {
    static const ScratchRoot root;
    std::filesystem::path folder = root.path / name;
    // Whatever an earlier call with the same name left behind is removed first, so each caller
    // starts from an empty folder.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void setLastWriteTime(const std::filesystem::path& path, std::int64_t unixSeconds, std::int64_t microseconds) {
#ifdef _WIN32
    // FILETIME counts 100-nanosecond ticks since 1601, so microseconds are multiplied by 10 and
    // the tick count from 1601 to the Unix epoch is added.
    std::int64_t ticks = (unixSeconds * 1000000 + microseconds) * 10 + 116444736000000000;
    // The 64-bit tick count is split into its low and high 32-bit halves.
    FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32)};
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
#else
    // UTIME_OMIT in the first entry leaves the access time as it is; microseconds become
    // nanoseconds.
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unixSeconds), static_cast<long>(microseconds * 1000)}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
#endif
}

void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
    std::wstring wideName(name, name + std::char_traits<char>::length(name));
    std::wstring wideValue = value ? std::wstring(value, value + std::char_traits<char>::length(value)) : L"";
    _wputenv_s(wideName.c_str(), wideValue.c_str()); // an empty value removes the variable
#else
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
#endif
}

} // namespace crashreporter::testing
