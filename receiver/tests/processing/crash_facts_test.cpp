/*
 * Tests reading crash facts, system facts and the module list from minidumps made by
 * MinidumpBuilder. The built bytes are patched at known offsets to set exception codes and
 * addresses, to cut streams short, or to break headers. readCrashFacts finds the faulting module
 * from the exception address, and isMinidump checks the header and that its stream directory fits.
 * listModules lists modules up to a count cap and a name-length cap, and findModuleHolding walks
 * the records for one address. moduleRecordBomb rewrites a dump so its module list holds a huge
 * number of records sharing one name, to check that walking and listing stay bounded.
 */
#include "receiver/processing/crash_facts.h"
#include "receiver/processing/module_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/minidump_builder.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

using testing::BuiltModule;
using testing::MinidumpBuilder;

// Patches a copy of the built bytes. exceptionRva says where the exception stream starts, and the
// code and address fields lie 8 and 24 bytes into it.
std::vector<std::byte> withException(const MinidumpBuilder& builder, std::vector<std::byte> bytes, std::uint32_t code,
                                     std::uint64_t address) {
    testing::putU32(bytes, builder.exceptionRva + 8, code);     // ExceptionRecord.ExceptionCode
    testing::putU64(bytes, builder.exceptionRva + 24, address); // ExceptionRecord.ExceptionAddress
    return bytes;
}

// The host sits at 0x140000000 with 0x200000 bytes, and the plugin at 0x7FF812340000 with 0x80000,
// so the plugin's image ends just before 0x7FF8123C0000.
MinidumpBuilder twoModules() {
    MinidumpBuilder builder;
    BuiltModule host;
    host.base = 0x140000000;
    host.size = 0x200000;
    host.name = u"C:\\Program Files\\Host\\Host.exe";
    BuiltModule plugin;
    plugin.base = 0x7FF812340000;
    plugin.size = 0x80000;
    plugin.name = u"C:\\Program Files\\Common Files\\VST3\\<script>alert(1)</script>.vst3";
    // These read back as 2.1.7: 2 and 1 are the upper and lower halves of versionMS, and 7 is the
    // upper half of versionLS.
    plugin.versionMS = 0x00020001;
    plugin.versionLS = 0x00070000;
    builder.modules = {host, plugin};
    return builder;
}

TEST(CrashFacts, TheExceptionAddressPicksTheModuleWhoseImageHoldsIt) {
    struct Case {
        std::uint64_t address;
        const char* module; // nullptr: no module holds it
    };
    // The plugin's first byte and its last, base + 0x80000 - 1, are held; base + 0x80000 is not.
    // 0x13FFFFFFF is one below the host's base, and 0 is below every module.
    const std::vector<Case> cases = {
        {0x7FF812340000, "C:\\Program Files\\Common Files\\VST3\\<script>alert(1)</script>.vst3"},
        {0x7FF8123BFFFF, "C:\\Program Files\\Common Files\\VST3\\<script>alert(1)</script>.vst3"},
        {0x7FF8123C0000, nullptr},
        {0x140001234, "C:\\Program Files\\Host\\Host.exe"},
        {0x13FFFFFFF, nullptr},
        {0, nullptr},
    };
    MinidumpBuilder builder = twoModules();
    for (const Case& c : cases) {
        // A fresh dump for each case, so each address is the only one patched in.
        auto bytes = withException(builder, builder.build(), 0xC0000005, c.address);
        SpanMinidumpSource source(bytes);
        ASSERT_TRUE(isMinidump(source));
        CrashFacts facts = readCrashFacts(source);
        EXPECT_TRUE(facts.hasException);
        EXPECT_EQ(facts.exceptionCode, 0xC0000005u);
        EXPECT_EQ(facts.exceptionAddress, c.address);
        if (c.module) {
            ASSERT_TRUE(facts.faultingModule.has_value()) << std::hex << c.address;
            EXPECT_EQ(facts.faultingModule->name, c.module);
        } else {
            EXPECT_FALSE(facts.faultingModule.has_value()) << std::hex << c.address;
        }
    }
    // With code 0xC0000409 the module is still found from the address alone.
    auto bytes = withException(builder, builder.build(), 0xC0000409, 0x7FF812341000);
    CrashFacts facts = readCrashFacts(SpanMinidumpSource(bytes));
    EXPECT_EQ(facts.faultingModule->version, "2.1.7");
    // moduleFileName keeps only what follows the last backslash, with the angle brackets left as
    // they are.
    EXPECT_EQ(moduleFileName(facts.faultingModule->name), "<script>alert(1)</script>.vst3");
}

TEST(CrashFacts, MissingOrCutStreamsGiveAbsentFactsNotAFailure) {
    MinidumpBuilder builder = twoModules();
    // Without the exception stream there is no exception, yet the module list still reads both
    // records.
    builder.withException = false;
    CrashFacts noException = readCrashFacts(SpanMinidumpSource(builder.build()));
    EXPECT_FALSE(noException.hasException);
    EXPECT_EQ(listModules(SpanMinidumpSource(builder.build()), 10, 260).recordCount, 2u);

    MinidumpBuilder cut = twoModules();
    auto bytes = cut.build();
    bytes.resize(cut.exceptionRva + 20); // the address field is past the end
    SpanMinidumpSource source(bytes);
    // Cut at exceptionRva + 20, the stream ends before the eight address bytes at +24. A stream
    // cut short reads as an absent exception rather than as an error.
    EXPECT_FALSE(readCrashFacts(source).hasException);
}

TEST(CrashFacts, OnlyMinidumpHeadersWithTheirDirectoryInsideCount) {
    MinidumpBuilder builder;
    auto good = builder.build();
    EXPECT_TRUE(isMinidump(SpanMinidumpSource(good)));
    // Each copy breaks one header check: the first signature byte, the version at offset 4, or the
    // stream count at offset 8. That count, 0x10000000 entries of 12 bytes, needs a directory far
    // larger than the file.
    auto badSignature = good;
    badSignature[0] = std::byte{'X'};
    EXPECT_FALSE(isMinidump(SpanMinidumpSource(badSignature)));
    auto badVersion = good;
    testing::putU32(badVersion, 4, 0x1234);
    EXPECT_FALSE(isMinidump(SpanMinidumpSource(badVersion)));
    auto directoryOutside = good;
    testing::putU32(directoryOutside, 8, 0x10000000); // NumberOfStreams
    EXPECT_FALSE(isMinidump(SpanMinidumpSource(directoryOutside)));
    std::vector<std::byte> text(64, std::byte{'a'});
    // 64 bytes of text: long enough to hold a header, but with no signature.
    EXPECT_FALSE(isMinidump(SpanMinidumpSource(text)));
}

TEST(CrashFacts, ARealWindowsDumpNamesItsAccessViolationAndModule) {
    FileMinidumpSource source;
    ASSERT_EQ(source.open(testing::testDataPath("minidumps/windows.dmp")), ReadStatus::Read);
    ASSERT_TRUE(isMinidump(source));
    CrashFacts facts = readCrashFacts(source);
    ASSERT_TRUE(facts.hasException);
    EXPECT_EQ(facts.exceptionCode, 0xC0000005u);
    ASSERT_TRUE(facts.faultingModule.has_value());
    EXPECT_EQ(moduleFileName(facts.faultingModule->name), "electron.exe");
}

// A dump whose module records all point at one short name: `count` records
// written straight after the builder's one real module, every one naming the
// builder's first name, with images at 0x1000-spaced bases from 0x20000000.
std::vector<std::byte> moduleRecordBomb(std::uint32_t count, std::uint32_t& firstBombBase) {
    MinidumpBuilder builder;
    builder.modules.front().name = u"a.dll";
    auto small = builder.build();
    // Rebuild with the module list moved to the end of the file, where it can grow.
    std::uint32_t nameRva = builder.moduleNameRvas.front();
    std::vector<std::byte> bytes = small;
    // The new list starts where the built file ended. The old list stays in the file, but the
    // directory no longer points to it.
    std::uint32_t listRva = static_cast<std::uint32_t>(bytes.size());
    bytes.resize(bytes.size() + 4 + std::size_t{count} * minidumpModuleSize);
    testing::putU32(bytes, listRva, count);
    firstBombBase = 0x20000000;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t record = listRva + 4 + std::size_t{i} * minidumpModuleSize;
        // Record i gets base 0x20000000 + i × 0x1000 at offset 0, image size 0x1000 at offset 8,
        // and the shared name RVA at offset 20. Images therefore touch but never overlap.
        testing::putU64(bytes, record, firstBombBase + std::uint64_t{i} * 0x1000);
        testing::putU32(bytes, record + 8, 0x1000);
        testing::putU32(bytes, record + 20, nameRva);
    }
    // Point the directory's module list entry at the grown list.
    for (std::size_t entry = 32; entry + 12 <= 32 + 12 * 8; entry += 12) {
        std::uint32_t type = std::to_integer<std::uint32_t>(bytes[entry]);
        if (type == ModuleListStream) {
            testing::putU32(bytes, entry + 4, static_cast<std::uint32_t>(4 + std::size_t{count} * minidumpModuleSize));
            testing::putU32(bytes, entry + 8, listRva);
            break;
        }
    }
    return bytes;
}

TEST(ModuleList, ARecordBombIsWalkedWithoutAListAndListedOnlyUpToTheCap) {
    struct Case {
        std::uint32_t records;
        std::uint64_t addressRecord; // the record whose image holds the exception address
        std::size_t cap;
    };
    // 10 records with the address in the last and a cap of 3, then 200000 records with the address
    // in the first or the last, under caps of 10000 and 50.
    const std::vector<Case> cases = {{10, 9, 3}, {200'000, 0, 10'000}, {200'000, 199'999, 50}};
    for (const Case& c : cases) {
        std::uint32_t firstBase = 0;
        auto bytes = moduleRecordBomb(c.records, firstBase);
        SpanMinidumpSource source(bytes);
        ASSERT_TRUE(isMinidump(source));
        // The address is 0x10 into the chosen record's image. For record 9 of 10 that is
        // 0x20000000 + 0x9000 + 0x10 = 0x20009010, held by the record based at 0x20009000.
        auto holder = findModuleHolding(source, firstBase + c.addressRecord * 0x1000 + 0x10);
        ASSERT_TRUE(holder.has_value()) << c.records;
        EXPECT_EQ(holder->base, firstBase + c.addressRecord * 0x1000);
        EXPECT_EQ(holder->name, "a.dll");
        // firstBase + records × 0x1000 is the first byte past the last image, so no record holds
        // it.
        EXPECT_FALSE(findModuleHolding(source, firstBase + std::uint64_t{c.records} * 0x1000).has_value());
        ModuleListing listing = listModules(source, c.cap, 260);
        EXPECT_TRUE(listing.readable);
        // recordCount reports every record in the file, while modules holds at most cap entries.
        EXPECT_EQ(listing.recordCount, c.records);
        EXPECT_EQ(listing.modules.size(), std::min<std::size_t>(c.cap, c.records));
        EXPECT_EQ(listing.modules.back().name, "a.dll");
    }
}

TEST(ModuleList, NamesAreCutToTheirLimitAndDamageStopsTheListing) {
    MinidumpBuilder builder = twoModules();
    auto bytes = builder.build();
    // With caps of ten modules and ten name characters, the host's path is cut to its first ten,
    // C:\Program, while the plugin's version is unaffected.
    ModuleListing cut = listModules(SpanMinidumpSource(bytes), 10, 10);
    ASSERT_EQ(cut.modules.size(), 2u);
    EXPECT_EQ(cut.modules[0].name, "C:\\Program");
    EXPECT_EQ(cut.modules[1].version, "2.1.7");

    auto nameOutside = bytes;
    // This offset is the second record's name RVA. Pointing it outside the file ends the listing
    // after the first record, yet the list still counts as readable with both records counted.
    testing::putU32(nameOutside, builder.moduleListRva + 4 + minidumpModuleSize + 20, 0x7FFFFFF0);
    ModuleListing damaged = listModules(SpanMinidumpSource(nameOutside), 10, 260);
    EXPECT_TRUE(damaged.readable);
    EXPECT_EQ(damaged.recordCount, 2u);
    EXPECT_EQ(damaged.modules.size(), 1u);

    auto countOutside = bytes;
    // 0x10000000 records cannot fit in the file. The list is unreadable, and findModuleHolding
    // finds nothing even for an address inside the host.
    testing::putU32(countOutside, builder.moduleListRva, 0x10000000);
    EXPECT_FALSE(listModules(SpanMinidumpSource(countOutside), 10, 260).readable);
    EXPECT_FALSE(findModuleHolding(SpanMinidumpSource(countOutside), 0x140001234).has_value());
}

TEST(SystemFacts, WindowsDumpsGiveTheFormsPlatformAndOsVersion) {
    struct Case {
        std::uint32_t platformId;
        std::uint32_t major, minor, build;
        const char* platform;
        const char* osVersion;
    };
    // Platform id 2 is named win, and the version reads Windows Major.Minor.Build. The Linux id
    // gives an empty platform and version.
    const std::vector<Case> cases = {
        {2, 10, 0, 19045, "win", "Windows 10.0.19045"},
        {2, 6, 1, 7601, "win", "Windows 6.1.7601"},
        {0x8201, 6, 1, 0, "", ""}, // a Linux dump (MD_OS_LINUX)
    };
    for (const Case& c : cases) {
        MinidumpBuilder builder;
        auto bytes = builder.build();
        // Offsets 8, 12, 16 and 20 into the system info stream hold the major, minor and build
        // numbers and the platform id.
        testing::putU32(bytes, builder.systemInfoRva + 8, c.major);
        testing::putU32(bytes, builder.systemInfoRva + 12, c.minor);
        testing::putU32(bytes, builder.systemInfoRva + 16, c.build);
        testing::putU32(bytes, builder.systemInfoRva + 20, c.platformId);
        SystemFacts facts = readSystemFacts(SpanMinidumpSource(bytes));
        EXPECT_EQ(facts.platform, c.platform);
        EXPECT_EQ(facts.osVersion, c.osVersion);
    }
    // A dump with no system info stream gives an empty platform, just as an unknown platform does.
    MinidumpBuilder none;
    none.withSystemInfo = false;
    EXPECT_EQ(readSystemFacts(SpanMinidumpSource(none.build())).platform, "");
}

} // namespace
} // namespace crashreporter
