// Processing one crash: walk every thread with the binaries in the store, name
// each frame from the PDBs (or, for a module whose binary is stored without its
// PDB, from the binary's exports: export_symbols.h), say the crash in words,
// and list the symbol files that were missing. Pure over the dump's bytes and what the lookups give; the processor
// program supplies the lookups from the symbol store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dumps/minidump_source.h"
#include "receiver/processing/crash_report.h"
#include "receiver/processing/stack_walker.h"

namespace crashreporter {

// What a PDB says about one address.
struct SymbolizedAddress {
    std::string function; // demangled
    std::string file;
    std::uint32_t line = 0;
    std::vector<InlinedCall> inlined; // innermost first
    std::optional<std::uint32_t> functionOffset; // from the function's start
    std::string sourceUrl; // the file's link from the PDB's source-link map; empty without one
};

// One module's debug information, opened once per job.
class ModuleDebugInfo {
public:
    virtual ~ModuleDebugInfo() = default;
    // Nothing when the PDB holds nothing at this RVA.
    virtual std::optional<SymbolizedAddress> symbolize(std::uint32_t rva) = 0;
};

struct SymbolSources {
    // The module's binary, when the store has it (for unwinding).
    ModuleImageLookup binaries;
    // The module's PDB, when the store has it; nullptr otherwise. The object
    // stays valid for the job.
    std::function<ModuleDebugInfo*(const DumpModule&)> debugInfo;
    // Whether the store holds the module's PDB, and its binary, without
    // reading or mapping them: the module list says so for modules off the
    // stack. Without them, debugInfo and binaries are asked.
    std::function<bool(const DumpModule&)> hasDebugFile;
    std::function<bool(const DumpModule&)> hasBinary;
};

// The most modules listed as missing symbols: a crafted stack cannot make the list long.
inline constexpr std::size_t maxMissingSymbolFiles = 64;
// The other threads' frames take at most about this much of the report's JSON
// (the processor's output is capped at 4 MiB); past it, a thread's frames stop
// and its walkEnding says so.
inline constexpr std::size_t maxOtherThreadReportBytes = 2 * 1024 * 1024;

CrashReport processCrash(const MinidumpSource& dump, const SymbolSources& sources, const WalkLimits& limits = {});

} // namespace crashreporter
