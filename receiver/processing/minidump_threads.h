// What a stack walk needs from a minidump: the processor, the exception record
// and its thread's CONTEXT, that thread's stack memory, the memory lists, and the
// module list with each module's identity (TimeDateStamp, SizeOfImage, CodeView
// record). Read through the bounded MinidumpSource; every list is capped and
// says how many entries it left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dumps/minidump_source.h"
#include "receiver/processing/pe_image.h"

namespace crashreporter {

inline constexpr std::size_t maxDumpModules = 10'000;
inline constexpr std::size_t maxDumpThreadsScanned = 100'000;
inline constexpr std::size_t maxDumpMemoryRanges = 100'000;
// All module names together; past it, names are left empty.
inline constexpr std::uint64_t maxDumpModuleNameBytes = 4 * 1024 * 1024;

// MINIDUMP_SYSTEM_INFO.ProcessorArchitecture values.
inline constexpr std::uint16_t processorArchitectureX86 = 0;
inline constexpr std::uint16_t processorArchitectureAmd64 = 9;

// CONTEXT_AMD64's integer registers in the numbering unwind codes use:
// 0 RAX, 1 RCX, 2 RDX, 3 RBX, 4 RSP, 5 RBP, 6 RSI, 7 RDI, 8..15 R8..R15.
struct Amd64Registers {
    std::array<std::uint64_t, 16> integer{};
    std::uint64_t rip = 0;
    std::uint32_t contextFlags = 0;
};

// CONTEXT (x86)'s control registers, for the one frame a 32-bit dump gets.
struct X86Registers {
    std::uint32_t eip = 0;
    std::uint32_t esp = 0;
    std::uint32_t ebp = 0;
};

inline constexpr unsigned registerRsp = 4;
inline constexpr unsigned registerRbp = 5;

// A range of the crashed process's memory and where its bytes are in the dump.
struct DumpMemoryRange {
    std::uint64_t start = 0;
    std::uint64_t size = 0;       // bytes present in the file (clipped to it)
    std::uint64_t fileOffset = 0;
};

struct DumpModule {
    std::uint64_t base = 0;
    std::uint32_t size = 0;          // SizeOfImage
    std::uint32_t timeDateStamp = 0;
    std::string name;                // as recorded (UTF-8), usually a full Windows path
    std::optional<CodeViewRecord> codeView;

    // The file name of `name`, cut by moduleFileName.
    std::string fileName() const;
    // The symbol-server identifier of the binary: TimeDateStamp as 8 upper-case hex
    // digits, SizeOfImage in lower-case hex.
    std::string binaryIdentifier() const;
    bool contains(std::uint64_t address) const { return address >= base && address - base < size; }
};

// MINIDUMP_EXCEPTION holds at most EXCEPTION_MAXIMUM_PARAMETERS (15) parameters.
inline constexpr std::size_t maxExceptionParameters = 15;

struct CrashingThread {
    std::uint32_t threadId = 0;
    std::uint32_t exceptionCode = 0;
    std::uint32_t exceptionFlags = 0;
    std::uint64_t exceptionAddress = 0;
    std::vector<std::uint64_t> exceptionParameters; // ExceptionInformation[0..NumberParameters)
    std::optional<Amd64Registers> context;   // from the exception record, else the thread list
    std::optional<X86Registers> x86Context;  // instead, in a dump of a 32-bit x86 process
    std::optional<DumpMemoryRange> stack;    // the thread's stack memory as the dump saved it
};

// A thread of the thread list other than, or as well as, the crashing one.
struct DumpThread {
    std::uint32_t id = 0;
    std::string name;                        // from the thread-name stream; empty when it has none
    std::optional<Amd64Registers> context;   // MINIDUMP_THREAD.ThreadContext (x86-64 dumps only)
    std::optional<DumpMemoryRange> stack;
};

// Threads kept from the thread list, the crashing one included: a dump may
// list many more, but only these are walked.
inline constexpr std::size_t maxDumpThreadsKept = 256;
// A thread name is read up to this many UTF-16 units.
inline constexpr std::size_t maxThreadNameUnits = 256;

struct CrashedProcess {
    bool isMinidump = false;
    std::optional<std::uint16_t> processorArchitecture;
    std::optional<CrashingThread> crashingThread;
    std::vector<DumpModule> modules;
    std::uint64_t modulesLeftOut = 0;
    std::vector<DumpMemoryRange> memory;     // MINIDUMP_MEMORY_LIST and MINIDUMP_MEMORY64_LIST
    std::uint64_t memoryRangesLeftOut = 0;
    std::uint64_t threadsScanned = 0;
    std::uint64_t threadsLeftOut = 0;        // not scanned for the crashing thread
    // The thread list in its order, the crashing thread always among them, at
    // most maxDumpThreadsKept; threadsNotKept counts the others.
    std::vector<DumpThread> threads;
    std::uint64_t threadsNotKept = 0;
    std::string problem;                     // why the crashing thread is missing, empty when found
};

// Reads everything above. Never fails as a whole: what cannot be read is absent,
// and `problem` says why the crashing thread is missing.
CrashedProcess readCrashedProcess(const MinidumpSource& dump);

// The crashed process's memory: reads at an address through the ranges, each
// read bounded by the dump's file.
class DumpMemory {
public:
    DumpMemory(const MinidumpSource& dump, std::vector<DumpMemoryRange> ranges);

    // Copies the bytes at `address` into `output`: false unless all are saved.
    bool read(std::uint64_t address, std::span<std::byte> output) const;
    std::optional<std::uint64_t> readU64(std::uint64_t address) const;
    // Up to `most` saved bytes from `address` on, fewer where the saved memory ends.
    std::vector<std::byte> readUpTo(std::uint64_t address, std::size_t most) const;

private:
    const DumpMemoryRange* rangeHolding(std::uint64_t address) const;
    const MinidumpSource& dump_;
    std::vector<DumpMemoryRange> ranges_; // sorted by start
};

} // namespace crashreporter
