#include "dumps/minidump_inspection.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/wide_text.h"

namespace crashreporter {
namespace {

// Field offsets in the published minidump structures.
constexpr std::uint64_t headerStreamCount = 8;       // MINIDUMP_HEADER.NumberOfStreams
constexpr std::uint64_t headerDirectoryRva = 12;     // MINIDUMP_HEADER.StreamDirectoryRva
constexpr std::uint64_t directoryRva = 8;            // MINIDUMP_DIRECTORY.Location.Rva
constexpr std::uint64_t moduleNameRva = 20;          // MINIDUMP_MODULE.ModuleNameRva
constexpr std::uint64_t moduleFileVersionMS = 32;    // VersionInfo.dwFileVersionMS
constexpr std::uint64_t moduleFileVersionLS = 36;    // VersionInfo.dwFileVersionLS
constexpr std::uint64_t moduleSizeOfImage = 8;
constexpr std::uint64_t threadStackDataSize = 32;    // MINIDUMP_THREAD.Stack.Memory.DataSize
constexpr std::uint64_t threadStackRva = 36;         // MINIDUMP_THREAD.Stack.Memory.Rva
constexpr std::uint16_t processorArchitectureIntel = 0;

// Stack bytes and long names are read in pieces of this size, so memory stays small.
constexpr std::size_t readPieceSize = 64 * 1024;
// A module name's first piece; most recorded paths fit in it.
constexpr std::size_t firstNamePieceSize = 256;
// Offsets within MINIDUMP_MODULE of the fields read, all within its first 40 bytes.
constexpr std::size_t moduleFieldsRead = 40;

// The RVA of the first directory entry of `type`, scanning from entry 0; nothing
// when the scan meets an entry outside the file first.
// The offset of the first directory entry of `type`.
std::optional<std::uint64_t> findStreamEntry(const MinidumpSource& dump, std::uint32_t streamCount,
                                             std::uint32_t directory, std::uint32_t type) {
    for (std::uint64_t i = 0; i < streamCount; ++i) {
        std::uint64_t entry = directory + minidumpDirectoryEntrySize * i;
        if (!dump.fits(entry, minidumpDirectoryEntrySize)) return std::nullopt;
        if (dump.readU32(entry) == type) return entry;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> findStream(const MinidumpSource& dump, std::uint32_t streamCount,
                                        std::uint32_t directory, std::uint32_t type) {
    std::optional<std::uint64_t> entry = findStreamEntry(dump, streamCount, directory, type);
    if (!entry) return std::nullopt;
    return dump.readU32(*entry + directoryRva);
}

enum class NameRead { Read, OverBudget, Failed };

// The UTF-16 name of a MINIDUMP_STRING whose text lies in [start, start + byteLength):
// up to its first NUL unit, never more than byteLength / 2 units. `examined` gets
// the bytes the rule looks at: the units before the NUL and the NUL itself, or all
// byteLength / 2 units when there is none. Reading stops with OverBudget as soon as
// that would pass `budget`. Pieces start small and double, so a short name in a
// long MINIDUMP_STRING costs about what it holds.
NameRead readModuleName(const MinidumpSource& dump, std::uint64_t start, std::uint64_t byteLength,
                        std::uint64_t budget, std::u16string& name, std::uint64_t& examined) {
    name.clear();
    examined = 0;
    std::uint64_t unitsLeft = byteLength / 2;
    std::uint64_t position = start;
    std::size_t pieceUnits = firstNamePieceSize / 2;
    while (unitsLeft > 0) {
        // Never read more than one unit past the budget: that unit already decides.
        std::uint64_t budgetUnits = (budget - examined) / 2 + 1;
        std::size_t units = static_cast<std::size_t>(std::min<std::uint64_t>({unitsLeft, pieceUnits, budgetUnits}));
        std::size_t old = name.size();
        name.resize(old + units);
        auto piece = std::as_writable_bytes(std::span(name.data() + old, units));
        if (!dump.read(position, piece)) return NameRead::Failed;
        if constexpr (std::endian::native != std::endian::little) {
            for (char16_t& unit : std::span(name.data() + old, units))
                unit = static_cast<char16_t>((unit >> 8) | (unit << 8)); // the file is little-endian
        }
        std::size_t nul = name.find(u'\0', old);
        examined += 2 * ((nul == std::u16string::npos ? name.size() : nul + 1) - old);
        if (examined > budget) return NameRead::OverBudget;
        if (nul != std::u16string::npos) {
            name.resize(nul);
            break;
        }
        unitsLeft -= units;
        position += units * 2;
        pieceUnits = std::min(2 * pieceUnits, readPieceSize / 2);
    }
    if (name.capacity() > 2 * name.size() + 64) name.shrink_to_fit(); // an early NUL in a long piece
    return NameRead::Read;
}

// True when some whole little-endian word of `Word` size in `bytes` lies in
// [base, base + span); the caller has made sure that range does not wrap.
template <typename Word>
bool wordsHoldAddressIn(const std::byte* bytes, std::size_t length, std::uint64_t base, std::uint64_t span) {
    for (std::size_t offset = 0; offset + sizeof(Word) <= length; offset += sizeof(Word)) {
        Word word = 0;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&word, bytes + offset, sizeof(Word));
        } else {
            for (std::size_t i = sizeof(Word); i-- > 0;)
                word = static_cast<Word>((word << 8) | std::to_integer<Word>(bytes[offset + i]));
        }
        // One unsigned comparison: below base the difference wraps to a huge number.
        if (static_cast<std::uint64_t>(word) - base < span) return true;
    }
    return false;
}

bool stackHoldsAddressIn(const MinidumpSource& dump, std::uint64_t stack, std::uint64_t stackSize,
                         unsigned pointerWidth, std::uint64_t base, std::uint64_t end) {
    // base + SizeOfImage may wrap past 2^64; then no value satisfies base <= value < end.
    if (end <= base) return false;
    std::array<std::byte, readPieceSize> piece; // a whole number of words of either width
    std::uint64_t wholeWords = stackSize / pointerWidth * pointerWidth;
    for (std::uint64_t done = 0; done < wholeWords;) {
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(wholeWords - done, piece.size()));
        if (!dump.read(stack + done, std::span(piece.data(), length))) return false;
        bool found = pointerWidth == 8 ? wordsHoldAddressIn<std::uint64_t>(piece.data(), length, base, end - base)
                                       : wordsHoldAddressIn<std::uint32_t>(piece.data(), length, base, end - base);
        if (found) return true;
        done += length;
    }
    return false;
}

std::string versionText(std::uint32_t versionMS, std::uint32_t versionLS) {
    // The fourth part of the file version (low word of dwFileVersionLS) is not part of the text.
    return std::to_string(versionMS >> 16) + "." + std::to_string(versionMS & 0xFFFF) + "." +
           std::to_string(versionLS >> 16);
}

bool readHeader(const MinidumpSource& dump, std::uint32_t& streamCount, std::uint32_t& directory) {
    if (!dump.fits(0, minidumpHeaderSize) || dump.readU32(0) != minidumpSignature) return false;
    streamCount = dump.readU32(headerStreamCount).value_or(0);
    directory = dump.readU32(headerDirectoryRva).value_or(0);
    return streamCount != 0;
}

// The RVA of the module list and its record count, once both are known to lie in the file.
std::optional<std::pair<std::uint32_t, std::uint32_t>> findModuleList(const MinidumpSource& dump,
                                                                      std::uint32_t streamCount,
                                                                      std::uint32_t directory) {
    std::optional<std::uint32_t> moduleList = findStream(dump, streamCount, directory, ModuleListStream);
    if (!moduleList) return std::nullopt;
    std::optional<std::uint32_t> moduleCount = dump.readU32(*moduleList);
    if (!moduleCount || *moduleCount == 0 || !dump.fits(*moduleList + 4ull, minidumpModuleSize * *moduleCount))
        return std::nullopt;
    return std::pair(*moduleList, *moduleCount);
}

void foldAsciiLetters(std::string& text) {
    for (char& byte : text)
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
}

// The registration's name with A-Z folded, as the module names are.
std::string foldedPluginName(const PluginInfo& plugin) {
    std::string folded = plugin.name;
    foldAsciiLetters(folded);
    return folded;
}

// The first record whose name holds the registration's name (A-Z folded on both
// sides); null when none does. An empty name is held by every name. Names are
// numbered in the order of the first record naming them, so the first name that
// holds it (one search through all of them) is the one of the first such record.
const MinidumpModuleRecord* findPluginModule(const MinidumpFacts& facts, const PluginInfo& plugin) {
    if (facts.modules.empty()) return nullptr;
    if (plugin.name.empty()) return &facts.modules.front();
    std::string wanted = foldedPluginName(plugin);
    // No name holds a NUL, so the NULs between names keep every match inside one name.
    if (wanted.find('\0') != std::string::npos) return nullptr;
    std::size_t at = facts.foldedNames.find(wanted);
    if (at == std::string::npos) return nullptr;
    auto name = std::upper_bound(facts.foldedNameEnds.begin(), facts.foldedNameEnds.end(), at);
    return &facts.modules[facts.firstRecordOfName[static_cast<std::size_t>(name - facts.foldedNameEnds.begin())]];
}

std::uint32_t u32At(std::span<const std::byte> bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[offset + i]);
    return value;
}

// The module records and their names, each distinct name (by RVA and length) read
// once. A hostile file may point thousands of records at one long name, or at
// overlapping ones: the name bytes examined are held to `nameByteBudget`, and the
// record whose name would pass it is treated like one whose name lies outside the
// file, as are the records after it.
void readModuleRecords(const MinidumpSource& dump, std::uint32_t moduleList, std::uint32_t moduleCount,
                       std::uint64_t nameByteBudget, MinidumpFacts& facts) {
    std::uint64_t nameBytesExamined = 0;
    std::unordered_map<std::uint64_t, std::uint32_t> nameIndexByLocation;
    facts.modules.reserve(moduleCount);
    for (std::uint64_t i = 0; i < moduleCount; ++i) {
        // The list was checked to lie in the file: one read takes every field used.
        std::array<std::byte, moduleFieldsRead> fields;
        if (!dump.read(moduleList + 4ull + minidumpModuleSize * i, fields)) return;
        std::uint32_t nameRva = u32At(fields, moduleNameRva);
        std::optional<std::uint32_t> nameLength = dump.readU32(nameRva);
        if (!nameLength || !dump.fits(nameRva + 4ull, *nameLength)) return;
        std::uint64_t location = (std::uint64_t{nameRva} << 32) | *nameLength;
        auto [known, inserted] = nameIndexByLocation.try_emplace(location, static_cast<std::uint32_t>(facts.names.size()));
        if (inserted) {
            std::u16string name;
            std::uint64_t examined = 0;
            if (readModuleName(dump, nameRva + 4ull, *nameLength, nameByteBudget - nameBytesExamined, name, examined) !=
                NameRead::Read)
                return;
            nameBytesExamined += examined;
            facts.names.push_back(std::move(name));
        }
        MinidumpModuleRecord module;
        module.base = std::uint64_t{u32At(fields, 4)} << 32 | u32At(fields, 0);
        module.size = u32At(fields, moduleSizeOfImage);
        module.versionMS = u32At(fields, moduleFileVersionMS);
        module.versionLS = u32At(fields, moduleFileVersionLS);
        module.nameIndex = known->second;
        if (inserted) facts.firstRecordOfName.push_back(static_cast<std::uint32_t>(facts.modules.size()));
        facts.modules.push_back(module);
    }
}

// Each distinct name once as folded UTF-8, so that every registration is answered
// by one search over them instead of one search per name.
void foldNames(MinidumpFacts& facts) {
    std::size_t units = 0;
    for (const std::u16string& name : facts.names) units += name.size() + 1;
    facts.foldedNames.reserve(units);
    facts.foldedNameEnds.reserve(facts.names.size());
    for (const std::u16string& name : facts.names) {
        // Most recorded paths are ASCII, whose UTF-8 is the same units as bytes.
        if (std::all_of(name.begin(), name.end(), [](char16_t unit) { return unit < 0x80; })) {
            std::size_t start = facts.foldedNames.size();
            facts.foldedNames.resize(start + name.size());
            std::transform(name.begin(), name.end(), facts.foldedNames.begin() + static_cast<std::ptrdiff_t>(start),
                           [](char16_t unit) {
                               return static_cast<char>(unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit);
                           });
        } else {
            std::string narrow = wideToUtf8(name);
            foldAsciiLetters(narrow);
            facts.foldedNames += narrow;
        }
        facts.foldedNameEnds.push_back(facts.foldedNames.size());
        facts.foldedNames += '\0';
    }
}

// Where the excepting thread's saved stack is, if the dump says.
void readCrashRecord(const MinidumpSource& dump, std::uint32_t streamCount, std::uint32_t directory,
                     MinidumpFacts& facts) {
    std::optional<std::uint32_t> exception = findStream(dump, streamCount, directory, ExceptionStream);
    if (!exception) {
        facts.crash = CrashRecord::NoException; // a dump taken on request
        return;
    }
    if (!dump.fits(*exception, minidumpExceptionStreamSize)) return; // Damaged
    std::uint32_t crashingThread = dump.readU32(*exception).value_or(0);

    std::optional<std::uint32_t> threadList = findStream(dump, streamCount, directory, ThreadListStream);
    if (!threadList) {
        facts.crash = CrashRecord::NoThreadList;
        return;
    }
    std::optional<std::uint32_t> threadCount = dump.readU32(*threadList);
    if (!threadCount || *threadCount == 0 || !dump.fits(*threadList + 4ull, minidumpThreadSize * *threadCount))
        return;
    for (std::uint64_t j = 0; j < *threadCount; ++j) {
        std::uint64_t record = *threadList + 4ull + minidumpThreadSize * j;
        if (dump.readU32(record) != crashingThread) continue;
        std::uint32_t stackSize = dump.readU32(record + threadStackDataSize).value_or(0);
        std::uint32_t stack = dump.readU32(record + threadStackRva).value_or(0);
        if (!dump.fits(stack, stackSize) || stackSize < facts.pointerWidth) return;
        facts.crash = CrashRecord::Stack;
        facts.stackRva = stack;
        facts.stackSize = stackSize;
        return;
    }
}

} // namespace

std::string_view dumpReasonText(DumpReason reason) {
    switch (reason) {
    case DumpReason::Match: return "match";
    case DumpReason::NoExceptionRecord: return "no-exception-record";
    case DumpReason::NoModuleNamed: return "no-module-named";
    case DumpReason::ModuleNotOnCrashingStack: return "module-not-on-crashing-stack";
    case DumpReason::CrashRecordDamaged: return "crash-record-damaged";
    case DumpReason::NotAMinidump: return "not-a-minidump";
    case DumpReason::Unreadable: return "unreadable";
    case DumpReason::InUse: return "dump-in-use";
    }
    return "unknown";
}

bool moduleMatchesPlugin(std::string_view moduleName, const PluginInfo& plugin) {
    if (plugin.name.empty()) return true;
    std::string name(moduleName);
    foldAsciiLetters(name);
    return name.find(foldedPluginName(plugin)) != std::string::npos;
}

std::optional<std::uint32_t> findMinidumpStream(const MinidumpSource& dump, std::uint32_t type) {
    std::uint32_t streamCount = 0;
    std::uint32_t directory = 0;
    if (!readHeader(dump, streamCount, directory)) return std::nullopt;
    return findStream(dump, streamCount, directory, type);
}

std::optional<MinidumpStreamLocation> locateMinidumpStream(const MinidumpSource& dump, std::uint32_t type) {
    std::uint32_t streamCount = 0;
    std::uint32_t directory = 0;
    if (!readHeader(dump, streamCount, directory)) return std::nullopt;
    std::optional<std::uint64_t> entry = findStreamEntry(dump, streamCount, directory, type);
    if (!entry) return std::nullopt;
    // MINIDUMP_DIRECTORY: StreamType, then MINIDUMP_LOCATION_DESCRIPTOR (DataSize, Rva).
    std::optional<std::uint32_t> size = dump.readU32(*entry + 4);
    std::optional<std::uint32_t> rva = dump.readU32(*entry + directoryRva);
    if (!size || !rva) return std::nullopt;
    return MinidumpStreamLocation{*rva, *size};
}

std::uint64_t minidumpNameByteBudget(std::uint64_t fileSize) { return fileSize; }

MinidumpFacts readMinidumpFacts(const MinidumpSource& dump) {
    return readMinidumpFacts(dump, minidumpNameByteBudget(dump.size()));
}

MinidumpFacts readMinidumpFacts(const MinidumpSource& dump, std::uint64_t nameByteBudget) {
    MinidumpFacts facts;
    std::uint32_t streamCount = 0;
    std::uint32_t directory = 0;
    if (!readHeader(dump, streamCount, directory)) return facts;
    auto moduleList = findModuleList(dump, streamCount, directory);
    if (!moduleList) return facts;
    facts.hasModuleList = true;
    facts.moduleCount = moduleList->second;
    readModuleRecords(dump, moduleList->first, moduleList->second, nameByteBudget, facts);
    foldNames(facts);

    if (std::optional<std::uint32_t> systemInfo = findStream(dump, streamCount, directory, SystemInfoStream)) {
        if (dump.fits(*systemInfo, minidumpSystemInfoSize) && dump.readU16(*systemInfo) == processorArchitectureIntel)
            facts.pointerWidth = 4;
    }
    readCrashRecord(dump, streamCount, directory, facts);
    return facts;
}

DumpVerdict judgeMinidump(const MinidumpFacts& facts, const MinidumpSource& dump, const PluginInfo& plugin) {
    DumpVerdict verdict;
    if (!facts.hasModuleList) return verdict; // NotAMinidump

    // Only the first record whose name matches is the plug-in's module; a name
    // outside the file before it ends the inspection (the records read stop there).
    const MinidumpModuleRecord* pluginModule = findPluginModule(facts, plugin);
    if (!pluginModule) {
        verdict.reason = facts.modules.size() == facts.moduleCount ? DumpReason::NoModuleNamed : DumpReason::NotAMinidump;
        return verdict;
    }

    verdict.pluginVersion = versionText(pluginModule->versionMS, pluginModule->versionLS);
    verdict.modulePath = wideToUtf8(facts.names[pluginModule->nameIndex]);
    std::uint64_t base = pluginModule->base;
    std::uint64_t end = base + pluginModule->size;
    if (base == 0) {
        verdict.reason = DumpReason::ModuleNotOnCrashingStack; // no image to find on any stack
        return verdict;
    }
    switch (facts.crash) {
    case CrashRecord::NoException:
    case CrashRecord::NoThreadList: verdict.reason = DumpReason::NoExceptionRecord; return verdict;
    case CrashRecord::Damaged: verdict.reason = DumpReason::CrashRecordDamaged; return verdict;
    case CrashRecord::Stack: break;
    }
    bool onStack = stackHoldsAddressIn(dump, facts.stackRva, facts.stackSize, facts.pointerWidth, base, end);
    verdict.reason = onStack ? DumpReason::Match : DumpReason::ModuleNotOnCrashingStack;
    return verdict;
}

std::optional<std::vector<MinidumpModule>> listMinidumpModules(const MinidumpSource& dump) {
    MinidumpFacts facts = readMinidumpFacts(dump);
    if (!facts.hasModuleList || facts.modules.size() != facts.moduleCount) return std::nullopt;
    // Every record carries its own copy of its name: refuse what would hold more
    // text than the file itself, which only records sharing one name can ask for.
    std::uint64_t listedUnits = 0;
    for (const MinidumpModuleRecord& module : facts.modules) listedUnits += facts.names[module.nameIndex].size();
    if (listedUnits * 2 > dump.size()) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(facts.names.size());
    for (const std::u16string& name : facts.names) names.push_back(wideToUtf8(name));
    std::vector<MinidumpModule> modules;
    modules.reserve(facts.modules.size());
    for (const MinidumpModuleRecord& module : facts.modules)
        modules.push_back({module.base, module.size, names[module.nameIndex], versionText(module.versionMS, module.versionLS)});
    return modules;
}

bool inspectMinidump(const MinidumpSource& dump, const PluginInfo& plugin, std::string& version) {
    DumpVerdict verdict = judgeMinidump(readMinidumpFacts(dump), dump, plugin);
    if (!verdict.pluginVersion.empty()) version = verdict.pluginVersion;
    return verdict.involved();
}

bool inspectMinidump(std::span<const std::byte> bytes, const PluginInfo& plugin, std::string& version) {
    return inspectMinidump(SpanMinidumpSource(bytes), plugin, version);
}

} // namespace crashreporter
