// The text that names the running system in every upload's "osVersion" field.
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

// "Windows major.minor.build", or "Windows" alone when the numbers are unknown.
std::string formatOsVersionText(const std::optional<OsVersionNumbers>& numbers);

// Platform part: the running system's version numbers (on Windows from
// RtlGetVersion, which does not lie about the version as GetVersionEx does).
std::optional<OsVersionNumbers> queryOsVersionNumbers();

// formatOsVersionText of the numbers queried now. Never fails.
std::string osVersionText();

// The leading numbers of a release text such as "6.1.0-18-amd64" (6, 1, 0); a
// missing number is 0. Nothing when the text does not start with a digit.
std::optional<OsVersionNumbers> parseReleaseNumbers(const std::string& release);

} // namespace crashreporter
