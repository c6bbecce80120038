#include "dumps/minidump_inspection.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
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

// The RVA of the first directory entry of `type`, scanning from entry 0; nothing
// when the scan meets an entry outside the file first.
std::optional<std::uint32_t> findStream(const MinidumpSource& dump, std::uint32_t streamCount,
                                        std::uint32_t directory, std::uint32_t type) {
    for (std::uint64_t i = 0; i < streamCount; ++i) {
        std::uint64_t entry = directory + minidumpDirectoryEntrySize * i;
        if (!dump.fits(entry, minidumpDirectoryEntrySize)) return std::nullopt;
        if (dump.readU32(entry) == type) return dump.readU32(entry + directoryRva);
    }
    return std::nullopt;
}

// The UTF-16 name of a MINIDUMP_STRING whose text lies in [start, start + byteLength):
// up to its first NUL unit, never more than byteLength / 2 units.
bool readModuleName(const MinidumpSource& dump, std::uint64_t start, std::uint64_t byteLength,
                    std::u16string& name) {
    name.clear();
    std::uint64_t unitsLeft = byteLength / 2;
    std::uint64_t position = start;
    while (unitsLeft > 0) {
        // Read straight into the name, a piece at a time, and cut it at the first NUL.
        std::size_t units = static_cast<std::size_t>(std::min<std::uint64_t>(unitsLeft, readPieceSize / 2));
        std::size_t old = name.size();
        name.resize(old + units);
        auto piece = std::as_writable_bytes(std::span(name.data() + old, units));
        if (!dump.read(position, piece)) return false;
        if constexpr (std::endian::native != std::endian::little) {
            for (char16_t& unit : std::span(name.data() + old, units))
                unit = static_cast<char16_t>((unit >> 8) | (unit << 8)); // the file is little-endian
        }
        std::size_t nul = name.find(u'\0', old);
        if (nul != std::u16string::npos) {
            name.resize(nul);
            break;
        }
        unitsLeft -= units;
        position += units * 2;
    }
    return true;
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

// The registration's name, folded once, looked for in module names folded the same way.
class PluginNameMatcher {
public:
    explicit PluginNameMatcher(const PluginInfo& plugin) : foldedName_(plugin.name) {
        foldAsciiLetters(foldedName_);
        asciiName_ = std::all_of(foldedName_.begin(), foldedName_.end(),
                                 [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    }

    // Folds `moduleName` (UTF-8) in place.
    bool matches(std::string& moduleName) const {
        if (foldedName_.empty()) return true;
        foldAsciiLetters(moduleName);
        return moduleName.find(foldedName_) != std::string::npos;
    }

    // The same answer as matches(wideToUtf8(moduleName)). An ASCII name is looked for
    // in the UTF-16 units directly: in UTF-8 a run of ASCII bytes is exactly a run of
    // ASCII characters, since every other character (U+FFFD for a lone surrogate
    // included) encodes to bytes from 0x80 up. Saves converting every module name.
    bool matches(const std::u16string& moduleName) const {
        if (foldedName_.empty()) return true;
        if (!asciiName_) {
            std::string narrow = wideToUtf8(moduleName);
            return matches(narrow);
        }
        auto found = std::search(moduleName.begin(), moduleName.end(), foldedName_.begin(), foldedName_.end(),
                                 [](char16_t unit, char wanted) {
                                     char16_t folded = unit >= u'A' && unit <= u'Z' ? unit - u'A' + u'a' : unit;
                                     return folded == static_cast<unsigned char>(wanted);
                                 });
        return found != moduleName.end();
    }

private:
    std::string foldedName_;
    bool asciiName_ = true;
};

// The module records and their names, each distinct name (by RVA and length) read
// once. A hostile file may point thousands of records at one long name, or at
// overlapping ones: the bytes read for names are bounded by a multiple of the
// file's size, and a file that needs more is treated like one whose next name
// lies outside it.
void readModuleRecords(const MinidumpSource& dump, std::uint32_t moduleList, std::uint32_t moduleCount,
                       MinidumpFacts& facts) {
    const std::uint64_t nameByteBudget = 8 * dump.size() + (std::uint64_t{1} << 20);
    std::uint64_t nameBytesRead = 0;
    std::unordered_map<std::uint64_t, std::uint32_t> nameIndexByLocation;
    facts.modules.reserve(moduleCount);
    for (std::uint64_t i = 0; i < moduleCount; ++i) {
        std::uint64_t record = moduleList + 4ull + minidumpModuleSize * i;
        std::uint32_t nameRva = dump.readU32(record + moduleNameRva).value_or(0);
        std::optional<std::uint32_t> nameLength = dump.readU32(nameRva);
        if (!nameLength || !dump.fits(nameRva + 4ull, *nameLength)) return;
        std::uint64_t location = (std::uint64_t{nameRva} << 32) | *nameLength;
        auto [known, inserted] = nameIndexByLocation.try_emplace(location, static_cast<std::uint32_t>(facts.names.size()));
        if (inserted) {
            std::uint64_t wanted = std::min<std::uint64_t>(*nameLength / 2 * 2, readPieceSize);
            nameBytesRead += std::max<std::uint64_t>(wanted, 1);
            std::u16string name;
            if (nameBytesRead > nameByteBudget || !readModuleName(dump, nameRva + 4ull, *nameLength, name)) return;
            // A long name costs what it really read, not just its first piece.
            if (name.size() * 2 > wanted) nameBytesRead += name.size() * 2 - wanted;
            if (nameBytesRead > nameByteBudget) return;
            facts.names.push_back(std::move(name));
        }
        MinidumpModuleRecord module;
        module.base = dump.readU64(record).value_or(0);
        module.size = dump.readU32(record + moduleSizeOfImage).value_or(0);
        module.versionMS = dump.readU32(record + moduleFileVersionMS).value_or(0);
        module.versionLS = dump.readU32(record + moduleFileVersionLS).value_or(0);
        module.nameIndex = known->second;
        facts.modules.push_back(module);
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
    }
    return "unknown";
}

bool moduleMatchesPlugin(std::string_view moduleName, const PluginInfo& plugin) {
    std::string name(moduleName);
    return PluginNameMatcher(plugin).matches(name);
}

std::optional<std::uint32_t> findMinidumpStream(const MinidumpSource& dump, std::uint32_t type) {
    std::uint32_t streamCount = 0;
    std::uint32_t directory = 0;
    if (!readHeader(dump, streamCount, directory)) return std::nullopt;
    return findStream(dump, streamCount, directory, type);
}

MinidumpFacts readMinidumpFacts(const MinidumpSource& dump) {
    MinidumpFacts facts;
    std::uint32_t streamCount = 0;
    std::uint32_t directory = 0;
    if (!readHeader(dump, streamCount, directory)) return facts;
    auto moduleList = findModuleList(dump, streamCount, directory);
    if (!moduleList) return facts;
    facts.hasModuleList = true;
    facts.moduleCount = moduleList->second;
    readModuleRecords(dump, moduleList->first, moduleList->second, facts);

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
    // outside the file before it ends the inspection.
    PluginNameMatcher matcher(plugin);
    std::vector<signed char> nameMatches(facts.names.size(), -1); // each distinct name tested once
    const MinidumpModuleRecord* pluginModule = nullptr;
    for (const MinidumpModuleRecord& module : facts.modules) {
        signed char& known = nameMatches[module.nameIndex];
        if (known < 0) known = matcher.matches(facts.names[module.nameIndex]) ? 1 : 0;
        if (known == 1) {
            pluginModule = &module;
            break;
        }
    }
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
