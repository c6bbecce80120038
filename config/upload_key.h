// The upload key: what identifies one dump for one plug-in in the ledger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/plugin_info.h"

namespace crashreporter {

// pluginID|version|fileName|milliseconds, fields joined as they are.
std::string composeUploadKey(std::string_view pluginID, std::string_view pluginVersion,
                             std::string_view fileName, std::int64_t lastWriteMilliseconds);

// The key of the dump at `dumpPath` for the plug-in: its file name as narrow text
// (the UTF-8 form for a name the code page cannot represent) and its last-write
// time in milliseconds since 1601 (0 when the time cannot be read).
std::string makeUploadKey(const std::filesystem::path& dumpPath, std::string_view pluginVersion,
                          const PluginInfo& plugin);

} // namespace crashreporter
