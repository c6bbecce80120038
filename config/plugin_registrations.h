// The plug-in registrations: one JSON file each, in a machine-wide and a
// per-user "Plugins" folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "config/plugin_info.h"

namespace crashreporter {

// The two registration folders, machine-wide first. Composes only.
std::vector<std::filesystem::path> pluginFolders();

// The registration in one file's text: a JSON object whose "pluginID", "crashUrl"
// and "apiKey" are non-empty strings ("name" may be missing or empty). Nothing
// for anything else.
std::optional<PluginInfo> parseRegistration(std::string_view text);

// Every valid registration of both folders, in load order; the first file
// that registers a pluginID wins. Reports nothing.
std::vector<PluginInfo> loadRegistrations();

} // namespace crashreporter
