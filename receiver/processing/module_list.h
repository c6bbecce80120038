// The module list of a minidump (MINIDUMP_MODULE_LIST), walked one record at a
// time. A dump may hold millions of records that all point at one short name,
// so nothing here keeps one element per record: the holder of an address is
// found by reading 12 bytes per record and one name, and a listing keeps at
// most the number of records the caller asks for, with names cut to a length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dumps/minidump_inspection.h"
#include "dumps/minidump_source.h"

namespace crashreporter {

// Where the records lie: MINIDUMP_MODULE_LIST.NumberOfModules records of 108 bytes
// after its 4-byte count. Nothing when the stream is missing or the records
// reach past the end of the file.
struct ModuleRecords {
    std::uint64_t firstRecord = 0;
    std::uint64_t count = 0;
};
std::optional<ModuleRecords> locateModuleRecords(const MinidumpSource& dump);

// Record `index` of the list with its name (UTF-8) cut to at most `maxNameUnits`
// UTF-16 units; nothing when the record or its name lies outside the file.
std::optional<MinidumpModule> readModuleRecord(const MinidumpSource& dump, const ModuleRecords& records,
                                               std::uint64_t index, std::size_t maxNameUnits);

// A module name is never read longer than this: Windows paths end at 32,767 units.
inline constexpr std::size_t maxModuleNameUnits = 32767;

// The first module whose image [base, base + size) holds `address`; only that
// record's name is read.
std::optional<MinidumpModule> findModuleHolding(const MinidumpSource& dump, std::uint64_t address);

// The first `maxModules` records with names cut to `maxNameUnits`, and how many
// the list holds in all; the listing stops early at a record outside the file.
// `readable` is false when the list is missing or reaches past the file.
struct ModuleListing {
    bool readable = false;
    std::uint64_t recordCount = 0;
    std::vector<MinidumpModule> modules;
};
ModuleListing listModules(const MinidumpSource& dump, std::size_t maxModules, std::size_t maxNameUnits);

} // namespace crashreporter
