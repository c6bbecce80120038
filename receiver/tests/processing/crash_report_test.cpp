#include "receiver/processing/crash_report.h"

#include <gtest/gtest.h>

#include "json/json_parser.h"

namespace crashreporter {
namespace {

CrashReport sampleReport() {
    CrashReport report;
    ReportFrame top;
    top.module = "Reverb.dll";
    top.moduleOffset = 0x1a2b;
    top.address = 0xffff'ffff'ffff'fff0; // past what a double holds exactly
    top.function = "reverb::Tail::process(float*, int)";
    top.file = "C:\\src\\reverb\\tail.cpp";
    top.line = 42;
    top.inlined = {{"reverb::clamp<float>", "C:\\src\\reverb\\math.h", 7}};
    top.trust = "context";
    ReportFrame caller;
    caller.module = "host \"quoted\".exe";
    caller.moduleOffset = 0x10;
    caller.address = 0x140001010;
    caller.trust = "scan";
    report.frames = {top, caller};
    report.missingSymbols = {{"host.exe", "host.pdb", "0123456789ABCDEF0123456789ABCDEF1", "host.exe", "5F00AA001c000", ""},
                             {"plugin.dll", "plugin.pdb", "00112233445566778899AABBCCDDEEFF1", "", "",
                              "killed by signal 11"}};
    report.systemSymbols = {{"msvcrt.dll", "", "", "msvcrt.dll", "63F14E2B337000", ""}};
    report.walkEnding = "the stack pointer left the thread's stack";
    return report;
}

TEST(CrashReport, JsonKeepsEveryFieldAndAddressesExactly) {
    CrashReport report = sampleReport();
    std::string text = crashReportJson(report);
    bool ok = false;
    JsonValue parsed = parseJson(text, &ok);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(parsed.get("frames").asArray()[0].get("address").asString(), "0xfffffffffffffff0");
    EXPECT_EQ(parsed.get("frames").asArray()[0].get("moduleOffset").asString(), "0x1a2b");

    auto back = parseCrashReportJson(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->frames.size(), 2u);
    EXPECT_EQ(back->frames[0].address, report.frames[0].address);
    EXPECT_EQ(back->frames[0].function, report.frames[0].function);
    EXPECT_EQ(back->frames[0].file, report.frames[0].file);
    EXPECT_EQ(back->frames[0].line, 42u);
    ASSERT_EQ(back->frames[0].inlined.size(), 1u);
    EXPECT_EQ(back->frames[0].inlined[0].line, 7u);
    EXPECT_EQ(back->frames[1].module, "host \"quoted\".exe");
    EXPECT_EQ(back->frames[1].trust, "scan");
    ASSERT_EQ(back->missingSymbols.size(), 2u);
    EXPECT_EQ(back->missingSymbols[0].debugId, "0123456789ABCDEF0123456789ABCDEF1");
    ASSERT_EQ(back->systemSymbols.size(), 1u);
    EXPECT_EQ(back->systemSymbols[0].codeId, "63F14E2B337000");
    EXPECT_EQ(back->systemSymbols[0].module, "msvcrt.dll");
    EXPECT_EQ(back->missingSymbols[0].unreadable, "");
    EXPECT_EQ(back->missingSymbols[1].unreadable, "killed by signal 11");
    EXPECT_EQ(parsed.get("missingSymbols").asArray()[1].get("unreadable").asString(), "killed by signal 11");
    EXPECT_EQ(back->walkEnding, report.walkEnding);
}

TEST(CrashReport, TextThatIsNotAReportIsRefused) {
    for (const char* text : {"", "[]", "{\"frames\":3}", "{\"frames\":[", "null"}) {
        EXPECT_FALSE(parseCrashReportJson(text)) << text;
    }
    EXPECT_EQ(symbolFileKey("plugin.pdb", "AB12"), "plugin.pdb/AB12");
}

} // namespace
} // namespace crashreporter

namespace crashreporter {
namespace {

// The capture library's stream, as its writer composes it, and what a reader
// that meets a damaged or foreign one keeps.
TEST(CapturedBy, StreamTextAndReportJson) {
    struct Case {
        std::string_view text;
        std::optional<CapturedBy> expected;
    };
    const std::string longName(400, 'x');
    const Case cases[] = {
        {"library=crashreporter-capture\nversion=1.0.0\nmodule=Reverb.dll\n",
         CapturedBy{"crashreporter-capture", "1.0.0", "Reverb.dll"}},
        {"module=Reverb.dll\nlibrary=crashreporter-capture", CapturedBy{"crashreporter-capture", "", "Reverb.dll"}},
        {"version=1.0.0\nmodule=Reverb.dll\n", std::nullopt}, // no library: not ours
        {"", std::nullopt},
        {"garbage without equals\nlibrary=x\xff\n", CapturedBy{"x\xEF\xBF\xBD", "", ""}},
    };
    for (const Case& item : cases) {
        auto parsed = parseCapturedBy(item.text);
        ASSERT_EQ(parsed.has_value(), item.expected.has_value()) << item.text;
        if (!parsed) continue;
        EXPECT_EQ(std::tie(parsed->library, parsed->version, parsed->module),
                  std::tie(item.expected->library, item.expected->version, item.expected->module));
        CrashReport report;
        report.capturedBy = parsed;
        auto back = parseCrashReportJson(crashReportJson(report));
        ASSERT_TRUE(back && back->capturedBy);
        EXPECT_EQ(back->capturedBy->module, parsed->module);
    }
    auto capped = parseCapturedBy("library=" + longName);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->library.size(), maxCapturedByValueBytes);
    // A report without the stream says null, and reads back without it.
    auto plain = parseCrashReportJson(crashReportJson(CrashReport{}));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->capturedBy);
}

} // namespace
} // namespace crashreporter
