// Deciding from a minidump whether a crash involves a plug-in.
//
// The plug-in's module must be in the module list (its recorded name contains
// the registration's name, ASCII letters folded) and, where the dump records the
// excepting thread and its stack, some pointer-sized stack word must lie inside
// the module's image. Dumps come from other programs and may be truncated or
// hostile: every read is bounds-tested and bad input ends in a plain false.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <string_view>

#include "config/plugin_info.h"
#include "dumps/minidump_source.h"

namespace crashreporter {

// MINIDUMP_STREAM_TYPE values read by the inspection.
enum MinidumpStreamType : std::uint32_t {
    ThreadListStream = 3,
    ModuleListStream = 4,
    ExceptionStream = 6,
    SystemInfoStream = 7,
};

inline constexpr std::uint32_t minidumpSignature = 0x504D444D; // "MDMP"
inline constexpr std::uint64_t minidumpHeaderSize = 32;
inline constexpr std::uint64_t minidumpDirectoryEntrySize = 12;
inline constexpr std::uint64_t minidumpModuleSize = 108;
inline constexpr std::uint64_t minidumpThreadSize = 48;
inline constexpr std::uint64_t minidumpSystemInfoSize = 56;
inline constexpr std::uint64_t minidumpExceptionStreamSize = 168;

// One MINIDUMP_MODULE record as the inspection sees it.
struct MinidumpModule {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::string name; // UTF-8
    std::string version;
};

// The RVA of the first stream of `type`, scanning the directory from entry 0.
std::optional<std::uint32_t> findMinidumpStream(const MinidumpSource& dump, std::uint32_t type);

// Every module record with its name, in list order; nothing when the header or
// the list is damaged. For diagnostics and tests: the verdict reads less.
std::optional<std::vector<MinidumpModule>> listMinidumpModules(const MinidumpSource& dump);

// True when the dump involves the plug-in. `version` receives "major.minor.build"
// of the plug-in's module as soon as the module is found, whatever the answer.
bool inspectMinidump(const MinidumpSource& dump, const PluginInfo& plugin, std::string& version);
bool inspectMinidump(std::span<const std::byte> bytes, const PluginInfo& plugin, std::string& version);

// True when the module name contains the plug-in's name, A-Z folded to lower
// case on both sides; an empty name matches every module.
bool moduleMatchesPlugin(std::string_view moduleName, const PluginInfo& plugin);

} // namespace crashreporter
