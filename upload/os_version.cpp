/*
 * Formats the system name and its version numbers as "name major.minor.build", or the name alone,
 * for the upload text.
 */
#include "upload/os_version.h"

namespace crashreporter {

std::string formatOsVersionText(const std::string& osName, const std::optional<OsVersionNumbers>& numbers) {
    if (!numbers) return osName;
    return osName + " " + std::to_string(numbers->major) + "." + std::to_string(numbers->minor) + "." +
           std::to_string(numbers->build);
}

std::string osVersionText() { return formatOsVersionText(queryOsName(), queryOsVersionNumbers()); }

} // namespace crashreporter
