/*
 * Reads a minidump's module list from fixed offsets inside each MINIDUMP_MODULE record.
 * locateModuleRecords finds the record array and checks that it lies inside the file.
 * readModuleRecord decodes one record with its UTF-16 name and file version. findModuleHolding
 * compares only base and size until a record matches, and reads that one in full. listModules
 * reads a capped prefix of the records.
 */
#include "receiver/processing/module_list.h"

#include <algorithm>
#include <bit>
#include <string>

#include "platform/wide_text.h"

namespace crashreporter {
namespace {

constexpr std::uint64_t moduleBaseOfImage = 0;    // MINIDUMP_MODULE.BaseOfImage
constexpr std::uint64_t moduleSizeOfImage = 8;    // MINIDUMP_MODULE.SizeOfImage
constexpr std::uint64_t moduleNameRva = 20;       // MINIDUMP_MODULE.ModuleNameRva
constexpr std::uint64_t moduleFileVersionMS = 32; // VersionInfo.dwFileVersionMS
constexpr std::uint64_t moduleFileVersionLS = 36; // VersionInfo.dwFileVersionLS

// The text shown for a module's file version: major.minor.build, as the uploader's inspection gives it.
std::string versionText(std::uint32_t versionMS, std::uint32_t versionLS) {
    // Example: MS 0x000A0002 and LS 0x00030004 give 10.2.3; the low half of LS is dropped.
    return std::to_string(versionMS >> 16) + "." + std::to_string(versionMS & 0xFFFF) + "." +
           std::to_string(versionLS >> 16);
}

// MINIDUMP_STRING at `rva`: a 32-bit byte length, then UTF-16LE text; read up to
// its first NUL and at most `maxUnits` units.
std::optional<std::string> readName(const MinidumpSource& dump, std::uint32_t rva, std::size_t maxUnits) {
    auto byteLength = dump.readU32(rva);
    if (!byteLength) return std::nullopt;
    // The byte length is halved to units and capped, so an odd length drops its last byte: length
    // 11 with cap 256 reads 5 units.
    std::size_t units = static_cast<std::size_t>(std::min<std::uint64_t>(*byteLength / 2, maxUnits));
    std::u16string name(units, u'\0');
    if (!dump.read(std::uint64_t{rva} + 4, std::as_writable_bytes(std::span(name.data(), name.size()))))
        return std::nullopt;
    // MINIDUMP_STRING text is little-endian, so units are byte-swapped on big-endian hosts.
    if constexpr (std::endian::native != std::endian::little) {
        for (char16_t& unit : name) unit = static_cast<char16_t>((unit >> 8) | (unit << 8));
    }
    // Text after the first NUL is dropped, even within the recorded length.
    if (auto nul = name.find(u'\0'); nul != std::u16string::npos) name.resize(nul);
    return wideToUtf8(name);
}

} // namespace

std::optional<ModuleRecords> locateModuleRecords(const MinidumpSource& dump) {
    auto stream = findMinidumpStream(dump, ModuleListStream);
    if (!stream) return std::nullopt;
    auto count = dump.readU32(*stream);
    if (!count) return std::nullopt;
    ModuleRecords records{std::uint64_t{*stream} + 4, *count};
    // The whole record array must lie inside the file, so fields of any index below count can be
    // read; an oversized count fails here.
    if (!dump.fits(records.firstRecord, records.count * minidumpModuleSize)) return std::nullopt;
    return records;
}

std::optional<MinidumpModule> readModuleRecord(const MinidumpSource& dump, const ModuleRecords& records,
                                               std::uint64_t index, std::size_t maxNameUnits) {
    if (index >= records.count) return std::nullopt;
    std::uint64_t record = records.firstRecord + index * minidumpModuleSize;
    auto base = dump.readU64(record + moduleBaseOfImage);
    auto size = dump.readU32(record + moduleSizeOfImage);
    auto nameRva = dump.readU32(record + moduleNameRva);
    auto versionMS = dump.readU32(record + moduleFileVersionMS);
    auto versionLS = dump.readU32(record + moduleFileVersionLS);
    // Any unreadable field fails the whole record rather than giving a partial module.
    if (!base || !size || !nameRva || !versionMS || !versionLS) return std::nullopt;
    auto name = readName(dump, *nameRva, maxNameUnits);
    if (!name) return std::nullopt;
    return MinidumpModule{*base, *size, std::move(*name), versionText(*versionMS, *versionLS)};
}

std::optional<MinidumpModule> findModuleHolding(const MinidumpSource& dump, std::uint64_t address) {
    auto records = locateModuleRecords(dump);
    if (!records) return std::nullopt;
    for (std::uint64_t i = 0; i < records->count; ++i) {
        std::uint64_t record = records->firstRecord + i * minidumpModuleSize;
        auto base = dump.readU64(record + moduleBaseOfImage);
        auto size = dump.readU32(record + moduleSizeOfImage);
        // An unreadable record ends the scan with nothing, rather than skipping to later records.
        if (!base || !size) return std::nullopt;
        // When images overlap, the first match wins; only its record is read in full, with its
        // name capped at maxModuleNameUnits.
        if (address >= *base && address - *base < *size) return readModuleRecord(dump, *records, i, maxModuleNameUnits);
    }
    return std::nullopt;
}

ModuleListing listModules(const MinidumpSource& dump, std::size_t maxModules, std::size_t maxNameUnits) {
    ModuleListing listing;
    auto records = locateModuleRecords(dump);
    if (!records) return listing;
    // readable is set before any record is decoded, so a readable listing can hold fewer modules
    // than kept.
    listing.readable = true;
    listing.recordCount = records->count;
    // recordCount keeps the full count, so callers can tell how many were left out past
    // maxModules.
    std::uint64_t kept = std::min<std::uint64_t>(records->count, maxModules);
    listing.modules.reserve(static_cast<std::size_t>(kept));
    for (std::uint64_t i = 0; i < kept; ++i) {
        auto module = readModuleRecord(dump, *records, i, maxNameUnits);
        if (!module) break; // a damaged record: the ones before it are shown, the rest counted as left out
        listing.modules.push_back(std::move(*module));
    }
    return listing;
}

} // namespace crashreporter
