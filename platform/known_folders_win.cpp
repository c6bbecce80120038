#include "platform/known_folders.h"

#include <windows.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace crashreporter {

std::filesystem::path environmentPath(std::string_view name) {
    std::wstring wideName(name.begin(), name.end()); // names are ASCII: widen char by char
    // The runtime's lookup ignores letter case, as Windows' environment does.
    const wchar_t* value = _wgetenv(wideName.c_str());
    return value ? std::filesystem::path(value) : std::filesystem::path();
}

std::filesystem::path platformBaseFolder(KnownFolder kind) {
    switch (kind) {
    case KnownFolder::UserProfile: return environmentPath("USERPROFILE");
    case KnownFolder::ProgramData: return environmentPath("ProgramData");
    case KnownFolder::AppData: return environmentPath("APPDATA");
    default: return {};
    }
}

std::filesystem::path temporaryFolder() {
    using GetTempPathFunction = DWORD(WINAPI*)(DWORD, LPWSTR);
    // GetTempPath2W (newer systems) gives SYSTEM processes a private folder; fall back
    // to GetTempPathW where kernel32 does not export it.
    GetTempPathFunction getTempPath = GetTempPathW;
    if (HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll")) {
        if (FARPROC found = GetProcAddress(kernel32, "GetTempPath2W"))
            getTempPath = reinterpret_cast<GetTempPathFunction>(reinterpret_cast<void*>(found));
    }
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = getTempPath(MAX_PATH + 1, buffer);
    if (length == 0) {
        throw std::filesystem::filesystem_error(
            "temp_directory_path", std::error_code(static_cast<int>(GetLastError()), std::system_category()));
    }
    if (length > MAX_PATH) length = MAX_PATH; // a longer path did not fit: keep what the buffer holds
    std::filesystem::path folder(std::wstring(buffer, length));
    std::error_code statusError;
    if (!std::filesystem::is_directory(std::filesystem::status(folder, statusError))) {
        throw std::filesystem::filesystem_error("temp_directory_path", folder,
                                                std::make_error_code(std::errc::not_a_directory));
    }
    return folder;
}

} // namespace crashreporter
