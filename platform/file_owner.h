// Who may have written a file: the check behind trusting files in machine-wide
// folders, where on many systems any local user can create files.
#pragma once

#include <filesystem>
#include <string_view>

namespace crashreporter {

enum class FileTrust {
    Trusted,   // owned by an administrator-class account or the running user (and, on POSIX, not
               // writable by group or others)
    Untrusted, // anyone else could have written it
    Unknown,   // the owner could not be read
};

// The trust of the file at `path` (links followed).
FileTrust fileOwnerTrust(const std::filesystem::path& path);

// The Windows rule over SIDs in their string form ("S-1-5-18"): the owner is
// trusted when it is BUILTIN\Administrators, LocalSystem, TrustedInstaller or the
// running user's own SID.
bool isTrustedOwnerSid(std::string_view ownerSid, std::string_view userSid);

} // namespace crashreporter
