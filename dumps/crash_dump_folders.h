// The folders in which Windows and the audio hosts leave crash dumps.
#pragma once

#include <filesystem>
#include <vector>

namespace crashreporter {

// The candidate folders, in search order: the user's AppData\Local\CrashDumps,
// Documents\Steinberg\CrashDumps and AppData\Roaming\Ableton\Live Reports\Temp,
// all under the user profile.
std::vector<std::filesystem::path> crashDumpFolderCandidates();

// The candidates at which something exists (links followed), in candidate order.
// Never raises; a candidate whose status cannot be read is left out.
std::vector<std::filesystem::path> collectCrashDumpFolders();

} // namespace crashreporter
