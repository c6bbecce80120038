// What processing a crash gives: the crashing thread's frames, symbolicated
// where the maker's files allow, and the symbol files that were missing. The
// processor writes it as JSON; the index keeps that text, and the pages and the
// API read it back. Addresses are "0x…" hex text, since JSON numbers are doubles.
#pragma once

#include <cstdint>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/processing/captured_by.h"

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
    // Where the file is online: from the PDB's source-link map when processing
    // read one, else (in the pages and the API) from the receiver's sourceLinks.
    std::string sourceUrl;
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

// A register of the crashing thread's context, as a debugger lists it.
struct ReportRegister {
    std::string name;    // "rip", "rsp", "rax", … ("eip", "esp", "ebp" in a 32-bit dump)
    std::uint64_t value = 0;
};

// The registers a report lists, in the order a debugger shows them: x86-64's,
// then 32-bit x86's control registers.
inline constexpr std::array<std::string_view, 20> reportRegisterNames = {
    "rip", "rsp", "rbp", "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8",
    "r9", "r10", "r11", "r12", "r13", "r14", "r15", "eip", "esp", "ebp"};

// What the dump holds from the crashing thread's stack pointer up.
struct ReportStackMemory {
    std::uint64_t address = 0;
    std::vector<std::byte> bytes; // at most maxReportStackMemoryBytes
};
inline constexpr std::size_t maxReportStackMemoryBytes = 1024;

// A module of the crashed process and what the symbol store holds for it.
struct ReportModule {
    std::string name;     // as recorded, usually a full Windows path
    std::string version;  // the file version, "major.minor.build"
    std::uint64_t base = 0;
    std::uint32_t size = 0;
    // "pdb", "binary" (the binary alone: unwind data and exports), "missing" or
    // "unreadable" (its stored PDB is not read). The pages and the API say
    // "fetching" for a missing one whose files the symbol servers are asked for.
    std::string symbols;
    // The files that name it in the store, as symbolFileKey makes them; empty when unknown.
    std::string debugKey;
    std::string codeKey;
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
    // The crash as a debugger shows it: the crashing thread's registers, the
    // stack above its stack pointer, and every module (the first
    // maxReportModules; modulesLeftOut counts the rest).
    std::vector<ReportRegister> registers;
    std::optional<ReportStackMemory> stackMemory;
    std::vector<ReportModule> modules;
    std::uint64_t modulesLeftOut = 0;
    std::optional<CapturedBy> capturedBy; // the plug-in's capture library, when it wrote the dump
};

// The report lists at most this many modules, with names cut to
// maxReportModuleNameUnits (a real process loads a few hundred), and stops
// once they take about maxReportModuleBytes of its JSON, so that the whole
// stays under the processor's output limit whatever the names hold.
inline constexpr std::size_t maxReportModules = 2000;
inline constexpr std::size_t maxReportModuleNameUnits = 520;
inline constexpr std::size_t maxReportModuleBytes = 512 * 1024;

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
// The debugger's view, each as JSON appended to `output`: the registers as an
// object of name and "0x…" text; the stack memory as {"address", "bytes"} (hex
// text) or null; the modules as an array of {"name", "version", "base", "size",
// "symbols"}, with "fetching" for a missing module whose file is in `fetching`
// (keys as symbolFileKey makes them).
void writeRegistersJson(std::string& output, const std::vector<ReportRegister>& registers);
void writeStackMemoryJson(std::string& output, const std::optional<ReportStackMemory>& memory);
void writeModulesJson(std::string& output, const std::vector<ReportModule>& modules,
                      const std::vector<std::string>& fetching = {});
// The module's symbols as shown: "fetching" for a missing one whose file is in `fetching`.
std::string moduleSymbolsShown(const ReportModule& module, const std::vector<std::string>& fetching);
// Bytes as lower-case hex digits, two a byte.
std::string hexBytes(std::span<const std::byte> bytes);

// {"library":…,"version":…,"module":…}, or null.
void writeCapturedByJson(std::string& output, const std::optional<CapturedBy>& capturedBy);
// Nothing when the text is not a report.
std::optional<CrashReport> parseCrashReportJson(std::string_view text);

} // namespace crashreporter
