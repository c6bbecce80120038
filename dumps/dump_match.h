// One crash dump that involves one plug-in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace crashreporter {

struct DumpMatch {
    std::filesystem::path dumpPath; // as the folder listing produced it
    std::string pluginVersion;      // "major.minor.build" of the plug-in's module
    // The dump's size and last-write time when it was inspected: a dump that no
    // longer has them is not the one that was judged.
    std::optional<FileStamp> inspected;
};

} // namespace crashreporter
