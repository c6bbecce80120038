/*
 * Builds minimal PE files in memory for tests. putCode fills .text, addUnwindInfo appends encoded
 * unwind records to .xdata and returns their RVA, and build lays out .pdata from runtimeFunctions
 * and .rdata with an optional CodeView debug entry and export directory, then writes the headers
 * and four sections. Callers fill the builder's fields and call build last. Build also records
 * ntHeadersOffset and sectionTableOffset so that tests can patch the bytes afterwards.
 */
#include "receiver/tests/processing/pe_builder.h"

#include "tests/support/minidump_builder.h"

namespace crashreporter::testing {
namespace {

constexpr std::uint32_t fileAlignment = 0x200;
constexpr std::uint32_t headersSize = 0x400;

// Rounds up to a multiple: alignUp(0x401, 0x200) is 0x600, and 0 stays 0.
std::uint32_t alignUp(std::uint32_t value, std::uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

} // namespace

std::vector<std::byte> encodeUnwindInfo(const BuiltUnwindInfo& info) {
    std::vector<std::byte> bytes(4);
    const std::size_t count = info.slots.size();
    // The version takes the low 3 bits and the flags the bits above them; the frame register and
    // frame offset share byte 3 as low and high nibbles.
    bytes[0] = static_cast<std::byte>(info.version | (info.flags << 3));
    bytes[1] = static_cast<std::byte>(info.prologSize);
    // countOverride lets a test write a slot count that disagrees with the slots actually written.
    bytes[2] = static_cast<std::byte>(info.countOverride.value_or(static_cast<std::uint8_t>(count)));
    bytes[3] = static_cast<std::byte>(info.frameRegister | (info.frameOffset << 4));
    for (std::uint16_t slot : info.slots) {
        bytes.push_back(static_cast<std::byte>(slot & 0xFF));
        bytes.push_back(static_cast<std::byte>(slot >> 8));
    }
    // For example, 3 slots give 4+6 bytes, padded to 12, so chained data would start at byte 12
    // and end at 24.
    if (count % 2 != 0) bytes.resize(bytes.size() + 2); // padding to an even slot count
    if (info.chained) {
        std::size_t at = bytes.size();
        bytes.resize(at + 12);
        // The chained entry is a begin, end and unwind RVA triple, the same shape as a .pdata
        // entry.
        for (int i = 0; i < 3; ++i) putU32(bytes, at + 4 * i, (*info.chained)[i]);
    }
    return bytes;
}

std::uint32_t PeBuilder::putCode(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    // Gaps are filled with 0xCC. For example, putCode(0x400, {0xC3}) grows .text to 0x401 bytes
    // and returns textRva+0x400; later writes overwrite earlier ones.
    if (text.size() < offset + bytes.size()) text.resize(offset + bytes.size(), std::byte{0xCC});
    for (std::size_t i = 0; i < bytes.size(); ++i) text[offset + i] = static_cast<std::byte>(bytes[i]);
    return textRva + offset;
}

std::uint32_t PeBuilder::addUnwindInfo(const BuiltUnwindInfo& info) {
    // Each record starts on a 4-byte boundary, so every returned RVA is 4-aligned; the gap bytes
    // are zero.
    xdata.resize(alignUp(static_cast<std::uint32_t>(xdata.size()), 4));
    std::uint32_t rva = xdataRva + static_cast<std::uint32_t>(xdata.size());
    auto bytes = encodeUnwindInfo(info);
    xdata.insert(xdata.end(), bytes.begin(), bytes.end());
    return rva;
}

std::vector<std::byte> PeBuilder::build() const {
    // Each function takes 12 bytes: begin, end and unwind RVA.
    std::vector<std::byte> pdata(12 * runtimeFunctions.size());
    for (std::size_t i = 0; i < runtimeFunctions.size(); ++i)
        for (int f = 0; f < 3; ++f) putU32(pdata, 12 * i + 4 * f, runtimeFunctions[i][f]);

    // .rdata: the debug directory (one CodeView entry), then the RSDS record.
    std::vector<std::byte> rdata(28);
    std::uint32_t exportDirectorySize = 0;
    if (withCodeView) {
        std::vector<std::byte> record(24);
        putU32(record, 0, 0x53445352); // "RSDS"
        for (int i = 0; i < 16; ++i) record[4 + i] = guid[i];
        putU32(record, 20, age);
        for (char c : pdbPath) record.push_back(static_cast<std::byte>(c));
        record.push_back(std::byte{0});
        putU32(rdata, 12, 2); // IMAGE_DEBUG_TYPE_CODEVIEW
        putU32(rdata, 16, static_cast<std::uint32_t>(record.size()));
        // The record is placed right after the entry, at rdataRva+28.
        putU32(rdata, 20, rdataRva + 28);
        rdata.insert(rdata.end(), record.begin(), record.end());
    }

    if (!exports.empty()) {
        // IMAGE_EXPORT_DIRECTORY (40 bytes), AddressOfFunctions, AddressOfNames,
        // AddressOfNameOrdinals, then the names; names must be in sorted order for
        // the loader, which a reader of the table does not need.
        rdata.resize(exportRva - rdataRva);
        const std::uint32_t count = static_cast<std::uint32_t>(exports.size());
        std::uint32_t named = 0;
        for (const auto& entry : exports) named += entry.second.empty() ? 0 : 1;
        const std::uint32_t functionsAt = exportRva + 40;
        const std::uint32_t namesAt = functionsAt + 4 * count;
        const std::uint32_t ordinalsAt = namesAt + 4 * named;
        // For dllWithExports, 8 exports with 7 names put the functions at exportRva+40, the names
        // at +72, the ordinals at +100 and the strings at +114.
        std::uint32_t textAt = ordinalsAt + 2 * named;
        std::vector<std::byte> table(textAt - exportRva);
        putU32(table, 16, 1);      // Base
        putU32(table, 20, count);  // NumberOfFunctions
        putU32(table, 24, named);  // NumberOfNames
        putU32(table, 28, functionsAt);
        putU32(table, 32, namesAt);
        putU32(table, 36, ordinalsAt);
        std::vector<std::byte> names;
        std::uint32_t name = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Every entry gets a function slot, including ordinal-only entries and duplicate RVAs
            // such as firstAlias.
            putU32(table, functionsAt - exportRva + 4 * i, exports[i].first);
            if (exports[i].second.empty()) continue;
            putU32(table, namesAt - exportRva + 4 * name, textAt + static_cast<std::uint32_t>(names.size()));
            // The ordinal stored is the entry's index, not offset by Base.
            putU16(table, ordinalsAt - exportRva + 2 * name, static_cast<std::uint16_t>(i));
            for (char c : exports[i].second) names.push_back(static_cast<std::byte>(c));
            names.push_back(std::byte{0});
            ++name;
        }
        table.insert(table.end(), names.begin(), names.end());
        rdata.insert(rdata.end(), table.begin(), table.end());
        // The size spans the directory, the arrays and the name strings, so a function RVA inside
        // that range, such as exportRva+8, lands within the export directory.
        exportDirectorySize = static_cast<std::uint32_t>(table.size());
    }

    struct Section {
        const char* name;
        std::uint32_t rva;
        const std::vector<std::byte>* bytes;
        std::uint32_t characteristics;
    };
    const Section sections[] = {
        {".text", textRva, &text, 0x60000020},   // code, execute, read
        {".xdata", xdataRva, &xdata, 0x40000040}, // initialised data, read
        {".pdata", pdataRva, &pdata, 0x40000040},
        {".rdata", rdataRva, &rdata, 0x40000040},
    };

    std::vector<std::byte> file(headersSize);
    putU16(file, 0, 0x5A4D);
    // The NT headers go at 0x80, and the field at 0x3C points to them.
    ntHeadersOffset = 0x80;
    putU32(file, 0x3C, ntHeadersOffset);
    putU32(file, ntHeadersOffset, 0x00004550);
    const std::uint32_t coff = ntHeadersOffset + 4;
    putU16(file, coff, machine);
    // The section count is 4, matching the sections array.
    putU16(file, coff + 2, 4);
    putU32(file, coff + 4, timeDateStamp);
    // Magic 0x20B takes a 240-byte optional header with a 64-bit image base at offset 24; any
    // other magic takes 224 bytes with a 32-bit base at 28.
    const std::uint16_t optionalSize = magic == 0x20B ? 240 : 224;
    putU16(file, coff + 16, optionalSize);
    putU16(file, coff + 18, 0x2022); // executable, large address aware, DLL
    const std::uint32_t optional = coff + 20;
    putU16(file, optional, magic);
    if (magic == 0x20B) putU64(file, optional + 24, imageBase);
    else putU32(file, optional + 28, static_cast<std::uint32_t>(imageBase));
    putU32(file, optional + 32, 0x1000);
    putU32(file, optional + 36, fileAlignment);
    putU32(file, optional + 56, sizeOfImage);
    putU32(file, optional + 60, headersSize);
    // Data directories begin 112 or 96 bytes into the optional header and are 8 bytes each (RVA,
    // size), with their count of 16 written just before them. Entries 0, 3 and 6 are the ones
    // filled here.
    const std::uint32_t directories = optional + (magic == 0x20B ? 112 : 96);
    putU32(file, directories - 4, 16);
    if (!runtimeFunctions.empty() || exceptionDirectorySize) {
        // The overrides let a test aim the exception directory elsewhere, or give it a size even
        // when there are no functions.
        putU32(file, directories + 8 * 3, exceptionDirectoryRva.value_or(pdataRva));
        putU32(file, directories + 8 * 3 + 4, exceptionDirectorySize.value_or(static_cast<std::uint32_t>(pdata.size())));
    }
    if (!exports.empty()) {
        putU32(file, directories, exportRva);
        putU32(file, directories + 4, exportDirectorySize);
    }
    if (withCodeView) {
        putU32(file, directories + 8 * 6, rdataRva);
        putU32(file, directories + 8 * 6 + 4, 28);
    }

    sectionTableOffset = optional + optionalSize;
    for (std::size_t s = 0; s < 4; ++s) {
        const Section& section = sections[s];
        const std::uint32_t record = sectionTableOffset + 40 * static_cast<std::uint32_t>(s);
        for (int c = 0; section.name[c] != 0; ++c) file[record + c] = static_cast<std::byte>(section.name[c]);
        const std::uint32_t size = static_cast<std::uint32_t>(section.bytes->size());
        const std::uint32_t rawSize = alignUp(size, fileAlignment);
        const std::uint32_t rawOffset = static_cast<std::uint32_t>(file.size());
        // An empty section still gets a virtual size of 1.
        putU32(file, record + 8, size == 0 ? 1 : size);
        putU32(file, record + 12, section.rva);
        putU32(file, record + 16, rawSize);
        // For example, a .text of 0x401 bytes takes 0x600 raw bytes at offset 0x400, so the next
        // section starts at 0xA00. An empty section gets raw offset 0 and adds nothing to the
        // file.
        putU32(file, record + 20, rawSize == 0 ? 0 : rawOffset);
        putU32(file, record + 36, section.characteristics);
        file.insert(file.end(), section.bytes->begin(), section.bytes->end());
        file.resize(rawOffset + rawSize);
    }
    return file;
}

} // namespace crashreporter::testing
