/*
 * Asks uname for the release, parsed into version numbers, and for the system name, falling back
 * to "POSIX" on failure or an empty name.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

namespace crashreporter {

std::optional<OsVersionNumbers> queryOsVersionNumbers() {
    utsname system{};
    if (::uname(&system) != 0) return std::nullopt;
    return parseReleaseNumbers(system.release);
}

std::string queryOsName() {
    utsname system{};
    if (::uname(&system) != 0 || system.sysname[0] == '\0') return "POSIX";
    return system.sysname;
}

} // namespace crashreporter
