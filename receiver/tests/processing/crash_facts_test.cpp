#include "receiver/processing/crash_facts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/minidump_builder.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

using testing::BuiltModule;
using testing::MinidumpBuilder;

std::vector<std::byte> withException(const MinidumpBuilder& builder, std::vector<std::byte> bytes, std::uint32_t code,
                                     std::uint64_t address) {
    testing::putU32(bytes, builder.exceptionRva + 8, code);     // ExceptionRecord.ExceptionCode
    testing::putU64(bytes, builder.exceptionRva + 24, address); // ExceptionRecord.ExceptionAddress
    return bytes;
}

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
        auto bytes = withException(builder, builder.build(), 0xC0000005, c.address);
        SpanMinidumpSource source(bytes);
        ASSERT_TRUE(isMinidump(source));
        CrashFacts facts = readCrashFacts(source);
        EXPECT_TRUE(facts.hasException);
        EXPECT_EQ(facts.exceptionCode, 0xC0000005u);
        EXPECT_EQ(facts.exceptionAddress, c.address);
        EXPECT_EQ(facts.modules.size(), 2u);
        if (c.module) {
            ASSERT_TRUE(facts.faultingModule.has_value()) << std::hex << c.address;
            EXPECT_EQ(facts.faultingModule->name, c.module);
        } else {
            EXPECT_FALSE(facts.faultingModule.has_value()) << std::hex << c.address;
        }
    }
    auto bytes = withException(builder, builder.build(), 0xC0000409, 0x7FF812341000);
    CrashFacts facts = readCrashFacts(SpanMinidumpSource(bytes));
    EXPECT_EQ(facts.faultingModule->version, "2.1.7");
    EXPECT_EQ(moduleFileName(facts.faultingModule->name), "<script>alert(1)</script>.vst3");
}

TEST(CrashFacts, MissingOrCutStreamsGiveAbsentFactsNotAFailure) {
    MinidumpBuilder builder = twoModules();
    builder.withException = false;
    CrashFacts noException = readCrashFacts(SpanMinidumpSource(builder.build()));
    EXPECT_FALSE(noException.hasException);
    EXPECT_EQ(noException.modules.size(), 2u);

    MinidumpBuilder cut = twoModules();
    auto bytes = cut.build();
    bytes.resize(cut.exceptionRva + 20); // the address field is past the end
    SpanMinidumpSource source(bytes);
    EXPECT_FALSE(readCrashFacts(source).hasException);
}

TEST(CrashFacts, OnlyMinidumpHeadersWithTheirDirectoryInsideCount) {
    MinidumpBuilder builder;
    auto good = builder.build();
    EXPECT_TRUE(isMinidump(SpanMinidumpSource(good)));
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

} // namespace
} // namespace crashreporter
