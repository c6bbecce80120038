/*
 * Checks that a module path is reduced to its file name by one rule, whether through
 * moduleFileName or DumpModule::fileName. It also checks that the signature given at arrival
 * matches the one processing gives for the same faulting module. The second test builds a dump for
 * each path, patches its exception address, and then compares readCrashFacts with what
 * processCrash produces.
 */
#include "receiver/processing/module_file_name.h"

#include <gtest/gtest.h>

#include <string>

#include "dumps/minidump_source.h"
#include "platform/wide_text.h"
#include "receiver/processing/crash_facts.h"
#include "receiver/processing/crash_processor.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/processing/minidump_threads.h"
#include "receiver/tests/processing/walk_fixture.h"

namespace crashreporter {
namespace {

struct Case {
    std::u16string path; // as the dump records it
    std::string name;
};

const Case cases[] = {
    {u"C:\\Program Files\\VST3\\Reverb.vst3", "Reverb.vst3"},
    {u"C:\\x\\<b>\u2026</b>.dll", "<b>\u2026</b>.dll"},
    {u"C:\\x\\<script>alert(1)</script>.dll", "<script>alert(1)</script>.dll"},
    {u"\\\\?\\C:\\Plugins\\a/b\\Reverb.dll", "Reverb.dll"},
    {u"/usr/lib/libreverb.so", "libreverb.so"},
    {u"Reverb.dll", "Reverb.dll"},
    {u"C:\\Plugins\\", ""},
    {u"", ""},
};

TEST(ModuleFileName, OneRuleForEveryPath) {
    for (const Case& c : cases) {
        // Paths are held as UTF-16, as the dump records them, and are converted before both calls.
        std::string path = wideToUtf8(c.path);
        EXPECT_EQ(moduleFileName(path), c.name) << path;
        DumpModule module;
        module.name = path;
        EXPECT_EQ(module.fileName(), c.name) << path;
    }
}

// Writes MINIDUMP_EXCEPTION_STREAM.ExceptionRecord.ExceptionAddress (stream offset
// 24), found through the stream directory (MINIDUMP_DIRECTORY: type, size, RVA).
void putExceptionAddress(std::vector<std::byte>& bytes, std::uint64_t address) {
    SpanMinidumpSource dump(bytes);
    // The header's stream count sits at offset 8 and the directory's RVA at 12. A failed read
    // gives 0, so no stream is visited.
    std::uint32_t count = dump.readU32(8).value_or(0);
    std::uint32_t directory = dump.readU32(12).value_or(0);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Every exception stream found is patched, not only the first.
        if (dump.readU32(directory + 12 * i) == 6u) // ExceptionStream
            testing::putU64(bytes, *dump.readU32(directory + 12 * i + 8) + 24, address);
    }
}

// The signature given at arrival, from the dump's facts, and the one processing
// gives without symbols name the faulting module alike.
TEST(ModuleFileName, ArrivalAndProcessedSignaturesNameTheModuleAlike) {
    constexpr std::uint64_t base = 0x180000000;
    for (const Case& c : cases) {
        // An empty name has no module to sign, so that case has nothing to compare.
        if (c.name.empty()) continue;
        testing::WalkDump walkDump;
        walkDump.modules = {testing::BuiltModule{base, 0xC000, c.path}};
        // The instruction pointer at base+0x1a2b puts the fault at offset 0x1a2b, the value that
        // the final expectation spells out.
        walkDump.rip = base + 0x1a2b;
        walkDump.registers[4] = walkDump.stackStart;
        std::vector<std::byte> bytes = walkDump.build();
        putExceptionAddress(bytes, walkDump.rip);
        SpanMinidumpSource dump(bytes);
        CrashFacts facts = readCrashFacts(dump);
        ASSERT_TRUE(facts.faultingModule) << c.name;
        // With empty symbol sources, frame 0 has no function, so both signatures take the
        // module+offset form.
        CrashReport report = processCrash(dump, {});
        ASSERT_FALSE(report.frames.empty()) << c.name;
        EXPECT_EQ(report.frames[0].module, c.name);
        EXPECT_EQ(crashSignature(report.frames, 1), arrivalSignature(facts)) << c.name;
        EXPECT_EQ(arrivalSignature(facts), c.name + "+0x1a2b");
    }
}

} // namespace
} // namespace crashreporter
