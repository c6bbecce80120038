/*
 * Decides whether a module's files may be asked of symbol servers: yes when its path lies in a
 * Windows folder, or when its file name is on the system or runtime lists.
 */
#include "receiver/processing/system_modules.h"

#include "receiver/processing/crash_signature.h"
#include "text/ascii_case.h"

namespace crashreporter {

bool isSymbolServerModule(std::string_view modulePath) {
    std::string_view path = modulePath;
    if (path.starts_with("\\\\?\\") || path.starts_with("\\??\\")) path.remove_prefix(4);
    bool inWindowsFolder = startsWithIgnoringAsciiCase(path, "\\SystemRoot\\") ||
                           (path.size() > 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/') &&
                            startsWithIgnoringAsciiCase(path.substr(3), "windows\\"));
    auto slash = modulePath.find_last_of("\\/");
    std::string_view fileName = slash == std::string_view::npos ? modulePath : modulePath.substr(slash + 1);
    return inWindowsFolder || isOperatingSystemModule(fileName) || isRuntimeModule(fileName);
}

} // namespace crashreporter
