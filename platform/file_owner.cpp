#include "platform/file_owner.h"

namespace crashreporter {

bool isTrustedOwnerSid(std::string_view ownerSid, std::string_view userSid) {
    static constexpr std::string_view administratorClass[] = {
        "S-1-5-32-544", // BUILTIN\Administrators: what an elevated installer's files get
        "S-1-5-18",     // NT AUTHORITY\SYSTEM
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", // NT SERVICE\TrustedInstaller
    };
    if (ownerSid.empty()) return false;
    for (std::string_view trusted : administratorClass)
        if (ownerSid == trusted) return true;
    return ownerSid == userSid;
}

} // namespace crashreporter
