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
    report.missingSymbols = {{"Host.exe", "Host.pdb", "ABCDEF0123456789ABCDEF01234567891", "", "", ""}};

    struct Case {
        ProcessingStatus status;
        bool withReport;
        std::string state;
        std::size_t frames;
    };
    for (const Case& item : {Case{{"running", "", "", 1}, false, "pending", 0},
                             Case{{"failed", "processor: wall-time limit", "", 3}, false, "failed", 0},
                             Case{{"done", "", "", 1}, true, "done", 1}}) {
        bool ok = false;
        JsonValue json = parseJson(
            crashApiJson(crash, item.status, item.withReport ? std::optional(report) : std::nullopt), &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(json.get("state").asString(), item.state);
        EXPECT_EQ(json.get("reason").asString(), item.status.reason);
        EXPECT_EQ(json.get("frames").asArray().size(), item.frames);
        EXPECT_EQ(json.get("product").asString(), "Reverb");
        EXPECT_EQ(json.get("arrivals").numberValue(), 3);
        EXPECT_EQ(json.get("exception").get("code").asString(), "0xC0000005");
        EXPECT_EQ(json.get("exception").get("name").asString(), "EXCEPTION_ACCESS_VIOLATION");
        EXPECT_EQ(json.get("exception").get("address").asString(), "0x7ffb12345678");
        if (item.withReport) {
            const JsonValue& first = json.get("frames").asArray()[0];
            for (const char* field : {"module", "moduleOffset", "address", "function", "file", "line", "inlined", "trust"})
                EXPECT_NE(first.get(field).kind(), JsonKind::Null) << field;
            EXPECT_EQ(json.get("missingSymbols").asArray()[0].get("debugFile").asString(), "Host.pdb");
        }
    }
}

} // namespace
} // namespace crashreporter
