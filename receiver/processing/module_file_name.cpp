/*
 * Cuts a module path's last component, a backslash taking precedence over any slash.
 */
#include "receiver/processing/module_file_name.h"

namespace crashreporter {

std::string moduleFileName(std::string_view modulePath) {
    // Example: C:\x\a/b.dll gives a/b.dll.
    auto separator = modulePath.find('\\') != std::string_view::npos ? modulePath.rfind('\\') : modulePath.rfind('/');
    return std::string(separator == std::string_view::npos ? modulePath : modulePath.substr(separator + 1));
}

} // namespace crashreporter
