#include "tests/support/test_paths.h"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace crashreporter::testing {

std::filesystem::path testDataPath(const std::string& name) {
    std::string root = CRASHREPORTER_TESTDATA;
#ifdef _WIN32
    // The build tree's Unix path, seen from Wine, lies on drive Z:.
    if (!root.empty() && root[0] == '/') root = "Z:" + root;
#endif
    return std::filesystem::path(root) / name;
}

std::filesystem::path scratchFolder(const std::string& name) {
#ifdef _WIN32
    int pid = _getpid();
#else
    int pid = static_cast<int>(::getpid());
#endif
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("crashreporter-unit-" + std::to_string(pid)) / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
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
