/*
 * Parses a PE file's headers, section table, debug directory, export table and x64 unwind data
 * from raw bytes, reading fields through the optional-returning little-endian helpers. readHeaders
 * collects the COFF and optional-header fields, data directories and sections into PeHeaders.
 * mapRva then turns an RVA range into file bytes through the headers or one section's raw data,
 * and the CodeView, exception-table, export and unwind look-ups all go through it. readPeIdentity
 * needs only the headers and the CodeView record, while PeImage::parse also requires a PE32+
 * x86-64 image and validates the exception directory once, so that findRuntimeFunction can
 * binary-search it without further checks.
 */
#include "receiver/processing/pe_image.h"

#include <algorithm>
#include <cstdio>

#include "receiver/processing/little_endian.h"

namespace crashreporter {
namespace {

constexpr std::uint16_t dosSignature = 0x5A4D;     // "MZ"
constexpr std::uint32_t peSignature = 0x00004550;  // "PE\0\0"
constexpr std::uint16_t pe32Magic = 0x10B;
constexpr std::uint16_t pe32PlusMagic = 0x20B;
constexpr std::uint16_t machineAmd64 = 0x8664;
constexpr std::uint32_t directoryExport = 0;       // IMAGE_DIRECTORY_ENTRY_EXPORT
constexpr std::uint32_t directoryException = 3;    // IMAGE_DIRECTORY_ENTRY_EXCEPTION
constexpr std::uint32_t directoryDebug = 6;        // IMAGE_DIRECTORY_ENTRY_DEBUG
constexpr std::uint32_t debugTypeCodeView = 2;     // IMAGE_DEBUG_TYPE_CODEVIEW
// Each debug directory entry is 28 bytes; the fields read below sit at 12 (type), 16 (size of
// data), 20 (its RVA) and 24 (its file offset).
constexpr std::uint64_t debugDirectoryEntrySize = 28;
// Bounds how many entries are scanned, whatever size the directory claims.
constexpr std::uint64_t maxDebugDirectoryEntries = 32;
// A larger declared record size is cut to this before the record is read.
constexpr std::uint64_t maxCodeViewRecordSize = 64 * 1024;
// Three 32-bit words per entry: begin RVA, end RVA and unwind-info RVA.
constexpr std::uint64_t runtimeFunctionSize = 12;

// One RVA and size pair from the optional header's directory table, 8 bytes in the file.
struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

// What the headers say, for both PE32 and PE32+.
struct PeHeaders {
    PeIdentity identity;
    std::uint16_t magic = 0;
    std::uint64_t imageBase = 0;
    // Clipped to the file size, so header RVAs never map past the end of the file.
    std::uint32_t sizeOfHeaders = 0;
    std::vector<PeSection> sections;
    // Holds only the entries that were readable, so it may have fewer than 16 entries or none at
    // all.
    std::vector<DataDirectory> directories;
};

// A field that cannot be read sets whyNot and returns nullopt instead of reading past the end.
// Sections are kept in file order.
std::optional<PeHeaders> readHeaders(std::span<const std::byte> file, std::string& whyNot) {
    PeHeaders headers;
    if (readU16At(file, 0) != dosSignature) {
        whyNot = "no MZ header";
        return std::nullopt;
    }
    // e_lfanew gives the offset of the PE signature; the COFF header starts 4 bytes after it.
    auto ntOffset = readU32At(file, 0x3C); // e_lfanew
    if (!ntOffset || readU32At(file, *ntOffset) != peSignature) {
        whyNot = "no PE signature where e_lfanew points";
        return std::nullopt;
    }
    // The sum is 64-bit, so a large e_lfanew cannot wrap around to a small offset.
    const std::uint64_t coff = std::uint64_t{*ntOffset} + 4;
    auto machine = readU16At(file, coff);
    auto sectionCount = readU16At(file, coff + 2);
    auto timeDateStamp = readU32At(file, coff + 4);
    auto optionalHeaderSize = readU16At(file, coff + 16);
    const std::uint64_t optional = coff + 20;
    auto magic = readU16At(file, optional);
    if (!machine || !sectionCount || !timeDateStamp || !optionalHeaderSize || !magic) {
        whyNot = "COFF header outside the file";
        return std::nullopt;
    }
    if (*magic != pe32Magic && *magic != pe32PlusMagic) {
        whyNot = "optional header is neither PE32 nor PE32+";
        return std::nullopt;
    }
    const bool plus = *magic == pe32PlusMagic;
    // PE32+ stores a 64-bit ImageBase at offset 24 of the optional header, while PE32 stores a
    // 32-bit one at offset 28.
    auto imageBase = plus ? readU64At(file, optional + 24) : std::optional<std::uint64_t>(readU32At(file, optional + 28));
    auto sizeOfImage = readU32At(file, optional + 56);
    auto sizeOfHeaders = readU32At(file, optional + 60);
    // The directory count sits at offset 108 of a PE32+ optional header and 92 of a PE32 one.
    const std::uint64_t directoryCountAt = optional + (plus ? 108 : 92);
    auto directoryCount = readU32At(file, directoryCountAt);
    // The count field itself must lie inside SizeOfOptionalHeader, which also keeps the
    // subtraction for room below from underflowing.
    if (!imageBase || !sizeOfImage || !sizeOfHeaders || !directoryCount || directoryCountAt + 4 > optional + *optionalHeaderSize) {
        whyNot = "optional header outside the file or shorter than its fields";
        return std::nullopt;
    }
    headers.identity.machine = *machine;
    headers.identity.timeDateStamp = *timeDateStamp;
    headers.identity.sizeOfImage = *sizeOfImage;
    headers.magic = *magic;
    headers.imageBase = *imageBase;
    headers.sizeOfHeaders = static_cast<std::uint32_t>(std::min<std::uint64_t>(*sizeOfHeaders, file.size()));

    // Only the directories that both the count and SizeOfOptionalHeader cover.
    const std::uint64_t directoriesAt = directoryCountAt + 4;
    // For example, a PE32+ header with SizeOfOptionalHeader 240 has its directories at offset 112,
    // so room = (240 - 112) / 8 = 16 entries.
    const std::uint64_t room = (optional + *optionalHeaderSize - directoriesAt) / 8;
    const std::uint64_t directories = std::min<std::uint64_t>({*directoryCount, room, 16});
    for (std::uint64_t i = 0; i < directories; ++i) {
        auto rva = readU32At(file, directoriesAt + 8 * i);
        auto size = readU32At(file, directoriesAt + 8 * i + 4);
        // An unreadable entry ends the list, so directories holds only a readable prefix of the
        // table.
        if (!rva || !size) break;
        headers.directories.push_back({*rva, *size});
    }

    // The count is checked before the table is read, which bounds the loop and the vector.
    if (*sectionCount > PeImage::maxSections) {
        whyNot = "more than 96 sections";
        return std::nullopt;
    }
    // The section table follows the optional header at the size the header declares, not at the
    // size the fields imply.
    const std::uint64_t sectionTable = optional + *optionalHeaderSize;
    for (std::uint64_t i = 0; i < *sectionCount; ++i) {
        const std::uint64_t at = sectionTable + 40 * i;
        // An empty span means the 40-byte record does not fit in the file, which is why the
        // dereferences below need no checks.
        auto record = subspanAt(file, at, 40);
        if (record.empty()) {
            whyNot = "section table outside the file";
            return std::nullopt;
        }
        PeSection section;
        // Up to 8 name bytes, stopping at the first NUL; an 8-byte name has no terminator.
        for (std::size_t c = 0; c < 8 && record[c] != std::byte{0}; ++c) section.name.push_back(static_cast<char>(record[c]));
        section.virtualSize = *readU32At(record, 8);
        section.virtualAddress = *readU32At(record, 12);
        section.rawDataSize = *readU32At(record, 16);
        section.rawDataOffset = *readU32At(record, 20);
        section.characteristics = *readU32At(record, 36);
        headers.sections.push_back(std::move(section));
    }
    return headers;
}

// The file bytes for [rva, rva + length): in the headers (mapped at RVA 0) or in
// one section's raw data. With `prefix`, as many of them as the file holds
// contiguously; otherwise all of them or an empty span.
std::span<const std::byte> mapRva(std::span<const std::byte> file, std::uint32_t sizeOfHeaders,
                                  const std::vector<PeSection>& sections, std::uint32_t rva, std::uint64_t length,
                                  bool prefix) {
    // take clamps what is available to the end of the file; with prefix the length shrinks to fit,
    // otherwise the whole length must fit or the span is empty. Take a section with VirtualAddress
    // 0x1000, VirtualSize 0x180 and 0x200 raw bytes at offset 0x400: RVA 0x1100 gives into 0x100,
    // mapped 0x180, and take(0x500, 0x80). A length of 0x100 then returns an empty span, or the
    // 0x80 available bytes with prefix.
    auto take = [&](std::uint64_t fileOffset, std::uint64_t available) -> std::span<const std::byte> {
        if (fileOffset >= file.size()) return {};
        available = std::min<std::uint64_t>(available, file.size() - fileOffset);
        if (prefix) length = std::min(length, available);
        if (length > available) return {};
        return subspanAt(file, fileOffset, length);
    };
    // Header RVAs equal file offsets.
    if (rva < sizeOfHeaders) return take(rva, sizeOfHeaders - rva);
    for (const PeSection& section : sections) {
        // The sections are scanned in table order, and the first one whose mapped range holds the
        // RVA wins.
        if (rva < section.virtualAddress) continue;
        const std::uint64_t into = rva - section.virtualAddress;
        // Raw data past VirtualSize is file-alignment padding, not part of the image.
        const std::uint64_t mapped = section.virtualSize != 0 ? std::min(section.virtualSize, section.rawDataSize)
                                                                : section.rawDataSize;
        if (into >= mapped) continue;
        return take(std::uint64_t{section.rawDataOffset} + into, mapped - into);
    }
    return {};
}

// Returns the first CodeView entry whose record parses, so an unrelated or unparsable CodeView
// entry does not hide a later valid one.
std::optional<CodeViewRecord> readCodeView(std::span<const std::byte> file, const PeHeaders& headers) {
    if (headers.directories.size() <= directoryDebug) return std::nullopt;
    const DataDirectory debug = headers.directories[directoryDebug];
    const std::uint64_t entries = std::min<std::uint64_t>(debug.size / debugDirectoryEntrySize, maxDebugDirectoryEntries);
    // The whole entry table must map, or no entry is read.
    auto table = mapRva(file, headers.sizeOfHeaders, headers.sections, debug.rva, entries * debugDirectoryEntrySize, false);
    if (table.empty()) return std::nullopt;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t at = i * debugDirectoryEntrySize;
        if (readU32At(table, at + 12) != debugTypeCodeView) continue;
        const std::uint64_t size = std::min<std::uint64_t>(*readU32At(table, at + 16), maxCodeViewRecordSize);
        const std::uint32_t rawRva = *readU32At(table, at + 20);
        const std::uint32_t rawOffset = *readU32At(table, at + 24);
        // PointerToRawData is where the record is in the file; AddressOfRawData where it is loaded.
        std::span<const std::byte> record;
        // A non-zero file offset past the end leaves record empty, so parsing fails and the scan
        // moves on to the next entry.
        if (rawOffset != 0 && rawOffset < file.size())
            record = subspanAt(file, rawOffset, std::min<std::uint64_t>(size, file.size() - rawOffset));
        else if (rawOffset == 0)
            record = mapRva(file, headers.sizeOfHeaders, headers.sections, rawRva, size, true);
        if (auto parsed = parseCodeViewRecord(record)) return parsed;
    }
    return std::nullopt;
}

// Zero-padded uppercase hex to the given width; the buffer fits 16 digits and the terminator.
std::string upperHex(std::uint64_t value, int digits) {
    char text[17];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

} // namespace

// Both separators are accepted, so a path written with backslashes or with slashes gives just its
// last component.
std::string CodeViewRecord::pdbFileName() const {
    auto slash = pdbPath.find_last_of("\\/");
    return slash == std::string::npos ? pdbPath : pdbPath.substr(slash + 1);
}

// The first three GUID fields are read little-endian and printed as 8, 4 and 4 uppercase digits,
// the last 8 bytes as pairs in stored order, then the age in lowercase hex without padding, so age
// 1 adds a single "1".
std::string CodeViewRecord::identifier() const {
    std::span<const std::byte> bytes(guid);
    std::string text = upperHex(*readU32At(bytes, 0), 8) + upperHex(*readU16At(bytes, 4), 4) + upperHex(*readU16At(bytes, 6), 4);
    for (std::size_t i = 8; i < 16; ++i) text += upperHex(std::to_integer<unsigned>(guid[i]), 2);
    char ageText[9];
    std::snprintf(ageText, sizeof ageText, "%x", static_cast<unsigned>(age));
    return text + ageText;
}

// TimeDateStamp as 8 uppercase hex digits, then SizeOfImage in unpadded lowercase hex: 0x5F00AB12
// and 0x23000 give "5F00AB1223000".
std::string PeIdentity::identifier() const {
    char text[17];
    std::snprintf(text, sizeof text, "%08X%x", static_cast<unsigned>(timeDateStamp), static_cast<unsigned>(sizeOfImage));
    return text;
}

std::optional<CodeViewRecord> parseCodeViewRecord(std::span<const std::byte> record) {
    // CV_INFO_PDB70: CvSignature "RSDS", Signature (GUID), Age, PdbFileName (NUL-terminated).
    if (readU32At(record, 0) != 0x53445352) return std::nullopt;
    // 24 bytes hold the 4-byte signature, 16-byte GUID and 4-byte age; the name must follow them.
    if (record.size() < 24) return std::nullopt;
    CodeViewRecord codeView;
    std::copy_n(record.begin() + 4, 16, codeView.guid.begin());
    codeView.age = *readU32At(record, 20);
    auto name = record.subspan(24);
    auto end = std::find(name.begin(), name.end(), std::byte{0});
    // A name with no NUL inside the record, for example one cut short by the size cap, is refused.
    if (end == name.end()) return std::nullopt;
    for (auto it = name.begin(); it != end; ++it) codeView.pdbPath.push_back(static_cast<char>(*it));
    return codeView;
}

// Accepts any machine and either PE32 or PE32+, unlike PeImage::parse, and discards the reason for
// a failure.
std::optional<PeIdentity> readPeIdentity(std::span<const std::byte> file) {
    std::string whyNot;
    auto headers = readHeaders(file, whyNot);
    if (!headers) return std::nullopt;
    headers->identity.codeView = readCodeView(file, *headers);
    return headers->identity;
}

// problem is reset to None first, so a caller passing it gets None on success and the specific
// cause on failure.
std::optional<UnwindInfo> decodeUnwindInfo(std::span<const std::byte> bytes, UnwindInfoProblem* problem) {
    auto fail = [&](UnwindInfoProblem why) -> std::optional<UnwindInfo> {
        if (problem) *problem = why;
        return std::nullopt;
    };
    if (problem) *problem = UnwindInfoProblem::None;
    if (bytes.size() < 4) return fail(UnwindInfoProblem::OutsideImage);
    UnwindInfo info;
    const auto first = std::to_integer<std::uint8_t>(bytes[0]);
    // The version is in the low 3 bits and the flags in the high 5 bits.
    info.version = first & 0x7;
    info.flags = first >> 3;
    info.prologSize = std::to_integer<std::uint8_t>(bytes[1]);
    const std::size_t count = std::to_integer<std::size_t>(bytes[2]);
    // The frame register is in the low nibble and the offset in the high nibble, stored unscaled.
    info.frameRegister = std::to_integer<std::uint8_t>(bytes[3]) & 0xF;
    info.frameOffset = std::to_integer<std::uint8_t>(bytes[3]) >> 4;
    if (info.version != 1 && info.version != 2) return fail(UnwindInfoProblem::BadVersion);
    // All count slots must be present before any is decoded, which makes the slot dereferences
    // below in range.
    if (!spanHolds(bytes, 4, 2 * count)) return fail(UnwindInfoProblem::OutsideImage);

    auto slot = [&](std::size_t i) { return *readU16At(bytes, 4 + 2 * i); };
    for (std::size_t i = 0; i < count;) {
        UnwindCode code;
        code.codeOffset = std::to_integer<std::uint8_t>(bytes[4 + 2 * i]);
        const auto opByte = std::to_integer<std::uint8_t>(bytes[5 + 2 * i]);
        const std::uint8_t op = opByte & 0xF;
        code.operationInfo = opByte >> 4;
        // reg defaults to the OpInfo nibble; SetFrameRegister replaces it with the header's
        // register.
        code.reg = code.operationInfo;
        switch (op) {
        case 0: // UWOP_PUSH_NONVOL
            code.operation = UnwindOperation::PushNonvolatile;
            break;
        case 1: // UWOP_ALLOC_LARGE: a 16-bit size in 8-byte units, or an unscaled 32-bit size
            code.operation = UnwindOperation::AllocateLarge;
            if (code.operationInfo == 0) {
                code.slots = 2;
                // OpInfo 0 with a next slot of 0x0010 gives 0x80 bytes. If the slot is missing,
                // value stays unset and the slot check after the switch rejects the code.
                if (i + 1 < count) code.value = std::uint32_t{slot(i + 1)} * 8;
            } else if (code.operationInfo == 1) {
                code.slots = 3;
                if (i + 2 < count) code.value = std::uint32_t{slot(i + 1)} | (std::uint32_t{slot(i + 2)} << 16);
            } else {
                return fail(UnwindInfoProblem::BadCode);
            }
            break;
        case 2: // UWOP_ALLOC_SMALL: 8 to 128 bytes
            code.operation = UnwindOperation::AllocateSmall;
            // OpInfo 0 gives 8 bytes and 15 gives 128.
            code.value = std::uint32_t{code.operationInfo} * 8 + 8;
            break;
        case 3: // UWOP_SET_FPREG: only meaningful with a frame register in the header
            code.operation = UnwindOperation::SetFrameRegister;
            if (info.frameRegister == 0) return fail(UnwindInfoProblem::BadCode);
            code.reg = info.frameRegister;
            break;
        case 4: // UWOP_SAVE_NONVOL: offset in 8-byte units
        case 5: // UWOP_SAVE_NONVOL_FAR: unscaled 32-bit offset
            code.operation = UnwindOperation::SaveNonvolatile;
            code.slots = op == 4 ? 2 : 3;
            // value is filled only when every extra slot exists; otherwise the slot check after
            // the switch fails.
            if (i + code.slots - 1 < count)
                code.value = op == 4 ? std::uint32_t{slot(i + 1)} * 8 : (std::uint32_t{slot(i + 1)} | (std::uint32_t{slot(i + 2)} << 16));
            break;
        case 6: // version 2: UWOP_EPILOG; version 1: UWOP_SAVE_XMM (unused), both two slots
            code.operation = info.version == 2 ? UnwindOperation::Epilog : UnwindOperation::LegacySaveXmm;
            code.slots = 2;
            break;
        case 7: // version 1: UWOP_SAVE_XMM_FAR; version 2: UWOP_SPARE_CODE, three slots
            code.operation = UnwindOperation::LegacySaveXmm;
            code.slots = 3;
            break;
        case 8: // UWOP_SAVE_XMM128: offset in 16-byte units
        case 9: // UWOP_SAVE_XMM128_FAR: unscaled 32-bit offset
            code.operation = UnwindOperation::SaveXmm128;
            code.slots = op == 8 ? 2 : 3;
            if (i + code.slots - 1 < count)
                code.value = op == 8 ? std::uint32_t{slot(i + 1)} * 16 : (std::uint32_t{slot(i + 1)} | (std::uint32_t{slot(i + 2)} << 16));
            break;
        case 10: // UWOP_PUSH_MACHFRAME: OpInfo 1 when the CPU pushed an error code too
            code.operation = UnwindOperation::PushMachineFrame;
            if (code.operationInfo > 1) return fail(UnwindInfoProblem::BadCode);
            code.value = code.operationInfo;
            break;
        default:
            return fail(UnwindInfoProblem::BadCode);
        }
        // A multi-slot code that runs past count is refused: with count 1, a SAVE_NONVOL at slot 0
        // needs 2 slots.
        if (i + code.slots > count) return fail(UnwindInfoProblem::BadCode);
        info.codes.push_back(code);
        // Extra slots hold operands, so the loop steps over them rather than decoding them as
        // codes.
        i += code.slots;
    }

    if (info.flags & unwindFlagChainInfo) {
        // The chained RUNTIME_FUNCTION follows the codes, padded to an even slot count.
        const std::uint64_t at = 4 + 2 * ((count + 1) & ~std::size_t{1});
        auto begin = readU32At(bytes, at);
        auto end = readU32At(bytes, at + 4);
        auto unwind = readU32At(bytes, at + 8);
        if (!begin || !end || !unwind) return fail(UnwindInfoProblem::OutsideImage);
        info.chained = RuntimeFunction{*begin, *end, *unwind};
    }
    return info;
}

std::optional<PeImage> PeImage::parse(std::span<const std::byte> file, std::string* whyNot) {
    std::string reason;
    auto headers = readHeaders(file, reason);
    // The type and machine checks run only when the headers parsed; otherwise reason already holds
    // readHeaders's text.
    if (headers && headers->magic != pe32PlusMagic) reason = "not a PE32+ image";
    else if (headers && headers->identity.machine != machineAmd64) reason = "not an x86-64 image";
    if (!reason.empty()) {
        if (whyNot) *whyNot = reason;
        return std::nullopt;
    }
    // A file cut short, or a section table that lies, would leave code and unwind data unreadable.
    for (const PeSection& section : headers->sections) {
        if (section.rawDataSize != 0 && !spanHolds(file, section.rawDataOffset, section.rawDataSize)) {
            if (whyNot) *whyNot = "section " + section.name + "'s bytes lie outside the file";
            return std::nullopt;
        }
    }
    headers->identity.codeView = readCodeView(file, *headers);

    PeImage image;
    image.file_ = file;
    image.identity_ = headers->identity;
    image.imageBase_ = headers->imageBase;
    image.sizeOfHeaders_ = headers->sizeOfHeaders;
    image.sections_ = std::move(headers->sections);
    if (headers->directories.size() > directoryExport) {
        image.exportDirectoryRva_ = headers->directories[directoryExport].rva;
        image.exportDirectorySize_ = headers->directories[directoryExport].size;
    }

    // Without an exception directory, runtimeFunctionCount_ stays at its default and no runtime
    // function is found.
    if (headers->directories.size() > directoryException && headers->directories[directoryException].size != 0) {
        const DataDirectory exception = headers->directories[directoryException];
        // A trailing partial entry is dropped: a size of 40 gives 3 entries, or 36 bytes.
        const std::uint64_t count = exception.size / runtimeFunctionSize;
        image.runtimeFunctions_ = image.bytesAtRva(exception.rva, static_cast<std::uint32_t>(count * runtimeFunctionSize));
        if (image.runtimeFunctions_.empty()) {
            image.unwindDataProblem_ = "exception directory outside the file";
        } else {
            // Binary search needs sorted, disjoint entries inside the image: check them all once.
            std::uint32_t previousEnd = 0;
            // The scan stops at the first problem.
            for (std::uint64_t i = 0; i < count && image.unwindDataProblem_.empty(); ++i) {
                RuntimeFunction function{*readU32At(image.runtimeFunctions_, 12 * i), *readU32At(image.runtimeFunctions_, 12 * i + 4),
                                         *readU32At(image.runtimeFunctions_, 12 * i + 8)};
                if (function.beginAddress >= function.endAddress || function.endAddress > image.sizeOfImage())
                    image.unwindDataProblem_ = "exception directory entry " + std::to_string(i) + " lies outside the image";
                else if (function.beginAddress < previousEnd)
                    image.unwindDataProblem_ = "exception directory entry " + std::to_string(i) + " is out of order";
                // Each entry must start at or after the previous end: [0x1000, 0x1050) followed by
                // an entry starting at 0x1040 is out of order.
                previousEnd = function.endAddress;
            }
            // On any problem the whole table is dropped, so look-ups find nothing and
            // unwindDataProblem_ explains why.
            if (image.unwindDataProblem_.empty()) image.runtimeFunctionCount_ = static_cast<std::size_t>(count);
            else image.runtimeFunctions_ = {};
        }
    }
    return image;
}

// All length bytes or an empty span.
std::span<const std::byte> PeImage::bytesAtRva(std::uint32_t rva, std::uint32_t length) const {
    return mapRva(file_, sizeOfHeaders_, sections_, rva, length, false);
}

// As many bytes as the file holds contiguously, up to most.
std::span<const std::byte> PeImage::bytesFromRva(std::uint32_t rva, std::uint32_t most) const {
    return mapRva(file_, sizeOfHeaders_, sections_, rva, most, true);
}

// Uses the larger of virtual and raw size, unlike mapRva, so an address in the zero-filled tail of
// a section still counts; the first section that holds the RVA decides.
bool PeImage::isExecutable(std::uint32_t rva) const {
    for (const PeSection& section : sections_) {
        const std::uint64_t size = std::max(section.virtualSize, section.rawDataSize);
        if (rva >= section.virtualAddress && rva - section.virtualAddress < size) return section.executable();
    }
    return false;
}

// An index past the count gives a zeroed entry; the reads need no checks because parse verified
// that the table covers every counted entry.
RuntimeFunction PeImage::runtimeFunction(std::size_t index) const {
    if (index >= runtimeFunctionCount_) return {};
    const std::uint64_t at = runtimeFunctionSize * index;
    return {*readU32At(runtimeFunctions_, at), *readU32At(runtimeFunctions_, at + 4), *readU32At(runtimeFunctions_, at + 8)};
}

// Binary search over the sorted, disjoint entries checked in parse, with half-open ranges: for
// [0x1000, 0x1050), rva 0x1050 is not found in that entry.
std::optional<RuntimeFunction> PeImage::findRuntimeFunction(std::uint32_t rva) const {
    std::size_t low = 0;
    std::size_t high = runtimeFunctionCount_;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const RuntimeFunction function = runtimeFunction(middle);
        if (rva < function.beginAddress) high = middle;
        else if (rva >= function.endAddress) low = middle + 1;
        else return function;
    }
    return std::nullopt;
}

// Returns the first entry whose end lies above rva, or the count when none does: with ends 0x1050
// and 0x1100, rva 0x1050 gives index 1.
std::size_t PeImage::firstRuntimeFunctionEndingAbove(std::uint32_t rva) const {
    std::size_t low = 0;
    std::size_t high = runtimeFunctionCount_;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (runtimeFunction(middle).endAddress <= rva) low = middle + 1;
        else high = middle;
    }
    return low;
}

std::vector<PeExport> PeImage::exports() const {
    std::vector<PeExport> result;
    // IMAGE_EXPORT_DIRECTORY: NumberOfFunctions at 20, NumberOfNames at 24,
    // AddressOfFunctions at 28, AddressOfNames at 32, AddressOfNameOrdinals at 36.
    auto directory = bytesAtRva(exportDirectoryRva_, 40);
    if (exportDirectorySize_ == 0 || directory.empty()) return result;
    // Both counts are capped by maxPeExports before they size any read or vector.
    const std::uint32_t functionCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(*readU32At(directory, 20), maxPeExports));
    const std::uint32_t nameCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(*readU32At(directory, 24), maxPeExports));
    auto functions = bytesAtRva(*readU32At(directory, 28), functionCount * 4);
    // Without the address table there is nothing to list; names and ordinals are optional, so
    // unnamed exports are still returned.
    if (functions.empty()) return result;
    auto names = bytesAtRva(*readU32At(directory, 32), nameCount * 4);
    auto ordinals = bytesAtRva(*readU32At(directory, 36), nameCount * 2);
    std::vector<std::string> functionNames(functionCount);
    if (!names.empty() && !ordinals.empty()) {
        for (std::uint32_t i = 0; i < nameCount; ++i) {
            const std::uint16_t index = *readU16At(ordinals, 2 * std::uint64_t{i}); // into AddressOfFunctions
            // The first name given for an index is kept and later names for it are skipped; an
            // ordinal past the function count is ignored.
            if (index >= functionCount || !functionNames[index].empty()) continue;
            auto text = bytesFromRva(*readU32At(names, 4 * std::uint64_t{i}), maxPeExportNameBytes);
            auto end = std::find(text.begin(), text.end(), std::byte{0});
            if (end == text.end()) continue; // no NUL within the cap: not a name we keep
            for (auto it = text.begin(); it != end; ++it) functionNames[index].push_back(static_cast<char>(*it));
        }
    }
    // An address inside the export directory's own range points at a forwarder string, not code.
    const std::uint64_t forwardersStart = exportDirectoryRva_;
    const std::uint64_t forwardersEnd = forwardersStart + exportDirectorySize_;
    for (std::uint32_t i = 0; i < functionCount; ++i) {
        const std::uint32_t rva = *readU32At(functions, 4 * std::uint64_t{i});
        if (rva == 0 || rva >= sizeOfImage()) continue; // an unused ordinal, or outside the image
        if (rva >= forwardersStart && rva < forwardersEnd) continue; // a forwarder string, not code
        result.push_back({rva, std::move(functionNames[i])});
    }
    // Several names for one address: the named one first, then the shortest name.
    std::sort(result.begin(), result.end(), [](const PeExport& a, const PeExport& b) {
        if (a.rva != b.rva) return a.rva < b.rva;
        if (a.name.empty() != b.name.empty()) return !a.name.empty();
        if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
        return a.name < b.name;
    });
    return result;
}

std::optional<UnwindInfo> PeImage::unwindInfo(const RuntimeFunction& function, UnwindInfoProblem* problem) const {
    // The header, at most 255 code slots, their padding and a chained entry.
    constexpr std::uint32_t largestUnwindInfo = 4 + 2 * 256 + 12;
    auto bytes = bytesFromRva(function.unwindInfoAddress, largestUnwindInfo);
    return decodeUnwindInfo(bytes, problem);
}

} // namespace crashreporter
