#include <gtest/gtest.h>

#include "dumps/crashing_stack.h"
#include "tests/support/minidump_builder.h"

namespace crashreporter {
namespace {

using testing::MinidumpBuilder;

std::vector<bool> onStack(const MinidumpBuilder& builder) {
    std::vector<std::byte> bytes = builder.build();
    SpanMinidumpSource dump(bytes);
    return modulesOnCrashingStack(readMinidumpFacts(dump), dump);
}

TEST(CrashingStack, EachModuleTheStackPointsInto) {
    MinidumpBuilder builder;
    builder.modules = {{0x10000000, 0x10000, u"C:\\Host.exe"}, {0x20000000, 0x1000, u"C:\\Reverb.dll"},
                       {0x30000000, 0x1000, u"C:\\Delay.dll"}, {0x40000000, 0x1000, u"C:\\Chorus.dll"}};
    builder.threads = {{1, {}}};
    builder.pushStackWord(0, 0x20000000);          // the first byte of Reverb's image
    builder.pushStackWord(0, 0x30001000);          // one past Delay's last byte
    builder.pushStackWord(0, 0x4000ffff);          // past Chorus
    builder.pushStackWord(0, 0x1000ffff);          // Host's last byte
    EXPECT_EQ(onStack(builder), (std::vector<bool>{true, true, false, false}));

    builder.withException = false; // no crash recorded: nothing is on a crashing stack
    EXPECT_EQ(onStack(builder), (std::vector<bool>(4, false)));
}

TEST(CrashingStack, ThousandsOfOverlappingImagesStayBounded) {
    // A damaged dump: every image covers the same addresses. Each stack word looks
    // at a bounded number of them, so the scan ends however many there are.
    MinidumpBuilder builder;
    builder.modules.clear();
    builder.modules.push_back({0x10000000, 0x100000, u"C:\\first.dll"});
    for (std::uint32_t i = 1; i < 5000; ++i) builder.modules.push_back({0x10000000 + i, 0x100000, u"C:\\m.dll"});
    builder.threads = {{1, {}}};
    for (int word = 0; word < 20000; ++word) builder.pushStackWord(0, 0x10080000);
    std::vector<std::byte> bytes = builder.build();
    SpanMinidumpSource dump(bytes);
    MinidumpFacts facts = readMinidumpFacts(dump);
    CrashingStackMarks marks = markModulesOnCrashingStack(facts, dump);
    ASSERT_EQ(marks.onStack.size(), 5000u);
    EXPECT_TRUE(marks.onStack.back()); // the nearest images below the word are found
    EXPECT_FALSE(marks.complete);
    EXPECT_FALSE(marks.onStack.front()); // too far below to be looked at, and said so
}

} // namespace
} // namespace crashreporter
