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

// Why a dump does or does not involve a plug-in. The text forms (dumpReasonText)
// are written into the run report and shown by the check tool: keep them stable.
enum class DumpReason {
    Match,                    // the module is on the excepting thread's stack: involved
    NoExceptionRecord,        // the module is loaded and the dump records no crash: involved
    NoModuleNamed,            // no module's recorded path contains the name
    ModuleNotOnCrashingStack, // the module is loaded, no stack word points into it
    CrashRecordDamaged,       // the exception or thread records lie outside the file
    NotAMinidump,             // no header, no module list, or a module name outside the file
    Unreadable,               // the file could not be opened or read
    InUse,                    // another process still holds the file open for writing: judged next run
};

std::string_view dumpReasonText(DumpReason reason);

struct DumpVerdict {
    DumpReason reason = DumpReason::NotAMinidump;
    std::string pluginVersion; // "major.minor.build", once the module was found
    std::string modulePath;    // the module's recorded name (UTF-8), once found
    bool involved() const { return reason == DumpReason::Match || reason == DumpReason::NoExceptionRecord; }
};

// One module record as the verdicts need it; its name is kept once per distinct name.
struct MinidumpModuleRecord {
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    std::uint32_t versionMS = 0;
    std::uint32_t versionLS = 0;
    std::uint32_t nameIndex = 0;
};

enum class CrashRecord {
    Damaged,      // an exception record whose thread or stack cannot be found in the file
    NoException,  // no exception stream: a dump taken on request
    NoThreadList, // an exception but no thread list
    Stack,        // the excepting thread's saved stack: stackRva, stackSize
};

// Which modules the excepting thread's saved stack points into, one flag per
// record of MinidumpFacts::modules. `complete` is false when a damaged dump's
// overlapping images made the marking stop short: a false flag then proves nothing.
struct CrashingStackMarks {
    std::vector<bool> onStack;
    bool complete = true;
};

// What a dump says that any registration's verdict needs, read once per dump.
struct MinidumpFacts {
    bool hasModuleList = false;        // header, directory and a non-empty module list in the file
    std::uint32_t moduleCount = 0;     // records the list declares
    std::vector<MinidumpModuleRecord> modules; // those before the first whose name is out of reach
    std::vector<std::u16string> names; // distinct names, UTF-16
    // The distinct names as UTF-8 with A-Z folded, in order, each followed by a NUL
    // (which no name holds): one search answers which name first holds a plug-in's name.
    std::string foldedNames;
    std::vector<std::size_t> foldedNameEnds;  // where each name's NUL is in foldedNames
    std::vector<std::uint32_t> firstRecordOfName; // index into modules
    unsigned pointerWidth = 8;         // 4 for an x86 process
    CrashRecord crash = CrashRecord::Damaged;
    std::uint64_t stackRva = 0;
    std::uint64_t stackSize = 0;
};

// Reads the header, the module list with its names, the system information and
// where the excepting thread's stack lies. Work and memory are linear in the
// file's size, whatever the file holds: each distinct name (by RVA and length) is
// read once, and the name bytes examined (up to and including each name's NUL)
// are held to a budget; the record whose name would pass it, and every record
// after it, count as records whose name lies outside the file.
MinidumpFacts readMinidumpFacts(const MinidumpSource& dump);
MinidumpFacts readMinidumpFacts(const MinidumpSource& dump, std::uint64_t nameByteBudget);

// The name budget of a file of `fileSize` bytes: its size. Names that do not
// overlap never need more than the file holds; only names made to overlap do.
std::uint64_t minidumpNameByteBudget(std::uint64_t fileSize);

// The verdict for one registration; scans the saved stack (from `dump`) only
// when a module's name matches.
DumpVerdict judgeMinidump(const MinidumpFacts& facts, const MinidumpSource& dump, const PluginInfo& plugin);

// The RVA of the first stream of `type`, scanning the directory from entry 0.
std::optional<std::uint32_t> findMinidumpStream(const MinidumpSource& dump, std::uint32_t type);

struct MinidumpStreamLocation {
    std::uint32_t rva = 0;
    std::uint32_t size = 0; // DataSize as recorded: not checked against the file
};
// The same, with the stream's recorded size.
std::optional<MinidumpStreamLocation> locateMinidumpStream(const MinidumpSource& dump, std::uint32_t type);

// Every module record with its name, in list order; nothing when the header or
// the list is damaged, or when the records' names together would hold more text
// than the file (records sharing one long name). For diagnostics and the check tool.
std::optional<std::vector<MinidumpModule>> listMinidumpModules(const MinidumpSource& dump);

// True when the dump involves the plug-in: judgeMinidump of readMinidumpFacts.
// `version` receives "major.minor.build" of the plug-in's module as soon as the
// module is found, whatever the answer.
bool inspectMinidump(const MinidumpSource& dump, const PluginInfo& plugin, std::string& version);
bool inspectMinidump(std::span<const std::byte> bytes, const PluginInfo& plugin, std::string& version);

// True when the module name contains the plug-in's name, A-Z folded to lower
// case on both sides; an empty name matches every module.
bool moduleMatchesPlugin(std::string_view moduleName, const PluginInfo& plugin);

} // namespace crashreporter
