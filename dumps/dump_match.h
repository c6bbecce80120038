// One crash dump that involves one plug-in.
#pragma once

#include <filesystem>
#include <string>

namespace crashreporter {

struct DumpMatch {
    std::filesystem::path dumpPath; // as the folder listing produced it
    std::string pluginVersion;      // "major.minor.build" of the plug-in's module
};

} // namespace crashreporter
