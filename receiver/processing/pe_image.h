// A bounded reader of PE32+ (and, for identity only, PE32) images as files: the
// bytes a maker uploads, not a loaded image. It answers what the stack walker and
// the symbol store need: the image's identity (COFF TimeDateStamp and the
// optional header's SizeOfImage), the CodeView "RSDS" record naming its PDB, the
// sections, and the x64 unwind data: the exception directory's RUNTIME_FUNCTION
// entries and the UNWIND_INFO they point to.
//
// Every read goes through one checked "bytes at file offset, length" helper; a
// header that lies (offsets past the end, sizes that wrap) ends in nothing, never
// in a read outside the span. A PeImage refers to the caller's bytes, which must
// outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

// The CodeView debug record (IMAGE_DEBUG_TYPE_CODEVIEW, signature "RSDS"): the
// PDB the linker wrote, matched by GUID and age.
struct CodeViewRecord {
    std::string pdbPath;              // as the linker recorded it, often a full path
    std::array<std::byte, 16> guid{}; // as stored: Data1..Data3 little-endian, then Data4
    std::uint32_t age = 0;

    // The last component of pdbPath ('\\' or '/' separated).
    std::string pdbFileName() const;
    // The symbol-server identifier: the GUID as 32 upper-case hex digits (Data1,
    // Data2, Data3 as numbers, then Data4's bytes) and the age in lower-case hex.
    std::string identifier() const;
};

// Parses a CodeView record's bytes; nothing unless it starts with "RSDS" and its
// name ends with a NUL inside the record. Also used for the dump's module records.
std::optional<CodeViewRecord> parseCodeViewRecord(std::span<const std::byte> record);

struct PeIdentity {
    std::uint16_t machine = 0;        // IMAGE_FILE_MACHINE_AMD64 = 0x8664, I386 = 0x14c
    std::uint32_t timeDateStamp = 0;  // COFF file header
    std::uint32_t sizeOfImage = 0;    // optional header
    std::optional<CodeViewRecord> codeView;

    // The symbol-server identifier of the binary: TimeDateStamp as 8 upper-case hex
    // digits, then SizeOfImage in lower-case hex.
    std::string identifier() const;
};

// The identity of a PE32 or PE32+ file; nothing when the headers are not there.
// The CodeView record is absent when the image has none or it cannot be read.
std::optional<PeIdentity> readPeIdentity(std::span<const std::byte> file);

struct PeSection {
    std::string name; // up to 8 bytes, NULs dropped
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawDataSize = 0;
    std::uint32_t rawDataOffset = 0;
    std::uint32_t characteristics = 0;

    // IMAGE_SCN_MEM_EXECUTE or IMAGE_SCN_CNT_CODE.
    bool executable() const { return (characteristics & (0x20000000u | 0x20u)) != 0; }
};

// RUNTIME_FUNCTION: one function's (or function part's) range and unwind data, as RVAs.
struct RuntimeFunction {
    std::uint32_t beginAddress = 0;
    std::uint32_t endAddress = 0;
    std::uint32_t unwindInfoAddress = 0;
};

// UNWIND_CODE operations (UnwindOp, the low 4 bits of the second byte).
enum class UnwindOperation : std::uint8_t {
    PushNonvolatile = 0,   // UWOP_PUSH_NONVOL
    AllocateLarge = 1,     // UWOP_ALLOC_LARGE
    AllocateSmall = 2,     // UWOP_ALLOC_SMALL
    SetFrameRegister = 3,  // UWOP_SET_FPREG
    SaveNonvolatile = 4,   // UWOP_SAVE_NONVOL (and _FAR)
    SaveXmm128 = 8,        // UWOP_SAVE_XMM128 (and _FAR)
    PushMachineFrame = 10, // UWOP_PUSH_MACHFRAME
    Epilog = 6,            // UWOP_EPILOG (version 2): epilogue locations, no effect on unwinding
    LegacySaveXmm = 7,     // version 1's UWOP_SAVE_XMM/_FAR and version 2's spare code: skipped
};

// One decoded unwind code, operands resolved.
struct UnwindCode {
    std::uint8_t codeOffset = 0;  // prolog offset of the end of the instruction
    UnwindOperation operation = UnwindOperation::PushNonvolatile;
    std::uint8_t operationInfo = 0;
    std::uint8_t reg = 0;         // the integer (0 RAX .. 15 R15) or XMM register
    std::uint32_t value = 0;      // allocation size, or save offset from the frame (bytes), or 1 for a machine frame with an error code
    std::uint8_t slots = 1;       // UNWIND_CODE slots taken
};

inline constexpr std::uint8_t unwindFlagExceptionHandler = 0x1; // UNW_FLAG_EHANDLER
inline constexpr std::uint8_t unwindFlagTerminationHandler = 0x2; // UNW_FLAG_UHANDLER
inline constexpr std::uint8_t unwindFlagChainInfo = 0x4;        // UNW_FLAG_CHAININFO

// UNWIND_INFO decoded.
struct UnwindInfo {
    std::uint8_t version = 0;      // 1 or 2
    std::uint8_t flags = 0;
    std::uint8_t prologSize = 0;
    std::uint8_t frameRegister = 0; // 0: none
    std::uint8_t frameOffset = 0;   // scaled by 16 when applied
    std::vector<UnwindCode> codes;  // in stored order: reverse prolog order
    std::optional<RuntimeFunction> chained; // with UNW_FLAG_CHAININFO
};

enum class UnwindInfoProblem {
    None,
    OutsideImage,    // the UNWIND_INFO or its codes are not in the file
    BadVersion,      // neither version 1 nor 2
    BadCode,         // an unknown operation or one whose operands run past CountOfCodes
};

// Decodes UNWIND_INFO bytes (the structure at its start; trailing bytes ignored).
std::optional<UnwindInfo> decodeUnwindInfo(std::span<const std::byte> bytes, UnwindInfoProblem* problem = nullptr);

// One exported function: its RVA and its name; empty for an export by ordinal only.
struct PeExport {
    std::uint32_t rva = 0;
    std::string name;
};

// The exports a table gives at most, and the longest name read; past them the rest is left out.
inline constexpr std::size_t maxPeExports = 65'536;
inline constexpr std::size_t maxPeExportNameBytes = 1024;

class PeImage {
public:
    static constexpr std::size_t maxSections = 96; // the Windows loader's limit

    // Reads the headers and the section table, and checks the exception
    // directory. Nothing when the file is not a PE32+ image or its headers lie
    // about where things are; `whyNot` then says why.
    static std::optional<PeImage> parse(std::span<const std::byte> file, std::string* whyNot = nullptr);

    const PeIdentity& identity() const { return identity_; }
    std::uint64_t imageBase() const { return imageBase_; }
    std::uint32_t sizeOfImage() const { return identity_.sizeOfImage; }
    const std::vector<PeSection>& sections() const { return sections_; }

    // The file's bytes for [rva, rva + length): inside the headers or one
    // section's raw data; empty when any of them is not in the file.
    std::span<const std::byte> bytesAtRva(std::uint32_t rva, std::uint32_t length) const;
    // As many bytes from `rva` as the file holds contiguously, up to `most`.
    std::span<const std::byte> bytesFromRva(std::uint32_t rva, std::uint32_t most) const;
    // True when the RVA lies in an executable section.
    bool isExecutable(std::uint32_t rva) const;

    // The exception directory: its entries, when the directory lies wholly in
    // the file and every entry is well-formed (begin < end <= SizeOfImage) and
    // sorted without overlap. Otherwise unwindDataProblem() says why and none is used.
    std::size_t runtimeFunctionCount() const { return runtimeFunctionCount_; }
    RuntimeFunction runtimeFunction(std::size_t index) const;
    const std::string& unwindDataProblem() const { return unwindDataProblem_; }
    // The entry whose [begin, end) holds the RVA, by binary search.
    std::optional<RuntimeFunction> findRuntimeFunction(std::uint32_t rva) const;
    // The UNWIND_INFO an entry points to.
    std::optional<UnwindInfo> unwindInfo(const RuntimeFunction& function, UnwindInfoProblem* problem = nullptr) const;
    // The index of the first entry whose end lies above `rva` (runtimeFunctionCount() when none does).
    std::size_t firstRuntimeFunctionEndingAbove(std::uint32_t rva) const;

    // The export directory's functions (IMAGE_EXPORT_DIRECTORY), sorted by RVA:
    // named ones with their names, exports by ordinal only with empty names.
    // Forwarders (an RVA inside the export directory names another DLL's
    // function) and RVAs outside the image are left out; at most maxPeExports.
    std::vector<PeExport> exports() const;

private:
    std::span<const std::byte> file_;
    PeIdentity identity_;
    std::uint64_t imageBase_ = 0;
    std::uint32_t sizeOfHeaders_ = 0;
    std::vector<PeSection> sections_;
    std::span<const std::byte> runtimeFunctions_;
    std::size_t runtimeFunctionCount_ = 0;
    std::string unwindDataProblem_;
    std::uint32_t exportDirectoryRva_ = 0;
    std::uint32_t exportDirectorySize_ = 0;
};

} // namespace crashreporter
