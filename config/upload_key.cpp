#include "config/upload_key.h"

#include "platform/file_system.h"

namespace crashreporter {

std::string composeUploadKey(std::string_view pluginID, std::string_view pluginVersion,
                             std::string_view fileName, std::int64_t lastWriteMilliseconds) {
    std::string key;
    key.reserve(pluginID.size() + pluginVersion.size() + fileName.size() + 24);
    key.append(pluginID).append("|").append(pluginVersion).append("|").append(fileName).append("|");
    key += std::to_string(lastWriteMilliseconds);
    return key;
}

std::string makeUploadKey(const std::filesystem::path& dumpPath, std::string_view pluginVersion,
                          const PluginInfo& plugin) {
    std::int64_t milliseconds = lastWriteTimeMilliseconds(dumpPath).value_or(0);
    // A name the code page cannot represent is keyed by its UTF-8 form instead of
    // being dropped; a representable name keeps its code-page form.
    std::string fileName = narrowPathTextOrUtf8(dumpPath.filename());
    return composeUploadKey(plugin.pluginID, pluginVersion, fileName, milliseconds);
}

} // namespace crashreporter
