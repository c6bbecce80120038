#include "config/plugin_registrations.h"

#include <algorithm>
#include <system_error>

#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "json/json_parser.h"

namespace crashreporter {

std::vector<std::filesystem::path> pluginFolders() {
    return {
        knownFolderPath(KnownFolder::ProgramData) / "Vostel Software" / "Crash Reporter" / "Plugins",
        appDataFolder() / "Plugins",
    };
}

std::optional<PluginInfo> parseRegistration(std::string_view text) {
    JsonValue document = parseJson(text);
    if (!document.isObject()) return std::nullopt;
    PluginInfo plugin{
        document.get("name").asString(),
        document.get("pluginID").asString(),
        document.get("crashUrl").asString(),
        document.get("apiKey").asString(),
    };
    if (plugin.pluginID.empty() || plugin.crashUrl.empty() || plugin.apiKey.empty()) return std::nullopt;
    return plugin;
}

std::vector<PluginInfo> loadRegistrations() {
    std::vector<PluginInfo> registrations;
    for (const std::filesystem::path& folder : pluginFolders()) {
        std::error_code error;
        if (!std::filesystem::is_directory(std::filesystem::status(folder, error)) || error) continue;
        for (const std::filesystem::path& file : listFilesWithExtensions(folder, {".json"})) {
            std::optional<PluginInfo> plugin = parseRegistration(readTextFile(file));
            if (!plugin) continue;
            bool known = std::any_of(registrations.begin(), registrations.end(),
                                     [&](const PluginInfo& loaded) { return loaded.pluginID == plugin->pluginID; });
            if (!known) registrations.push_back(std::move(*plugin));
        }
    }
    return registrations;
}

} // namespace crashreporter
