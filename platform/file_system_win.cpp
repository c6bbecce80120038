/*
 * Windows side of the file helpers: path text conversion, last-write times, and ReadOnlyFile over
 * a Win32 handle. narrowPathText converts the UTF-16 path into the code page the C runtime or the
 * narrow file functions use, failing rather than substituting, while utf8PathText converts without
 * such checks. Times are FILETIME ticks divided down to milliseconds, the same count the POSIX
 * build computes. ReadOnlyFile::open maps CreateFileW errors to ReadStatus and takes the stamp
 * once from the handle; readAt then reads at explicit offsets through readExactlyAt.
 */
#include "platform/file_system.h"
#include "platform/positional_read.h"

#include <windows.h>

#include <locale.h>

#include <algorithm>

namespace crashreporter {
namespace {

// FILETIME counts 100-ns ticks, so 10,000 of them make one millisecond.
constexpr std::uint64_t windowsTicksPerMillisecond = 10000;

// UTF-8 when the C runtime's locale uses it; otherwise the code page that the
// narrow file functions use (ANSI by default, OEM when switched).
UINT fileSystemCodePage() {
    // A UTF-8 C runtime locale takes precedence over the ANSI or OEM setting of the file
    // functions.
    if (___lc_codepage_func() == CP_UTF8) return CP_UTF8;
    return AreFileApisANSI() ? CP_ACP : CP_OEMCP;
}

bool isUtf8OrGb18030(UINT codePage) {
    // CP_ACP and CP_OEMCP are placeholders, resolved here to the actual code page numbers so they
    // can be compared.
    if (codePage == CP_ACP) codePage = GetACP();
    else if (codePage == CP_OEMCP) codePage = GetOEMCP();
    return codePage == CP_UTF8 || codePage == 54936;
}

// One call to measure and one to convert; fails rather than substituting a character.
bool convertStrict(const std::wstring& wide, UINT codePage, std::string& narrow, DWORD& errorCode) {
    bool strictUtf = isUtf8OrGb18030(codePage);
    // For the UTF-8 group the call is asked to fail on invalid characters; for the others best-fit
    // mapping is turned off and a substituted default character is caught through usedDefault
    // instead.
    DWORD flags = strictUtf ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    for (int attempt = 0; attempt < 2; ++attempt) {
        BOOL usedDefault = FALSE;
        // usedDefault is only queried for the code pages outside the UTF-8 group.
        LPBOOL usedDefaultQuery = strictUtf ? nullptr : &usedDefault;
        int length = WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, usedDefaultQuery);
        // A zero length from the measuring call skips the conversion and falls through to the
        // error handling below.
        if (length > 0) {
            narrow.assign(static_cast<std::size_t>(length), '\0');
            length = WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), narrow.data(),
                                         length, nullptr, usedDefaultQuery);
        }
        // A default character means some path character had no form in the code page, reported as
        // a translation error even though the call succeeded.
        if (length > 0 && usedDefault) {
            errorCode = ERROR_NO_UNICODE_TRANSLATION;
            return false;
        }
        if (length > 0) {
            narrow.resize(static_cast<std::size_t>(length));
            return true;
        }
        errorCode = GetLastError();
        // Only ERROR_INVALID_FLAGS earns one retry with flags zero; a second failure, or any other
        // error, returns false with errorCode set.
        if (errorCode != ERROR_INVALID_FLAGS || flags == 0) return false;
        flags = 0; // this code page takes no flags: convert once more without them
    }
    return false;
}

} // namespace

std::string narrowPathText(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    // An empty path returns empty text directly, since a zero-length result would read as failure
    // in convertStrict.
    if (wide.empty()) return {};
    std::string narrow;
    DWORD errorCode = 0;
    if (!convertStrict(wide, fileSystemCodePage(), narrow, errorCode))
        throw PathConversionError(static_cast<int>(errorCode), std::system_category(), "narrowPathText");
    return narrow;
}

std::string utf8PathText(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) return {};
    int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                     nullptr);
    // A failed measurement yields empty text rather than an exception.
    if (length <= 0) return {};
    std::string narrow(static_cast<std::size_t>(length), '\0');
    length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), length,
                                 nullptr, nullptr);
    // If the second call fails the string is emptied rather than returned full of NULs.
    narrow.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return narrow;
}

namespace {

// FILETIME is an unsigned count: divide it as one, so that a time past 2^63 ticks
// stays positive; the quotient always fits.
std::int64_t millisecondsOf(const FILETIME& written) {
    // The two 32-bit halves form one unsigned tick count: high 1 and low 0 give 2^32 ticks, which
    // is 429,496 ms after truncation.
    std::uint64_t ticks = (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    return static_cast<std::int64_t>(ticks / windowsTicksPerMillisecond);
}

std::optional<FileStamp> stampOf(HANDLE file) {
    LARGE_INTEGER size{};
    FILETIME written{};
    // A negative size is rejected so the cast to unsigned cannot wrap.
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 || !GetFileTime(file, nullptr, nullptr, &written))
        return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(size.QuadPart), millisecondsOf(written)};
}

} // namespace

std::optional<std::int64_t> lastWriteTimeMilliseconds(const std::filesystem::path& path) {
    // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links to their target.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well, and FILE_READ_ATTRIBUTES is
    // enough for GetFileTime.
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    FILETIME written{};
    BOOL ok = GetFileTime(file, nullptr, nullptr, &written);
    // The handle is closed before ok is checked, so it is released on both paths.
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return millisecondsOf(written);
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

void ReadOnlyFile::close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
    stamp_ = {};
}

bool ReadOnlyFile::isOpen() const { return handle_ != nullptr; }

ReadStatus ReadOnlyFile::open(const std::filesystem::path& path, FileSharing sharing) {
    close();
    if (path.empty()) return ReadStatus::Missing;
    // ReadersOnly shares reading alone, so a process that already has the file open for writing or
    // deleting makes CreateFileW fail with a sharing violation.
    DWORD shareMode = sharing == FileSharing::ReadersOnly ? FILE_SHARE_READ
                                                          : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, shareMode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ReadStatus::Missing;
        // Someone holds it open for writing (or deleting): a dump still being written.
        if (error == ERROR_SHARING_VIOLATION && sharing == FileSharing::ReadersOnly) return ReadStatus::InUse;
        return ReadStatus::Failed;
    }
    // The stamp is read through the opened handle, so it describes the file that was opened even
    // if the name is replaced afterwards.
    std::optional<FileStamp> stamp = stampOf(file);
    if (!stamp) {
        CloseHandle(file);
        return ReadStatus::Failed;
    }
    handle_ = file;
    stamp_ = *stamp;
    return ReadStatus::Read;
}

// Reads size and time afresh; comparing the result with stamp() shows whether the file changed
// since open.
std::optional<FileStamp> ReadOnlyFile::currentStamp() const { return handle_ ? stampOf(handle_) : std::nullopt; }

bool readExactlyAt(std::intptr_t handle, std::uint64_t offset, std::span<std::byte> output) {
    std::size_t done = 0;
    while (done < output.size()) {
        std::uint64_t position = offset + done;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        // The 64-bit offset is split into halves: offset 2^32 + 5 sets Offset to 5 and OffsetHigh
        // to 1.
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        // Each ReadFile asks for at most 2^30 bytes, so the count always fits in a DWORD.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(output.size() - done, 1u << 30));
        DWORD got = 0;
        // Zero bytes means end of file before output was full, which fails instead of looping.
        if (!ReadFile(reinterpret_cast<HANDLE>(handle), output.data() + done, chunk, &got, &at) || got == 0)
            return false;
        done += got;
    }
    return true;
}

bool ReadOnlyFile::readAt(std::uint64_t offset, std::span<std::byte> output) const {
    return handle_ && readExactlyAt(reinterpret_cast<std::intptr_t>(handle_), offset, output);
}

} // namespace crashreporter
