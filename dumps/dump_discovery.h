// Finding the minidumps in the crash-dump folders and judging each for the
// registered plug-ins.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "config/plugin_info.h"
#include "dumps/dump_match.h"
#include "dumps/minidump_inspection.h"

namespace crashreporter {

// Called once per ".dmp" file, in folder order and then listing order, with one
// verdict per registration (in registration order) and the file's size and
// last-write time as inspection read it (nothing when it was not opened).
using DumpVerdictVisitor = std::function<void(const std::filesystem::path& dumpPath, std::span<DumpVerdict>,
                                              const std::optional<FileStamp>& inspected)>;

// Walks the ".dmp" files directly inside each folder. Each file is opened and
// parsed once and judged for every registration from that one reading. A file
// that cannot be opened, or whose inspection raises, is judged Unreadable for all;
// one that another process holds open for writing (Windows) is InUse for all.
void judgeDumps(const std::vector<std::filesystem::path>& folders, std::span<const PluginInfo> registrations,
                const DumpVerdictVisitor& visit);

// Every dump of `folders` that involves the plug-in, in folder order, then listing order.
std::vector<DumpMatch> findDumpMatches(const std::vector<std::filesystem::path>& folders, const PluginInfo& plugin);

} // namespace crashreporter
