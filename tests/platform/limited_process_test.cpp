#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

// A runner killed with SIGKILL (no handler of its own runs) takes its child
// with it, instead of leaving it to init until the child's own limits end it.
TEST(LimitedProcess, ChildDiesWithItsKilledRunner) {
    auto pidFile = std::filesystem::temp_directory_path() / ("limited-child-" + std::to_string(::getpid()));
    std::filesystem::remove(pidFile);
    pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        ProcessLimits limits;
        limits.wallTime = std::chrono::seconds(60);
        runShell("echo $$ > '" + pidFile.string() + ".part' && mv '" + pidFile.string() + ".part' '" +
                     pidFile.string() + "' && exec sleep 60",
                 limits);
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t child = 0;
    while (child == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(pidFile);
        if (!(file >> child)) {
            child = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::filesystem::remove(pidFile);
    ::kill(runner, SIGKILL);
    int status = 0;
    ::waitpid(runner, &status, 0);
    ASSERT_GT(child, 0) << "the child never started";
    // Gone, or a zombie waiting for init to reap it: either way it runs no more.
    auto running = [&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string pid, name, state;
        return static_cast<bool>(stat >> pid >> name >> state) && state != "Z" && state != "X";
    };
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running()) << "the child " << child << " outlived its runner";
    if (running()) ::kill(child, SIGKILL);
}

} // namespace
} // namespace crashreporter
