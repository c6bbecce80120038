/*
 * Reads the owner of a file on Windows as a SID string and hands it, with the running process's
 * user SID, to isTrustedOwnerSid. The handle is opened only to read the security descriptor and is
 * closed right after; an owner that cannot be read or converted yields Unknown.
 */
#include "platform/file_owner.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>

namespace crashreporter {
namespace {

std::string sidText(PSID sid) {
    LPWSTR wide = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &wide)) return {};
    std::string text;
    for (const wchar_t* unit = wide; *unit; ++unit) text += static_cast<char>(*unit); // SIDs are ASCII
    LocalFree(wide);
    return text;
}

std::string runningUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This first call only reports the needed size; when it leaves size at zero no buffer is made
    // and the result stays empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<std::byte[]> buffer(size ? new std::byte[size] : nullptr);
    std::string text;
    if (buffer && GetTokenInformation(token, TokenUser, buffer.get(), size, &size))
        text = sidText(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid);
    CloseHandle(token);
    return text;
}

} // namespace

FileTrust fileOwnerTrust(const std::filesystem::path& path) {
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so a link is judged by its target.
    HANDLE file = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileTrust::Unknown;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                   nullptr, &descriptor);
    CloseHandle(file);
    if (status != ERROR_SUCCESS) return FileTrust::Unknown;
    std::string ownerSid = sidText(owner);
    // owner points into descriptor, so its text is taken before the descriptor is freed.
    LocalFree(descriptor);
    if (ownerSid.empty()) return FileTrust::Unknown;
    // An empty user SID from runningUserSid still lets administrator-class owners count as
    // trusted, since isTrustedOwnerSid checks that list first.
    return isTrustedOwnerSid(ownerSid, runningUserSid()) ? FileTrust::Trusted : FileTrust::Untrusted;
}

} // namespace crashreporter
