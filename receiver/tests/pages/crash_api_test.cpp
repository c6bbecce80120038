/*
 * Checks that crashApiJson turns a stored crash, its processing status and an optional processed
 * report into the JSON the crash API serves, by parsing the output back with parseJson and reading
 * fields by name. Most reports are first round-tripped through crashReportJson and
 * parseCrashReportJson, so the tests also cover what survives storage: threads, the exception
 * description, where function names came from, and the gap of left-out frames. Facts from the
 * StoredCrash appear in every state. Frames, registers, stack memory, modules and threads come
 * only from a report.
 */
#include "receiver/pages/crash_api.h"

#include <gtest/gtest.h>

#include "json/json_parser.h"

namespace crashreporter {
namespace {

TEST(CrashApi, StatesFactsAndFramesUnderTheirDocumentedNames) {
    StoredCrash crash;
    crash.sha256 = std::string(64, 'a');
    crash.product = "Reverb";
    crash.version = "1.2";
    crash.osVersion = "10.0.19045";
    crash.hasException = true;
    crash.exceptionCode = 0xC0000005;
    crash.exceptionAddress = 0x7ffb12345678;
    crash.arrivals = 3;
    CrashReport report;
    ReportFrame frame;
    frame.module = "Reverb.dll";
    frame.moduleOffset = 0x1234;
    frame.function = "crash()";
    frame.line = 12;
    frame.trust = "context";
    report.frames = {frame};
    // Only the second field, the debug file, is read back below, under the name debugFile.
    report.missingSymbols = {{"Host.exe", "Host.pdb", "ABCDEF0123456789ABCDEF01234567891", "", "", ""}};
    report.frames[0].sourceUrl = "https://git.example/crash.cpp";
    report.registers = {{"rip", 0x7ffb12345678}};
    report.stackMemory = ReportStackMemory{0x1000, {std::byte{1}, std::byte{2}}};
    // The stored symbol state is "missing", but the last field matches an entry of fetching, so
    // the API should report this module's symbols as "fetching" instead.
    report.modules = {{"C:\\Plugins\\Reverb.dll", "1.2.0", 0x7ffb12340000, 0x10000, "missing", "", "Reverb.dll/5F00AA0010000"}};
    const std::vector<std::string> fetching = {"Reverb.dll/5F00AA0010000"};

    struct Case {
        ProcessingStatus status;
        bool withReport;
        std::string state;
        std::size_t frames;
    };
    // Each case pairs a processing status with the state the API shows: running reads as pending,
    // failed keeps its reason, and only done with a report yields a frame. The crash facts checked
    // afterwards must be the same in all three.
    for (const Case& item : {Case{{"running", "", "", 1}, false, "pending", 0},
                             Case{{"failed", "processor: wall-time limit", "", 3}, false, "failed", 0},
                             Case{{"done", "", "", 1}, true, "done", 1}}) {
        bool ok = false;
        JsonValue json = parseJson(
            crashApiJson(crash, item.status, item.withReport ? std::optional(report) : std::nullopt, fetching), &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(json.get("state").asString(), item.state);
        EXPECT_EQ(json.get("reason").asString(), item.status.reason);
        EXPECT_EQ(json.get("frames").asArray().size(), item.frames);
        EXPECT_EQ(json.get("product").asString(), "Reverb");
        EXPECT_EQ(json.get("arrivals").numberValue(), 3);
        // The code is written as upper-case hex digits after 0x and given its Windows name, while
        // the address stays lower-case hex.
        EXPECT_EQ(json.get("exception").get("code").asString(), "0xC0000005");
        EXPECT_EQ(json.get("exception").get("name").asString(), "EXCEPTION_ACCESS_VIOLATION");
        EXPECT_EQ(json.get("exception").get("address").asString(), "0x7ffb12345678");
        if (item.withReport) {
            const JsonValue& first = json.get("frames").asArray()[0];
            // Every frame field must be present, even ones this frame never set, such as address,
            // file and inlined, so clients need not test for absence.
            for (const char* field : {"module", "moduleOffset", "address", "function", "file", "line", "inlined", "trust"})
                EXPECT_NE(first.get(field).kind(), JsonKind::Null) << field;
            EXPECT_EQ(json.get("missingSymbols").asArray()[0].get("debugFile").asString(), "Host.pdb");
            EXPECT_EQ(json.get("registers").get("rip").asString(), "0x7ffb12345678");
            // Each stack byte becomes two hex digits, so {1, 2} reads "0102".
            EXPECT_EQ(json.get("stackMemory").get("bytes").asString(), "0102");
            EXPECT_EQ(json.get("modules").asArray()[0].get("symbols").asString(), "fetching");
            EXPECT_EQ(first.get("sourceUrl").asString(), "https://git.example/crash.cpp");
        } else {
            // Before processing, the debugger's view is there and empty.
            EXPECT_TRUE(json.get("registers").isObject() && json.get("registers").objectValue().empty());
            // With no report, stack memory is null rather than an empty object.
            EXPECT_EQ(json.get("stackMemory").kind(), JsonKind::Null);
            EXPECT_TRUE(json.get("modules").isArray() && json.get("modules").asArray().empty());
        }
    }
}

TEST(CrashApi, ThreadsDescriptionAndNameSourcesSurviveTheStoredReport) {
    StoredCrash crash;
    crash.sha256 = std::string(64, 'b');
    crash.hasException = true;
    crash.exceptionCode = 0xC0000005;
    CrashReport report;
    ReportFrame exported;
    exported.module = "msvcrt.dll";
    exported.function = "memcpy";
    exported.functionFrom = "exports";
    exported.functionOffset = 8;
    exported.trust = "cfi";
    ReportFrame own;
    own.module = "Reverb.dll";
    own.function = "reverb::load()";
    own.functionFrom = "pdb";
    own.trust = "cfi";
    report.frames = {exported, own};
    report.exceptionDescription = "Access violation reading address 0x10: a null pointer";
    // Thread 7 is the crashing one and stores no frames of its own. Thread 9 carries one frame and
    // the reason its walk stopped.
    report.threads = {{7, "audio", true, {}, ""}, {9, "", false, {own}, "no caller found"}};

    // Stored once: the crashing thread's frames are not repeated in its thread entry.
    const std::string stored = crashReportJson(report);
    // Equal first and last positions mean memcpy is written at most once, and the parse below
    // shows it is there, so the crashing thread's entry did not copy the top-level frames.
    EXPECT_EQ(stored.find("memcpy"), stored.rfind("memcpy"));
    auto parsed = parseCrashReportJson(stored);
    ASSERT_TRUE(parsed);

    bool ok = false;
    JsonValue json = parseJson(crashApiJson(crash, {"done", "", "", 1}, parsed), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(json.get("exception").get("description").asString(), report.exceptionDescription);
    EXPECT_EQ(json.get("reason").asString(), "");
    const JsonValue& first = json.get("frames").asArray()[0];
    EXPECT_EQ(first.get("function").asString(), "memcpy");
    EXPECT_EQ(first.get("functionFrom").asString(), "exports");
    // An offset of 8 comes back as the hex string "0x8".
    EXPECT_EQ(first.get("functionOffset").asString(), "0x8");
    EXPECT_EQ(json.get("frames").asArray()[1].get("functionFrom").asString(), "pdb");
    const auto& threads = json.get("threads").asArray();
    ASSERT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads[0].get("id").numberValue(), 7);
    EXPECT_EQ(threads[0].get("name").asString(), "audio");
    EXPECT_TRUE(threads[0].get("crashed").boolValue());
    EXPECT_EQ(threads[0].get("frames").asArray().size(), 2u); // the top-level frames
    EXPECT_EQ(threads[1].get("id").numberValue(), 9);
    EXPECT_FALSE(threads[1].get("crashed").boolValue());
    EXPECT_EQ(threads[1].get("frames").asArray().size(), 1u);
    EXPECT_EQ(threads[1].get("walkEnding").asString(), "no caller found");

    // Before processing: no threads, no description.
    json = parseJson(crashApiJson(crash, {"pending", "", "", 0}, std::nullopt), &ok);
    EXPECT_TRUE(json.get("threads").asArray().empty());
    EXPECT_EQ(json.get("exception").get("description").asString(), "");
}

// A deep stack's gap survives the stored report, reaches the API, and is
// dropped when it does not lie inside the frames (a damaged or edited report).
TEST(CrashApi, FramesLeftOutBetweenTopAndBottomAreSaid) {
    StoredCrash crash;
    crash.sha256 = std::string(64, 'e');
    CrashReport report;
    ReportFrame frame;
    frame.module = "Reverb.dll";
    frame.trust = "cfi";
    // 1088 identical frames with the gap declared after frame 1024, which lies inside them, so
    // storage keeps both numbers.
    report.frames = std::vector<ReportFrame>(1024 + 64, frame);
    report.framesLeftOut = 2339;
    report.framesLeftOutAfter = 1024;
    auto parsed = parseCrashReportJson(crashReportJson(report));
    ASSERT_TRUE(parsed);
    bool ok = false;
    JsonValue json = parseJson(crashApiJson(crash, {"done", "", "", 1}, parsed), &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(json.get("framesLeftOut").numberValue(), 2339);
    EXPECT_EQ(json.get("framesLeftOutAfter").numberValue(), 1024);
    EXPECT_EQ(json.get("frames").asArray().size(), 1088u);

    report.framesLeftOutAfter = 1088; // past the last frame
    // A gap after 1088 equals the frame count, so parsing drops it and framesLeftOut reads 0.
    EXPECT_EQ(parseCrashReportJson(crashReportJson(report))->framesLeftOut, 0u);
    json = parseJson(crashApiJson(crash, {"pending", "", "", 0}, std::nullopt), &ok);
    // Even without a report the API still states framesLeftOut, as 0.
    EXPECT_EQ(json.get("framesLeftOut").numberValue(), 0);
}

} // namespace
} // namespace crashreporter
