#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/limited_process.h"

namespace crashreporter {
namespace {

ProcessResult runShell(const std::string& script, ProcessLimits limits) {
    return runLimitedProcess({"/bin/sh", "-c", script}, limits);
}

// Each way a child can end, with the limit that ends it.
TEST(LimitedProcess, EndsEachWayWithinItsLimits) {
    ProcessLimits quick;
    quick.wallTime = std::chrono::milliseconds(1500);
    quick.cpuSeconds = 1;
    quick.maxOutputBytes = 1 << 16;

    struct Case {
        const char* script;
        ProcessEnding ending;
        int exitCode;
        int signalNumber;
        int wallMilliseconds = 1500;
    };
    const std::vector<Case> cases = {
        {"printf 'frames'; exit 0", ProcessEnding::Exited, 0, 0},
        {"echo reason >&2; exit 3", ProcessEnding::Exited, 3, 0},
        {"kill -SEGV $$", ProcessEnding::Signalled, -1, SIGSEGV},
        {"exec sleep 30", ProcessEnding::TimedOut, -1, 0},
        {"sleep 30 & wait", ProcessEnding::TimedOut, -1, 0},         // a grandchild holding the pipe
        // CPU seconds, long before the wall time even on a busy machine.
        {"while :; do :; done", ProcessEnding::Signalled, -1, SIGXCPU, 60'000},
        {"exec yes", ProcessEnding::OutputTooLarge, -1, 0},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.script);
        ProcessLimits limits = quick;
        limits.wallTime = std::chrono::milliseconds(item.wallMilliseconds);
        ProcessResult result = runShell(item.script, limits);
        EXPECT_EQ(result.ending, item.ending) << result.failureReason();
        if (item.exitCode >= 0) {
            EXPECT_EQ(result.exitCode, item.exitCode);
        }
        if (item.signalNumber != 0) {
            EXPECT_EQ(result.signalNumber, item.signalNumber);
        }
        EXPECT_LE(result.output.size(), quick.maxOutputBytes);
    }
}

TEST(LimitedProcess, KeepsOutputAndErrorText) {
    ProcessResult result = runShell("printf 'a\\0b'; printf 'why' >&2", {});
    ASSERT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, std::string("a\0b", 3));
    EXPECT_EQ(result.errorText, "why");
}

TEST(LimitedProcess, AddressSpaceLimitStopsALargeAllocation) {
    ProcessLimits small;
    small.addressSpaceBytes = 256ull << 20;
    // python3 asks for 1 GiB; under the limit the allocation fails inside the child.
    ProcessResult result =
        runLimitedProcess({"/usr/bin/python3", "-c", "b = bytearray(1 << 30); print('allocated')"}, small);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.output.find("allocated"), std::string::npos);
}

TEST(LimitedProcess, MissingProgramIsAStartFailure) {
    ProcessResult result = runLimitedProcess({"/nonexistent/program"}, {});
    EXPECT_EQ(result.ending, ProcessEnding::StartFailed);
}

} // namespace
} // namespace crashreporter
