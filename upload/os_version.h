// The text that names the running system in every upload's "osVersion" field.
#pragma once

#include <optional>
#include <string>

#include "platform/os_version.h"

namespace crashreporter {

// "<name> major.minor.build" ("Windows 10.0.22631", "Linux 6.1.0"), or the
// name alone when the numbers are unknown.
std::string formatOsVersionText(const std::string& osName, const std::optional<OsVersionNumbers>& numbers);

// formatOsVersionText of the system's name and numbers queried now. Never fails.
std::string osVersionText();

} // namespace crashreporter
