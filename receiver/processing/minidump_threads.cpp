/*
 * Parses a minidump's bytes into a CrashedProcess. It checks the header, then reads system
 * information, modules, memory lists and finally the exception record and threads. This order
 * matters: the processor architecture chooses how contexts are read, and a thread's stack may be
 * found in memory ranges already collected. Counts are capped by the maxDump limits, with the
 * excess tallied in the LeftOut and NotKept fields, and any failure is reported in process.problem
 * rather than thrown. DumpMemory then serves reads of the crashed process's address space by
 * mapping addresses through the kept ranges to offsets in the file.
 */
#include "receiver/processing/minidump_threads.h"

#include <algorithm>
#include <cstdio>

#include "platform/wide_text.h"
#include "receiver/processing/little_endian.h"
#include "receiver/processing/module_file_name.h"

namespace crashreporter {
namespace {

// MINIDUMP_STREAM_TYPE values.
constexpr std::uint32_t threadListStream = 3;
constexpr std::uint32_t moduleListStream = 4;
constexpr std::uint32_t memoryListStream = 5;
constexpr std::uint32_t exceptionStream = 6;
constexpr std::uint32_t systemInfoStream = 7;
constexpr std::uint32_t memory64ListStream = 9;
constexpr std::uint32_t threadNamesStream = 24;   // MINIDUMP_THREAD_NAME_LIST
constexpr std::uint64_t threadNameRecordSize = 12; // MINIDUMP_THREAD_NAME: ThreadId, RVA64 (packed to 4)

constexpr std::uint32_t signature = 0x504D444D; // "MDMP"
// Bounds the loop in Directory::find, so a huge stream count in a damaged header costs at most
// this many entry reads per lookup.
constexpr std::uint64_t maxDirectoryEntries = 65'536;
constexpr std::uint64_t moduleRecordSize = 108;   // MINIDUMP_MODULE
constexpr std::uint64_t threadRecordSize = 48;    // MINIDUMP_THREAD
constexpr std::uint64_t memoryDescriptorSize = 16; // MINIDUMP_MEMORY_DESCRIPTOR(64)
constexpr std::uint64_t maxCodeViewSize = 64 * 1024;
constexpr std::uint64_t maxModuleNameBytes = 64 * 1024;
// CONTEXT_AMD64 up to and including Rip; the integer registers start at Rax (0x78).
constexpr std::uint64_t amd64ContextPrefix = 0x100;
constexpr std::uint64_t amd64ContextRax = 0x78;
constexpr std::uint64_t amd64ContextRip = 0xF8;
// Used only to guess x86-64 when the dump carries no system information.
constexpr std::uint32_t amd64ContextSize = 0x4D0;

// A stream's byte count and its file offset, both as the directory entry stores them; the bytes
// themselves are not checked here.
struct StreamLocation {
    std::uint32_t size = 0;
    std::uint32_t rva = 0;
};

// Reads MINIDUMP_HEADER: the signature at 0, NumberOfStreams at 8 and StreamDirectoryRva at 12.
class Directory {
public:
    explicit Directory(const MinidumpSource& dump) : dump_(dump) {
        // Without the signature, valid_ stays false and count_ stays 0, so find returns nothing.
        if (dump.readU32(0) != signature) return;
        count_ = std::min<std::uint64_t>(dump.readU32(8).value_or(0), maxDirectoryEntries);
        rva_ = dump.readU32(12).value_or(0);
        valid_ = true;
    }
    bool valid() const { return valid_; }
    // The first stream of `type` whose entry lies in the file.
    std::optional<StreamLocation> find(std::uint32_t type) const {
        for (std::uint64_t i = 0; i < count_; ++i) {
            // Each directory entry is 12 bytes: StreamType, DataSize and Rva.
            const std::uint64_t entry = std::uint64_t{rva_} + 12 * i;
            auto entryType = dump_.readU32(entry);
            auto size = dump_.readU32(entry + 4);
            auto rva = dump_.readU32(entry + 8);
            // An entry past the file's end ends the search, since every later entry lies further
            // on.
            if (!entryType || !size || !rva) return std::nullopt;
            // When several streams share a type, the first one wins.
            if (*entryType == type) return StreamLocation{*size, *rva};
        }
        return std::nullopt;
    }

private:
    const MinidumpSource& dump_;
    std::uint64_t count_ = 0;
    std::uint32_t rva_ = 0;
    bool valid_ = false;
};

// A range whose bytes start in the file, clipped to the file's end; nothing otherwise.
std::optional<DumpMemoryRange> rangeInFile(const MinidumpSource& dump, std::uint64_t start, std::uint64_t size,
                                           std::uint64_t fileOffset) {
    // Example: in a 1000-byte file, fileOffset 900 with size 300 is clipped to 100 bytes, and
    // fileOffset 1000 gives nothing.
    if (size == 0 || fileOffset >= dump.size()) return std::nullopt;
    size = std::min(size, dump.size() - fileOffset);
    // A range that would wrap past 2^64 keeps the part below it.
    if (start + size < start) size = ~start + 1;
    if (size == 0) return std::nullopt;
    return DumpMemoryRange{start, size, fileOffset};
}

std::optional<Amd64Registers> readAmd64Context(const MinidumpSource& dump, std::uint32_t size, std::uint32_t rva) {
    // A context shorter than the prefix gives nothing, so every offset read below lies inside
    // `bytes`.
    if (size < amd64ContextPrefix) return std::nullopt;
    std::array<std::byte, amd64ContextPrefix> bytes;
    if (!dump.read(rva, bytes)) return std::nullopt;
    auto u64 = [&](std::uint64_t at) {
        std::uint64_t value = 0;
        // The highest read is Rip at 0xF8, whose eight bytes end exactly at 0x100, so this reads
        // without its own bounds check.
        for (std::size_t i = 8; i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[at + i]);
        return value;
    };
    Amd64Registers registers;
    // ContextFlags is 32 bits at 0x30; the low half of the 64-bit read holds it.
    registers.contextFlags = static_cast<std::uint32_t>(u64(0x30) & 0xFFFFFFFF);
    // Sixteen consecutive 8-byte registers in CONTEXT's own order, beginning at Rax; 0x78 + 16 × 8
    // is 0xF8, where Rip starts.
    for (std::size_t r = 0; r < 16; ++r) registers.integer[r] = u64(amd64ContextRax + 8 * r);
    registers.rip = u64(amd64ContextRip);
    return registers;
}

std::optional<X86Registers> readX86Context(const MinidumpSource& dump, std::uint32_t size, std::uint32_t rva) {
    // CONTEXT (x86): Ebp at 0xB4, Eip at 0xB8, Esp at 0xC4.
    if (size < 0xC8) return std::nullopt;
    auto ebp = dump.readU32(std::uint64_t{rva} + 0xB4);
    auto eip = dump.readU32(std::uint64_t{rva} + 0xB8);
    auto esp = dump.readU32(std::uint64_t{rva} + 0xC4);
    if (!ebp || !eip || !esp) return std::nullopt;
    return X86Registers{*eip, *esp, *ebp};
}

std::string readMinidumpString(const MinidumpSource& dump, std::uint64_t rva, std::uint64_t& budget,
                               std::uint64_t maxBytes = maxModuleNameBytes) {
    auto length = dump.readU32(rva); // MINIDUMP_STRING.Length, in bytes, without the NUL
    if (!length) return {};
    // An odd length is rounded down to whole UTF-16 units, then capped at maxBytes.
    const std::uint64_t bytes = std::min<std::uint64_t>(*length & ~1u, maxBytes);
    // The budget is shared across calls. Once a string would overrun what is left, the budget
    // drops to 0, so this string and every later non-empty one come back empty. For example, with
    // 100 bytes left, a 120-byte name empties it. The budget is charged before the read, so a
    // failed read still uses it up.
    if (bytes > budget) {
        budget = 0;
        return {};
    }
    budget -= bytes;
    std::u16string name(bytes / 2, u'\0');
    std::vector<std::byte> raw(bytes);
    if (!dump.read(rva + 4, raw)) return {};
    for (std::size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char16_t>(std::to_integer<unsigned>(raw[2 * i]) | (std::to_integer<unsigned>(raw[2 * i + 1]) << 8));
    // The text ends at its first NUL, if one appears.
    if (auto nul = name.find(u'\0'); nul != std::u16string::npos) name.resize(nul);
    return wideToUtf8(name);
}

void readModules(const MinidumpSource& dump, const Directory& directory, CrashedProcess& process) {
    auto stream = directory.find(moduleListStream);
    if (!stream) return;
    auto count = dump.readU32(stream->rva);
    if (!count) return;
    // Modules beyond maxDumpModules are not read; only their count is kept.
    const std::uint64_t kept = std::min<std::uint64_t>(*count, maxDumpModules);
    process.modulesLeftOut = *count - kept;
    std::uint64_t nameBudget = maxDumpModuleNameBytes;
    for (std::uint64_t i = 0; i < kept; ++i) {
        std::array<std::byte, moduleRecordSize> record;
        if (!dump.read(std::uint64_t{stream->rva} + 4 + moduleRecordSize * i, record)) {
            process.modulesLeftOut += kept - i; // the rest lie past the file's end
            break;
        }
        std::span<const std::byte> fields(record);
        DumpModule module;
        // The record is a full 108-byte MINIDUMP_MODULE, and every field read ends by offset 84,
        // so these dereferences always have a value.
        module.base = *readU64At(fields, 0);
        module.size = *readU32At(fields, 8);
        module.timeDateStamp = *readU32At(fields, 16);
        module.name = readMinidumpString(dump, *readU32At(fields, 20), nameBudget);
        // CvRecord's DataSize and Rva follow the 52-byte VS_FIXEDFILEINFO that starts at 24.
        const std::uint32_t codeViewSize = *readU32At(fields, 76);
        const std::uint32_t codeViewRva = *readU32At(fields, 80);
        // A CodeView record that is empty, larger than 64 KiB or unreadable leaves module.codeView
        // as default.
        if (codeViewSize != 0 && codeViewSize <= maxCodeViewSize) {
            std::vector<std::byte> codeView(codeViewSize);
            if (dump.read(codeViewRva, codeView)) module.codeView = parseCodeViewRecord(codeView);
        }
        process.modules.push_back(std::move(module));
    }
}

void readMemoryLists(const MinidumpSource& dump, const Directory& directory, CrashedProcess& process) {
    if (auto stream = directory.find(memoryListStream)) {
        // MINIDUMP_MEMORY_LIST: a count, then descriptors each with its own RVA.
        const std::uint64_t count = dump.readU32(stream->rva).value_or(0);
        const std::uint64_t kept = std::min<std::uint64_t>(count, maxDumpMemoryRanges);
        // Uses += because both lists add to one total.
        process.memoryRangesLeftOut += count - kept;
        for (std::uint64_t i = 0; i < kept; ++i) {
            const std::uint64_t at = std::uint64_t{stream->rva} + 4 + memoryDescriptorSize * i;
            auto start = dump.readU64(at);
            auto size = dump.readU32(at + 8);
            auto rva = dump.readU32(at + 12);
            if (!start || !size || !rva) {
                process.memoryRangesLeftOut += kept - i;
                break;
            }
            // A range that rangeInFile rejects is dropped without being counted as left out.
            if (auto range = rangeInFile(dump, *start, *size, *rva)) process.memory.push_back(*range);
        }
    }
    if (auto stream = directory.find(memory64ListStream)) {
        // MINIDUMP_MEMORY64_LIST: a count and one base RVA; the ranges' bytes follow one another from it.
        const std::uint64_t count = dump.readU64(stream->rva).value_or(0);
        // A missing base RVA stands at the file's end, so the first pass of the loop below stops
        // at once and counts every range as left out.
        std::uint64_t fileOffset = dump.readU64(std::uint64_t{stream->rva} + 8).value_or(dump.size());
        // The 64-bit list gets only the room the first list left, so the two together never exceed
        // maxDumpMemoryRanges.
        const std::uint64_t room = maxDumpMemoryRanges - std::min<std::uint64_t>(process.memory.size(), maxDumpMemoryRanges);
        const std::uint64_t kept = std::min(count, room);
        process.memoryRangesLeftOut += count - kept;
        for (std::uint64_t i = 0; i < kept; ++i) {
            const std::uint64_t at = std::uint64_t{stream->rva} + 16 + memoryDescriptorSize * i;
            auto start = dump.readU64(at);
            auto size = dump.readU64(at + 8);
            if (!start || !size || fileOffset >= dump.size()) {
                process.memoryRangesLeftOut += kept - i;
                break;
            }
            if (auto range = rangeInFile(dump, *start, *size, fileOffset)) process.memory.push_back(*range);
            // Ranges are packed back to back: with base 0x5000 and sizes 0x1000 and 0x2000, they
            // start at 0x5000 and 0x6000. The offset is clamped to the file's end, so the sum
            // cannot overflow, and the next pass stops.
            fileOffset = *size > dump.size() - fileOffset ? dump.size() : fileOffset + *size;
        }
    }
}

// The stack of a MINIDUMP_THREAD record: its own memory descriptor, or, in
// full-memory dumps that keep the stack's bytes in the memory lists instead, there.
std::optional<DumpMemoryRange> readThreadStack(const MinidumpSource& dump, std::uint64_t record,
                                               const CrashedProcess& process) {
    // MINIDUMP_THREAD.Stack: StartOfMemoryRange, then its location (DataSize, Rva).
    auto start = dump.readU64(record + 24);
    // MINIDUMP_THREAD: the stack's start at 24, its DataSize at 32 and its Rva at 36.
    auto size = dump.readU32(record + 32);
    auto rva = dump.readU32(record + 36);
    if (start && size && rva)
        if (auto stack = rangeInFile(dump, *start, *size, *rva)) return stack;
    // Falls back to the memory lists, so readMemoryLists must already have run. The stack is
    // clipped to the rest of the range holding its start.
    if (!start || !size) return std::nullopt;
    for (const DumpMemoryRange& range : process.memory)
        if (range.start <= *start && *start - range.start < range.size) {
            const std::uint64_t into = *start - range.start;
            return DumpMemoryRange{*start, std::min<std::uint64_t>(*size, range.size - into), range.fileOffset + into};
        }
    return std::nullopt;
}

std::optional<Amd64Registers> readThreadContext(const MinidumpSource& dump, std::uint64_t record) {
    // The context is read as x86-64 whatever the architecture, so callers skip this for x86.
    auto size = dump.readU32(record + 40); // MINIDUMP_THREAD.ThreadContext
    auto rva = dump.readU32(record + 44);
    if (!size || !rva) return std::nullopt;
    return readAmd64Context(dump, *size, *rva);
}

// MINIDUMP_THREAD_NAME_LIST: names for the kept threads, each read once.
void readThreadNames(const MinidumpSource& dump, const Directory& directory, CrashedProcess& process) {
    auto stream = directory.find(threadNamesStream);
    // Names attach only to kept threads, so this must run after readThreads has filled them.
    if (!stream || process.threads.empty()) return;
    const std::uint64_t count = std::min<std::uint64_t>(dump.readU32(stream->rva).value_or(0), maxDumpThreadsScanned);
    // Total bytes for all names: each kept thread's name may use the full per-name cap.
    std::uint64_t budget = maxDumpThreadsKept * maxThreadNameUnits * 2;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t at = std::uint64_t{stream->rva} + 4 + threadNameRecordSize * i;
        auto id = dump.readU32(at);
        auto nameRva = dump.readU64(at + 4);
        // Reading stops at the first record past the file's end.
        if (!id || !nameRva) break;
        for (DumpThread& thread : process.threads) {
            // Each record names the first thread with that id that has no name yet; a second
            // record for the same id goes to another unnamed thread with that id, if there is one.
            if (thread.id != *id || !thread.name.empty()) continue;
            thread.name = readMinidumpString(dump, *nameRva, budget, maxThreadNameUnits * 2);
            break;
        }
    }
}

void readThreads(const MinidumpSource& dump, const Directory& directory, CrashedProcess& process) {
    // An absent architecture compares unequal, so such dumps take the x86-64 path.
    const bool x86 = process.processorArchitecture == processorArchitectureX86;
    auto exception = directory.find(exceptionStream);
    std::optional<CrashingThread> crashing;
    if (!exception) {
        // Threads are still read without an exception record; only crashingThread stays empty.
        process.problem = "the dump has no exception record";
    } else {
        // MINIDUMP_EXCEPTION_STREAM: ThreadId, alignment, MINIDUMP_EXCEPTION (152 bytes), ThreadContext.
        // MINIDUMP_EXCEPTION: ExceptionCode, ExceptionFlags, ExceptionRecord, ExceptionAddress,
        // NumberParameters, alignment, ExceptionInformation[15].
        const std::uint64_t at = exception->rva;
        // Offsets follow MINIDUMP_EXCEPTION_STREAM: code at 8, flags at 12, address at 24, the
        // count at 32, parameters from 40, and the ThreadContext location at 160 after the 15
        // parameters.
        auto threadId = dump.readU32(at);
        auto code = dump.readU32(at + 8);
        auto flags = dump.readU32(at + 12);
        auto address = dump.readU64(at + 24);
        auto parameterCount = dump.readU32(at + 32);
        auto contextSize = dump.readU32(at + 160);
        auto contextRva = dump.readU32(at + 164);
        // All of these fields or none: a record cut short by the file's end yields no crashing
        // thread.
        if (!threadId || !code || !flags || !address || !parameterCount || !contextSize || !contextRva) {
            process.problem = "the exception record lies outside the file";
        } else {
            crashing.emplace();
            crashing->threadId = *threadId;
            crashing->exceptionCode = *code;
            crashing->exceptionFlags = *flags;
            crashing->exceptionAddress = *address;
            const std::uint64_t parameters = std::min<std::uint64_t>(*parameterCount, maxExceptionParameters);
            for (std::uint64_t i = 0; i < parameters; ++i)
                crashing->exceptionParameters.push_back(dump.readU64(at + 40 + 8 * i).value_or(0));
            // On x86, the context comes only from the exception stream; an x86-64 context that
            // fails here is retried from the thread list below.
            if (x86) crashing->x86Context = readX86Context(dump, *contextSize, *contextRva);
            else crashing->context = readAmd64Context(dump, *contextSize, *contextRva);
        }
    }

    if (auto list = directory.find(threadListStream)) {
        const std::uint64_t count = dump.readU32(list->rva).value_or(0);
        const std::uint64_t scanned = std::min<std::uint64_t>(count, maxDumpThreadsScanned);
        // Threads past the scan cap are never read; only their count is kept.
        process.threadsLeftOut = count - scanned;
        bool crashingKept = false;
        for (std::uint64_t i = 0; i < scanned; ++i) {
            const std::uint64_t record = std::uint64_t{list->rva} + 4 + threadRecordSize * i;
            auto id = dump.readU32(record);
            // An unreadable id means every later record is also past the file's end.
            if (!id) {
                process.threadsLeftOut += scanned - i;
                break;
            }
            // Counts each readable record, including skipped duplicates of the crashing thread.
            ++process.threadsScanned;
            const bool isCrashing = crashing && *id == crashing->threadId;
            if (isCrashing) {
                // Records repeating the crashing thread's id after it is kept are skipped, and not
                // counted as not kept.
                if (crashingKept) continue;
                crashing->stack = readThreadStack(dump, record, process);
                if (!crashing->context && !x86) crashing->context = readThreadContext(dump, record);
            }
            // Room is kept for the crashing thread wherever it lies in the list.
            const std::size_t room = maxDumpThreadsKept - (crashing && !crashingKept ? 1 : 0);
            if (!isCrashing && process.threads.size() >= room) {
                ++process.threadsNotKept;
                continue;
            }
            DumpThread thread;
            thread.id = *id;
            // Reuses what was read above instead of reading the record twice.
            thread.stack = isCrashing ? crashing->stack : readThreadStack(dump, record, process);
            if (!x86) thread.context = isCrashing ? crashing->context : readThreadContext(dump, record);
            process.threads.push_back(std::move(thread));
            crashingKept = crashingKept || isCrashing;
        }
        // Threads past the scan cap also count as not kept.
        process.threadsNotKept += process.threadsLeftOut;
    }
    readThreadNames(dump, directory, process);
    if (!crashing) return;
    // A missing context is reported ahead of a missing stack.
    if (!crashing->context && !crashing->x86Context) process.problem = "the crashing thread's context is not in the file";
    else if (!crashing->stack) process.problem = "the crashing thread's stack is not in the file";
    // The crashing thread is kept even with a problem, so the facts that were read still reach the
    // caller.
    process.crashingThread = std::move(crashing);
}

} // namespace

std::string DumpModule::fileName() const { return moduleFileName(name); }

std::string DumpModule::binaryIdentifier() const {
    char text[17];
    // The timestamp is written as eight uppercase hex digits, then the size in lowercase hex
    // without padding. For example, 0x5F3A1B2C and 0x1A000 give "5F3A1B2C1a000". At most 16
    // characters plus a NUL, so the buffer never truncates.
    std::snprintf(text, sizeof text, "%08X%x", static_cast<unsigned>(timeDateStamp), static_cast<unsigned>(size));
    return text;
}

CrashedProcess readCrashedProcess(const MinidumpSource& dump) {
    CrashedProcess process;
    Directory directory(dump);
    if (!directory.valid()) {
        process.problem = "not a minidump";
        return process;
    }
    process.isMinidump = true;
    // ProcessorArchitecture is the first field of MINIDUMP_SYSTEM_INFO.
    if (auto systemInfo = directory.find(systemInfoStream)) process.processorArchitecture = dump.readU16(systemInfo->rva);
    readModules(dump, directory, process);
    readMemoryLists(dump, directory, process);
    readThreads(dump, directory, process);
    if (!process.processorArchitecture && process.crashingThread) {
        // Without system information, a context of CONTEXT_AMD64's size says x86-64.
        auto exception = directory.find(exceptionStream);
        // By this point, threads have already been read along the x86-64 path, because the
        // architecture was absent.
        if (exception && dump.readU32(std::uint64_t{exception->rva} + 160) == amd64ContextSize)
            process.processorArchitecture = processorArchitectureAmd64;
    }
    return process;
}

DumpMemory::DumpMemory(const MinidumpSource& dump, std::vector<DumpMemoryRange> ranges)
    : dump_(dump), ranges_(std::move(ranges)) {
    // Sorted by start, so rangeHolding can search by binary search. dump_ is held by reference and
    // must outlive this object.
    std::sort(ranges_.begin(), ranges_.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

const DumpMemoryRange* DumpMemory::rangeHolding(std::uint64_t address) const {
    // after is the first range starting above the address; every range before it starts at or
    // below it, so address − start cannot underflow.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                  [](std::uint64_t value, const DumpMemoryRange& range) { return value < range.start; });
    // Overlapping ranges (a damaged dump) are looked through a few deep, not all.
    for (int depth = 0; depth < 8 && after != ranges_.begin(); ++depth) {
        --after;
        // Example: with ranges at 0x1000 and 0x2000, each 0x100 long, address 0x2050 steps back to
        // the second range and is found at 0x50; address 0x1800 fails the second range, then the
        // first, and gives nullptr.
        if (address - after->start < after->size) return &*after;
    }
    return nullptr;
}

bool DumpMemory::read(std::uint64_t address, std::span<std::byte> output) const {
    // A read may continue into an adjacent range; a few hops at most.
    for (int hop = 0; hop < 8 && !output.empty(); ++hop) {
        const DumpMemoryRange* range = rangeHolding(address);
        if (!range) return false;
        const std::uint64_t into = address - range->start;
        // Takes what is left of this range, or less if the output is smaller; the loop then
        // continues at the next address.
        const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(range->size - into, output.size()));
        // A failed read can leave the output partly written.
        if (!dump_.read(range->fileOffset + into, output.first(here))) return false;
        output = output.subspan(here);
        address += here;
        // An address that wraps to 0 succeeds only if nothing remains to read.
        if (address == 0) return output.empty(); // wrapped past 2^64
    }
    // A read spanning more than eight ranges, or crossing a gap, fails.
    return output.empty();
}

std::optional<std::uint64_t> DumpMemory::readU64(std::uint64_t address) const {
    std::array<std::byte, 8> bytes;
    if (!read(address, bytes)) return std::nullopt;
    std::uint64_t value = 0;
    // Assembles the eight bytes as a little-endian value.
    for (std::size_t i = 8; i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    return value;
}

std::vector<std::byte> DumpMemory::readUpTo(std::uint64_t address, std::size_t most) const {
    std::vector<std::byte> bytes;
    const DumpMemoryRange* range = rangeHolding(address);
    if (!range) return bytes;
    const std::uint64_t into = address - range->start;
    // Reads only from the range holding the address, never past its end, so it can return fewer
    // than `most` bytes. It returns nothing for an unmapped address or a failed read.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(range->size - into, most)));
    if (!dump_.read(range->fileOffset + into, bytes)) bytes.clear();
    return bytes;
}

} // namespace crashreporter
