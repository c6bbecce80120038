// The running system's version numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace crashreporter {

struct OsVersionNumbers {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};

// On Windows from RtlGetVersion, which does not lie about the version as
// GetVersionEx does; on POSIX the leading numbers of uname's release.
std::optional<OsVersionNumbers> queryOsVersionNumbers();

// The running system's name: "Windows"; on POSIX uname's system name ("Linux"),
// "POSIX" when uname fails.
std::string queryOsName();

// The leading numbers of a release text such as "6.1.0-18-amd64" (6, 1, 0); a
// missing number is 0. Nothing when the text does not start with a digit.
std::optional<OsVersionNumbers> parseReleaseNumbers(const std::string& release);

} // namespace crashreporter
