// What processing a crash gives: the crashing thread's frames, symbolicated
// where the maker's files allow, and the symbol files that were missing. The
// processor writes it as JSON; the index keeps that text, and the pages and the
// API read it back. Addresses are "0x…" hex text, since JSON numbers are doubles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

struct InlinedCall {
    std::string function;
    std::string file;
    std::uint32_t line = 0;
};

struct ReportFrame {
    std::string module;            // file name of the module holding the address; empty when none does
    std::uint64_t moduleOffset = 0;
    std::uint64_t address = 0;     // the instruction address (for callers, the return address)
    std::string function;          // demangled; empty without symbols
    std::string functionFrom;      // where the name came from: "pdb" or "exports"; empty without a name
    std::optional<std::uint64_t> functionOffset; // from the function's start, when the source says where it starts
    std::string file;
    std::uint32_t line = 0;
    std::vector<InlinedCall> inlined; // innermost first, all inlined at this address
    std::string trust;             // "context", "cfi", "frame-pointer" or "scan"
};

// A module on the stack whose PDB or binary the store lacks: what to upload.
struct MissingSymbolFile {
    std::string module;  // the module's file name
    std::string debugFile; // the PDB's name from the CodeView record
    std::string debugId;   // GUID (32 upper-case hex digits) and age (lower-case hex)
    std::string codeFile;  // the binary's file name
    std::string codeId;    // TimeDateStamp (8 upper-case hex digits) and SizeOfImage (lower-case hex)
    // Why the stored PDB of that name and identifier is not read (it broke
    // processing, or its reader refused it); empty when the store lacks it.
    std::string unreadable;
};

// Another thread of the crashed process, or the crashing one (whose frames are
// CrashReport::frames, not repeated here).
struct ReportThread {
    std::uint32_t id = 0;
    std::string name;   // from the dump's thread-name stream; empty when it has none
    bool crashed = false;
    std::vector<ReportFrame> frames; // empty for the crashing thread
    std::string walkEnding;          // as CrashReport::walkEnding, for this thread
};

struct CrashReport {
    std::vector<ReportFrame> frames; // the crashing thread's
    std::vector<MissingSymbolFile> missingSymbols;
    // The same for Windows' and the runtimes' modules on the stack (system_modules.h):
    // what the configured symbol servers are asked for, not listed to the maker.
    std::vector<MissingSymbolFile> systemSymbols;
    std::string walkEnding; // why the walk stopped, e.g. "no caller found"; empty when it ran out of stack
    // Frames of a deep stack walked but not kept, between frames[framesLeftOutAfter - 1]
    // and frames[framesLeftOutAfter] (the top and the bottom of the stack).
    std::uint64_t framesLeftOut = 0;
    std::size_t framesLeftOutAfter = 0;
    std::vector<ReportThread> threads; // the crashing thread first, then the others in the dump's order
    std::string exceptionDescription;  // the crash in words, from the exception record; empty without one
};

// The key under which a missing file is remembered: "<file name>/<identifier>",
// the first two parts of its path in the symbol store.
std::string symbolFileKey(std::string_view fileName, std::string_view identifier);

// "0x" and lower-case hex digits.
std::string hexAddress(std::uint64_t value);

std::string crashReportJson(const CrashReport& report);
// The two lists alone, as JSON arrays appended to `output` (the API embeds them).
void writeFramesJson(std::string& output, const std::vector<ReportFrame>& frames);
// The threads as a JSON array, each with its frames (the crashing thread's are `report.frames`).
void writeThreadsJson(std::string& output, const CrashReport& report);
void writeMissingSymbolsJson(std::string& output, const std::vector<MissingSymbolFile>& missing);
// Nothing when the text is not a report.
std::optional<CrashReport> parseCrashReportJson(std::string_view text);

} // namespace crashreporter
