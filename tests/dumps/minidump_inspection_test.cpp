#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "dumps/dump_discovery.h"
#include "dumps/minidump_inspection.h"
#include "platform/wide_text.h"
#include "tests/support/minidump_builder.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

using testing::MinidumpBuilder;
using testing::putU32;

constexpr std::uint64_t pluginBase = 0x10000000;

// One module "C:\Plugins\Reverb.dll" 1.4.2 at pluginBase, and an excepting thread
// whose stack holds an unrelated word and then a word inside the module.
MinidumpBuilder crashingInReverb() {
    MinidumpBuilder builder;
    builder.pushStackWord(0, 0x1234).pushStackWord(0, pluginBase + 8);
    return builder;
}

struct Verdict {
    bool involved;
    std::string version; // "untouched" when the module was never found
};

Verdict inspect(const std::vector<std::byte>& bytes, const std::string& name = "Reverb") {
    std::string version = "untouched";
    bool involved = inspectMinidump(bytes, PluginInfo{name, "id", "url", "key"}, version);
    return {involved, version};
}

struct InspectionCase {
    const char* what;
    std::function<std::vector<std::byte>()> file;
    bool involved;
    const char* version;
};

class MinidumpVerdicts : public ::testing::TestWithParam<InspectionCase> {};

TEST_P(MinidumpVerdicts, AnswerAndVersion) {
    const InspectionCase& c = GetParam();
    Verdict verdict = inspect(c.file());
    EXPECT_EQ(verdict.involved, c.involved) << c.what;
    EXPECT_EQ(verdict.version, c.version) << c.what;
}

std::vector<std::byte> built(std::function<void(MinidumpBuilder&)> change) {
    MinidumpBuilder builder = crashingInReverb();
    change(builder);
    return builder.build();
}

std::vector<std::byte> damaged(std::function<void(std::vector<std::byte>&, const MinidumpBuilder&)> damage) {
    MinidumpBuilder builder = crashingInReverb();
    std::vector<std::byte> bytes = builder.build();
    damage(bytes, builder);
    return bytes;
}

const InspectionCase inspectionCases[] = {
    {"plug-in on the crashing stack", [] { return crashingInReverb().build(); }, true, "1.4.2"},
    {"fewer than 32 bytes", [] { auto b = crashingInReverb().build(); b.resize(31); return b; }, false, "untouched"},
    {"exactly a header", [] { auto b = crashingInReverb().build(); b.resize(32); return b; }, false, "untouched"},
    {"wrong signature", [] { return damaged([](auto& b, auto&) { b[0] = std::byte{'X'}; }); }, false, "untouched"},
    {"header version is not examined", [] { return damaged([](auto& b, auto&) { putU32(b, 4, 0xFFFFFFFF); }); },
     true, "1.4.2"},
    {"no streams", [] { return damaged([](auto& b, auto&) { putU32(b, 8, 0); }); }, false, "untouched"},
    {"directory outside the file", [] { return damaged([](auto& b, auto&) { putU32(b, 12, 0xFFFFFFF0); }); }, false,
     "untouched"},
    {"no module list", [] { return built([](auto& m) { m.withModuleList = false; }); }, false, "untouched"},
    {"empty module list", [] { return damaged([](auto& b, auto& m) { putU32(b, m.moduleListRva, 0); }); }, false,
     "untouched"},
    {"module count runs past the end",
     [] { return damaged([](auto& b, auto& m) { putU32(b, m.moduleListRva, 100000); }); }, false, "untouched"},
    {"module name outside the file",
     [] { return damaged([](auto& b, auto& m) { putU32(b, m.moduleListRva + 4 + 20, 0xFFFFFFF0); }); }, false,
     "untouched"},
    {"module name length runs past the end",
     [] { return damaged([](auto& b, auto& m) { putU32(b, m.moduleNameRvas[0], 0x7FFFFFFF); }); }, false,
     "untouched"},
    {"bad name before the plug-in's ends the inspection",
     [] {
         MinidumpBuilder m = crashingInReverb();
         m.modules.insert(m.modules.begin(), testing::BuiltModule{0x20000000, 0x100, u"host.exe", 0, 0});
         auto b = m.build();
         putU32(b, m.moduleNameRvas[0], 0x7FFFFFFF);
         return b;
     },
     false, "untouched"},
    {"bad name after the plug-in's is never read",
     [] {
         MinidumpBuilder m = crashingInReverb();
         m.modules.push_back(testing::BuiltModule{0x20000000, 0x100, u"other.dll", 0, 0});
         auto b = m.build();
         putU32(b, m.moduleNameRvas[1], 0x7FFFFFFF);
         return b;
     },
     true, "1.4.2"},
    {"no module matches", [] { return built([](auto& m) { m.modules[0].name = u"C:\\Delay.dll"; }); }, false,
     "untouched"},
    {"base 0", [] { return built([](auto& m) { m.modules[0].base = 0; }); }, false, "1.4.2"},
    {"no exception stream: a dump on request",
     [] { return built([](auto& m) { m.withException = false; m.threads[0].stack.clear(); }); }, true, "1.4.2"},
    {"exception stream cut short by the end of file",
     [] {
         return damaged([](auto& b, auto&) {
             // Point the exception directory entry (third) at the last 100 bytes.
             putU32(b, 32 + 12 * 2 + 8, static_cast<std::uint32_t>(b.size() - 100));
         });
     },
     false, "1.4.2"},
    {"no thread list", [] { return built([](auto& m) { m.withThreadList = false; }); }, true, "1.4.2"},
    {"no threads", [] { return damaged([](auto& b, auto& m) { putU32(b, m.threadListRva, 0); }); }, false, "1.4.2"},
    {"thread list runs past the end",
     [] { return damaged([](auto& b, auto& m) { putU32(b, m.threadListRva, 0x01000000); }); }, false, "1.4.2"},
    {"crashing thread not listed", [] { return built([](auto& m) { m.exceptionThreadId = 7; }); }, false, "1.4.2"},
    {"stack outside the file",
     [] { return damaged([](auto& b, auto& m) { putU32(b, m.threadListRva + 4 + 36, 0xFFFFFF00); }); }, false,
     "1.4.2"},
    {"stack shorter than a word",
     [] { return built([](auto& m) { m.threads[0].stack.resize(7); }); }, false, "1.4.2"},
    {"no stack word inside the module",
     [] { return built([](auto& m) { m.threads[0].stack.resize(8); }); }, false, "1.4.2"},
    {"word equal to the base is inside",
     [] { return built([](auto& m) { m.threads[0].stack.clear(); m.pushStackWord(0, pluginBase); }); }, true,
     "1.4.2"},
    {"word equal to base + size is outside",
     [] { return built([](auto& m) { m.threads[0].stack.clear(); m.pushStackWord(0, pluginBase + 0x10000); }); },
     false, "1.4.2"},
    {"12-byte stack on an 8-byte dump examines one word",
     [] {
         return built([](auto& m) {
             m.threads[0].stack.clear();
             m.pushStackWord(0, 0, 4).pushStackWord(0, pluginBase, 8);
         });
     },
     false, "1.4.2"},
    {"x86 dump reads 4-byte words",
     [] {
         return built([](auto& m) {
             m.processorArchitecture = 0;
             m.threads[0].stack.clear();
             m.pushStackWord(0, 0x1234, 4).pushStackWord(0, pluginBase + 4, 4);
         });
     },
     true, "1.4.2"},
    {"the same words on x64 are read 8 bytes at a time",
     [] {
         return built([](auto& m) {
             m.threads[0].stack.clear();
             m.pushStackWord(0, 0x1234, 4).pushStackWord(0, pluginBase + 4, 4);
         });
     },
     false, "1.4.2"},
    {"no system information means 8-byte words",
     [] {
         return built([](auto& m) {
             m.withSystemInfo = false;
             m.threads[0].stack.clear();
             m.pushStackWord(0, 0x1234, 4).pushStackWord(0, pluginBase + 4, 4);
         });
     },
     false, "1.4.2"},
    {"system information cut short means 8-byte words",
     [] {
         MinidumpBuilder m = crashingInReverb();
         m.processorArchitecture = 0;
         m.withException = false;
         m.withThreadList = false;
         auto b = m.build();
         putU32(b, 32 + 12 * 1 + 8, static_cast<std::uint32_t>(b.size() - 10));
         return b;
     },
     true, "1.4.2"},
    {"module listed twice: the first record decides",
     [] {
         return built([](auto& m) {
             m.modules.insert(m.modules.begin(), testing::BuiltModule{0, 0x10000, u"C:\\Old\\Reverb.dll", 0x00090000, 0});
         });
     },
     false, "9.0.0"},
    {"fourth version part is dropped",
     [] { return built([](auto& m) { m.modules[0].versionMS = 0x0002000A; m.modules[0].versionLS = 0x00030007; }); },
     true, "2.10.3"},
    {"name in a folder component",
     [] { return built([](auto& m) { m.modules[0].name = u"C:\\SuperReverb\\x64\\plugin.vst3"; }); }, true, "1.4.2"},
    {"ASCII letters fold", [] { return built([](auto& m) { m.modules[0].name = u"c:\\plugins\\REVERB.DLL"; }); }, true,
     "1.4.2"},
};

INSTANTIATE_TEST_SUITE_P(SummaryTable, MinidumpVerdicts, ::testing::ValuesIn(inspectionCases));

TEST(ModuleMatchesPlugin, FoldsOnlyAsciiAndSearchesTheWholeName) {
    auto plugin = [](std::string name) { return PluginInfo{std::move(name), "id", "u", "k"}; };
    EXPECT_TRUE(moduleMatchesPlugin("C:\\x\\eq.dll", plugin("EQ")));
    EXPECT_TRUE(moduleMatchesPlugin("C:\\x\\Eq.dll", plugin("eQ")));
    EXPECT_TRUE(moduleMatchesPlugin("anything", plugin("")));
    EXPECT_FALSE(moduleMatchesPlugin("C:\\\xC3\xA9.dll", plugin("\xC3\x89")));  // é vs É: not folded
    EXPECT_FALSE(moduleMatchesPlugin("eq", plugin("eqq")));
    EXPECT_TRUE(moduleMatchesPlugin("C:\\SuperReverb\\a.dll", plugin("reverb")));
}

// The inspection may search module names in UTF-16 for speed; its answers must be
// those of searching their UTF-8 form, for names of every kind.
TEST(MinidumpInspection, NameSearchAgreesWithTheUtf8Rule) {
    const char16_t alphabet[] = {u'a', u'B', u'b', u'\\', u'.', 0x00E9, 0x00C9, 0x30C0, 0xD800, 0xDC00, u'R', u'e'};
    const std::string names[] = {"b", "ab", "Ba", "e", "\xC3\xA9", "\xEF\xBF\xBD", "re", "\xE3\x83\x80" "b", ".b\\"};
    std::uint32_t seed = 7;
    for (int round = 0; round < 3000; ++round) {
        std::u16string moduleName;
        for (int length = static_cast<int>((seed = seed * 1103515245 + 12345) >> 16) % 7; length > 0; --length)
            moduleName += alphabet[((seed = seed * 1103515245 + 12345) >> 16) % std::size(alphabet)];
        const std::string& name = names[round % std::size(names)];
        MinidumpBuilder builder = crashingInReverb();
        builder.modules[0].name = moduleName;
        builder.withException = false; // found means involved
        Verdict verdict = inspect(builder.build(), name);
        PluginInfo plugin{name, "id", "u", "k"};
        EXPECT_EQ(verdict.involved, moduleMatchesPlugin(wideToUtf8(moduleName), plugin)) << round;
    }
}

TEST(MinidumpInspection, EmptyNameTakesTheFirstModule) {
    MinidumpBuilder builder = crashingInReverb();
    builder.modules.insert(builder.modules.begin(), testing::BuiltModule{0x20000000, 0x100, u"host.exe", 0x00070000, 0});
    EXPECT_EQ(inspect(builder.build(), "").version, "7.0.0");
    EXPECT_FALSE(inspect(builder.build(), "").involved); // host.exe is not on the stack
}

TEST(MinidumpInspection, OnlyTheDirectoryOrderFindsTheFirstStreamOfAType) {
    // A second module list after the first is never read.
    MinidumpBuilder builder = crashingInReverb();
    std::vector<std::byte> bytes = builder.build();
    EXPECT_EQ(findMinidumpStream(SpanMinidumpSource(bytes), ModuleListStream), builder.moduleListRva);
    EXPECT_EQ(findMinidumpStream(SpanMinidumpSource(bytes), 99), std::nullopt);
}

TEST(MinidumpInspection, UnpairedSurrogateInANameBecomesReplacementCharacter) {
    MinidumpBuilder builder = crashingInReverb();
    builder.modules[0].name = u"C:\\\xD800Reverb.dll";
    auto modules = listMinidumpModules(SpanMinidumpSource(builder.build()));
    ASSERT_TRUE(modules);
    EXPECT_EQ((*modules)[0].name, "C:\\\xEF\xBF\xBDReverb.dll");
    EXPECT_TRUE(inspect(builder.build()).involved);
}

// Real dumps from public projects: the verdicts for a few names, pinned.
struct CorpusCase {
    const char* file;
    const char* name;
    bool involved;
    const char* version;
};

const CorpusCase corpusCases[] = {
    {"minidump2.dmp", "test_app", true, "0.0.0"},
    {"minidump2.dmp", "kernel32", true, "5.1.2600"},
    {"minidump2.dmp", "NoSuchPlugin", false, "untouched"},
    {"null_read_av.dmp", "ntdll", true, "6.1.7600"},
    {"windows.dmp", "electron.exe", true, "1.4.3"},
    {"windows.dmp", "NoSuchPlugin", false, "untouched"},
    {"write_av_non_canonical.dmp", "", true, "0.0.0"},
    {"invalid-range.dmp", "", false, "untouched"},
    {"invalid-record-count.dmp", "", false, "untouched"},
};

ByteBuffer readTestFile(const std::string& name) {
    return readFileBytes(testing::testDataPath("minidumps") / name);
}

TEST(MinidumpCorpus, PinnedVerdicts) {
    for (const CorpusCase& c : corpusCases) {
        ByteBuffer bytes = readTestFile(c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        Verdict verdict = inspect(bytes, c.name);
        EXPECT_EQ(verdict.involved, c.involved) << c.file << " / " << c.name;
        EXPECT_EQ(verdict.version, c.version) << c.file << " / " << c.name;
    }
}

// The file-backed reader must give the same answers as the in-memory one, on
// every real dump, for every module name in it, and on truncations of it.
TEST(MinidumpCorpus, FileAndSpanInspectionsAgree) {
    std::filesystem::path scratch = testing::scratchFolder("agree");
    for (const auto& entry : std::filesystem::directory_iterator(testing::testDataPath("minidumps"))) {
        if (entry.path().extension() != ".dmp") continue;
        ByteBuffer whole = readFileBytes(entry.path());
        std::vector<std::string> names{"", "ntdll", "NoSuchPlugin"};
        if (auto modules = listMinidumpModules(SpanMinidumpSource(whole))) {
            for (const MinidumpModule& module : *modules) names.push_back(module.name);
        }
        for (std::size_t length : {whole.size(), whole.size() / 2, whole.size() * 9 / 10, std::size_t{200}}) {
            if (length > whole.size()) continue;
            std::span<const std::byte> cut(whole.data(), length);
            std::filesystem::path copy = scratch / "cut.dmp";
            {
                std::ofstream out(copy, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
            }
            FileMinidumpSource file;
            ASSERT_EQ(file.open(copy), ReadStatus::Read);
            for (const std::string& name : names) {
                PluginInfo plugin{name, "id", "u", "k"};
                std::string fromSpan = "untouched";
                std::string fromFile = "untouched";
                bool spanAnswer = inspectMinidump(cut, plugin, fromSpan);
                bool fileAnswer = inspectMinidump(file, plugin, fromFile);
                EXPECT_EQ(spanAnswer, fileAnswer) << entry.path() << " " << length << " " << name;
                EXPECT_EQ(fromSpan, fromFile) << entry.path() << " " << length << " " << name;
            }
        }
    }
}

// Hostile layouts: what the inspection reads stays within a small multiple of
// the file's size, however the records point at their names.

// Counts the bytes the inspection reads through it.
class CountingSource final : public MinidumpSource {
public:
    explicit CountingSource(std::span<const std::byte> bytes) : inner_(bytes) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::uint64_t bytesRead() const { return bytesRead_; }

private:
    bool readUnchecked(std::uint64_t offset, std::span<std::byte> output) const override {
        bytesRead_ += output.size();
        return inner_.read(offset, output);
    }
    SpanMinidumpSource inner_;
    mutable std::uint64_t bytesRead_ = 0;
};

void appendUnits(std::vector<std::byte>& bytes, char16_t unit, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<std::byte>(unit & 0xFF));
        bytes.push_back(static_cast<std::byte>(unit >> 8));
    }
}

void appendU32(std::vector<std::byte>& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::byte>(value >> (8 * i)));
}

// `count` records named by the tail's bytes at `offsetOf(i)`, before (or after)
// the plug-in's own module, which stays on the crashing stack.
MinidumpBuilder manyRecordsIntoTail(std::size_t count, std::vector<std::byte> tail,
                                    const std::function<std::uint32_t(std::size_t)>& offsetOf, bool pluginLast = true) {
    MinidumpBuilder builder = crashingInReverb();
    std::vector<testing::BuiltModule> records(count);
    std::size_t first = pluginLast ? 0 : builder.modules.size();
    for (std::size_t i = 0; i < count; ++i) {
        records[i].base = 0x40000000 + 0x1000 * i;
        records[i].size = 0x1000;
        records[i].versionMS = 0x00090000;
        builder.nameInTail[first + i] = offsetOf(i);
    }
    builder.modules.insert(builder.modules.begin() + static_cast<std::ptrdiff_t>(first), records.begin(), records.end());
    builder.tail = std::move(tail);
    return builder;
}

// Thousands of records whose names all point at one MINIDUMP_STRING of 1 MiB of text
// with no NUL in it.
MinidumpBuilder recordsSharingOneLongName(bool pluginLast = true) {
    std::vector<std::byte> tail;
    appendU32(tail, 1 << 20);
    appendUnits(tail, u'x', 1 << 19);
    return manyRecordsIntoTail(20000, std::move(tail), [](std::size_t) { return 0u; }, pluginLast);
}

// Records whose names start two bytes apart in one long run of units 0x0001 with
// no NUL: each name's length word is two of those units (0x00010001), so every
// distinct name holds 64 KiB of the run, and reading them all would be quadratic.
MinidumpBuilder recordsOverlappingOneRun(bool pluginLast = true) {
    constexpr std::size_t count = 3000;
    std::vector<std::byte> tail;
    appendUnits(tail, 0x0001, (0x00010001 + 2 * count) / 2 + 16);
    return manyRecordsIntoTail(count, std::move(tail), [](std::size_t i) { return static_cast<std::uint32_t>(2 * i); },
                               pluginLast);
}

// Records whose (empty) names lie scattered over a megabyte, far from one another
// and from the records.
MinidumpBuilder recordsWithScatteredNames() {
    constexpr std::uint32_t area = 1 << 20;
    return manyRecordsIntoTail(10000, std::vector<std::byte>(area + 4), [](std::size_t i) {
        return static_cast<std::uint32_t>(i * 65537 * 4 % area);
    });
}

struct HostileCase {
    const char* what;
    std::function<MinidumpBuilder()> builder;
    bool involved;
    const char* version;
    double mostBytesPerFileByte; // read through the inspection, all of it
    bool pastNameBudget = false; // reads the whole name budget as well
};

const HostileCase hostileCases[] = {
    {"records sharing one long name, the plug-in last", [] { return recordsSharingOneLongName(); }, true, "1.4.2", 2},
    {"records sharing one long name, the plug-in first", [] { return recordsSharingOneLongName(false); }, true, "1.4.2",
     2},
    {"scattered names, the plug-in last", [] { return recordsWithScatteredNames(); }, true, "1.4.2", 2},
    // Past the name budget (the file's size) the records count as
    // records whose names lie outside the file: the plug-in's module after them is
    // never reached, one before them still decides.
    {"overlapping names past the budget, the plug-in last", [] { return recordsOverlappingOneRun(); }, false,
     "untouched", 2, true},
    {"overlapping names past the budget, the plug-in first", [] { return recordsOverlappingOneRun(false); }, true,
     "1.4.2", 2, true},
};

class HostileMinidumps : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileMinidumps, VerdictStandsAndReadingStaysLinear) {
    const HostileCase& c = GetParam();
    MinidumpBuilder builder = c.builder();
    std::vector<std::byte> bytes = builder.build();
    const double size = static_cast<double>(bytes.size());
    const double mostBytes = c.mostBytesPerFileByte * size +
                             (c.pastNameBudget ? static_cast<double>(minidumpNameByteBudget(bytes.size())) : 0);
    PluginInfo plugin{"Reverb", "id", "u", "k"};

    CountingSource counted(bytes);
    std::string version = "untouched";
    EXPECT_EQ(inspectMinidump(counted, plugin, version), c.involved);
    EXPECT_EQ(version, c.version);
    EXPECT_LE(static_cast<double>(counted.bytesRead()), mostBytes) << c.what;

    // The same facts answer many registrations: each costs at most another pass over the file.
    CountingSource twice(bytes);
    MinidumpFacts facts = readMinidumpFacts(twice);
    std::uint64_t forFacts = twice.bytesRead();
    for (const char* name : {"Reverb", "reverb", "nothing", "x", "A", ""}) judgeMinidump(facts, twice, {name, "", "", ""});
    EXPECT_LE(static_cast<double>(twice.bytesRead() - forFacts), 6 * size) << c.what;

    // A listing would copy each shared name once per record: refused when that is
    // more text than the file. It reads no more than the inspection.
    CountingSource listed(bytes);
    auto modules = listMinidumpModules(listed);
    EXPECT_LE(static_cast<double>(listed.bytesRead()), mostBytes) << c.what;
    if (modules) {
        std::uint64_t text = 0;
        for (const MinidumpModule& module : *modules) text += module.name.size();
        EXPECT_LE(text, 2 * bytes.size()) << c.what;
    }

    // From a file, through the reader's windows: what it reads from the disk too. A
    // window read on past its end doubles its fill, so it may read ahead up to twice
    // what was asked of it; a jump costs one small fill.
    std::filesystem::path path = testing::scratchFolder("hostile") / "hostile.dmp";
    testing::writeFile(path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    FileMinidumpSource file;
    ASSERT_EQ(file.open(path), ReadStatus::Read);
    std::string fromFile = "untouched";
    EXPECT_EQ(inspectMinidump(file, plugin, fromFile), c.involved);
    EXPECT_EQ(fromFile, c.version);
    EXPECT_LE(static_cast<double>(file.bytesReadFromFile()), 2 * mostBytes) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostileMinidumps, ::testing::ValuesIn(hostileCases));

TEST(MinidumpNameCost, ASharedLongNameIsNotListed) {
    MinidumpBuilder builder = recordsSharingOneLongName();
    std::vector<std::byte> bytes = builder.build();
    EXPECT_EQ(listMinidumpModules(SpanMinidumpSource(bytes)), std::nullopt);
    MinidumpFacts facts = readMinidumpFacts(SpanMinidumpSource(bytes));
    EXPECT_EQ(facts.modules.size(), facts.moduleCount);
    EXPECT_EQ(facts.names.size(), 2u); // the shared name once, and the plug-in's
    // A few records sharing a short name are listed, each with its copy.
    MinidumpBuilder few = crashingInReverb();
    few.modules.push_back({0x50000000, 0x10, u"", 0x00030000, 0});
    few.modules.push_back({0x60000000, 0x10, u"", 0x00040000, 0});
    few.nameInTail = {{1, 0}, {2, 0}};
    appendU32(few.tail, 10);
    appendUnits(few.tail, u'z', 5);
    auto modules = listMinidumpModules(SpanMinidumpSource(few.build()));
    ASSERT_TRUE(modules);
    ASSERT_EQ(modules->size(), 3u);
    EXPECT_EQ((*modules)[1].name, "zzzzz");
    EXPECT_EQ((*modules)[2].name, "zzzzz");
    EXPECT_EQ((*modules)[2].version, "4.0.0");
}

// The budget counts the name bytes the rule looks at: each distinct name once, up
// to and including its NUL. A name that would pass it ends the module list there.
TEST(MinidumpNameCost, NameBudgetCountsExaminedBytesOfDistinctNames) {
    MinidumpBuilder builder = crashingInReverb(); // the plug-in's name: 21 units, no NUL within its length
    std::vector<std::byte>& tail = builder.tail;
    appendU32(tail, 400);           // a long MINIDUMP_STRING whose text ends early:
    appendUnits(tail, u'a', 2);     // "aa", then the NUL: 6 bytes examined
    appendUnits(tail, 0, 1);
    appendUnits(tail, u'b', 197);
    builder.modules.insert(builder.modules.begin(), {0x50000000, 0x10, u"host.exe", 0, 0}); // 16 bytes
    for (std::size_t i = 1; i <= 3; ++i) {  // three records sharing the early-ending name: counted once
        builder.modules.insert(builder.modules.begin() + 1, {0x60000000, 0x10, u"", 0, 0});
        builder.nameInTail[i] = 0;
    }
    std::vector<std::byte> bytes = builder.build();
    SpanMinidumpSource dump(bytes);
    PluginInfo plugin{"Reverb", "id", "u", "k"};
    const std::uint64_t needed = 16 + 6 + 42;
    struct BudgetCase {
        std::uint64_t budget;
        DumpReason reason;
        std::size_t recordsRead;
    };
    for (const BudgetCase& c : {BudgetCase{needed, DumpReason::Match, 5}, BudgetCase{needed - 1, DumpReason::NotAMinidump, 4},
                                BudgetCase{16 + 6, DumpReason::NotAMinidump, 4},
                                BudgetCase{16 + 5, DumpReason::NotAMinidump, 1}, BudgetCase{0, DumpReason::NotAMinidump, 0}}) {
        MinidumpFacts facts = readMinidumpFacts(dump, c.budget);
        EXPECT_EQ(facts.modules.size(), c.recordsRead) << c.budget;
        EXPECT_EQ(judgeMinidump(facts, dump, plugin).reason, c.reason) << c.budget;
    }
    // The default budget is far above what any file with names that do not overlap needs.
    EXPECT_EQ(minidumpNameByteBudget(1000), 1000u);
    EXPECT_EQ(minidumpNameByteBudget(~std::uint64_t{0}), ~std::uint64_t{0});
}

} // namespace
} // namespace crashreporter

namespace crashreporter {
namespace {

TEST(DumpDiscovery, FoldersInListOrderAndVanishedFoldersGiveNothing) {
    std::filesystem::path root = testing::scratchFolder("discovery");
    ByteBuffer dump = readFileBytes(testing::testDataPath("minidumps") / "minidump2.dmp");
    std::string dumpText(reinterpret_cast<const char*>(dump.data()), dump.size());
    testing::writeFile(root / "second" / "b.dmp", dumpText);
    testing::writeFile(root / "first" / "a.DMP", dumpText);
    testing::writeFile(root / "first" / "not-a-dump.dmp", "MDMP but nothing more");
    testing::writeFile(root / "first" / "empty.dmp", "");
    std::vector<std::filesystem::path> folders = {root / "vanished", root / "first", root / "second"};
    std::vector<DumpMatch> matches = findDumpMatches(folders, {"kernel32", "id", "u", "k"});
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].dumpPath, root / "first" / "a.DMP");
    EXPECT_EQ(matches[1].dumpPath, root / "second" / "b.dmp");
    EXPECT_EQ(matches[0].pluginVersion, "5.1.2600");
    EXPECT_TRUE(findDumpMatches(folders, {"NoSuchPlugin", "id", "u", "k"}).empty());
}

} // namespace
} // namespace crashreporter
