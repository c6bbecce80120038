// The text that names the running system in every upload's "osVersion" field.
#pragma once

#include <optional>
#include <string>

#include "platform/os_version.h"

namespace crashreporter {

// "Windows major.minor.build", or "Windows" alone when the numbers are unknown.
std::string formatOsVersionText(const std::optional<OsVersionNumbers>& numbers);

// formatOsVersionText of the numbers queried now. Never fails.
std::string osVersionText();

} // namespace crashreporter
