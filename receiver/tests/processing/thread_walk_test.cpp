#include <gtest/gtest.h>

#include "dumps/minidump_source.h"
#include "receiver/processing/crash_processor.h"
#include "receiver/processing/stack_walker.h"
#include "tests/support/minidump_builder.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

TEST(ThreadWalk, EveryThreadOfARealDumpIsWalkedTheCrashingOneFirst) {
    FileMinidumpSource source;
    ASSERT_EQ(source.open(testing::testDataPath("minidumps/invalid-parameter.dmp")), ReadStatus::Read);
    CrashedProcess process = readCrashedProcess(source);
    ASSERT_TRUE(process.crashingThread);
    std::vector<ThreadWalk> walks = walkAllThreads(process, source);
    ASSERT_EQ(walks.size(), process.threads.size());
    EXPECT_TRUE(walks[0].crashed);
    EXPECT_EQ(walks[0].threadId, process.crashingThread->threadId);
    // The crashing thread's walk is the one walkCrashingThread gives.
    StackWalk alone = walkCrashingThread(process, source);
    ASSERT_EQ(walks[0].walk.frames.size(), alone.frames.size());
    for (std::size_t i = 0; i < alone.frames.size(); ++i)
        EXPECT_EQ(walks[0].walk.frames[i].instructionAddress, alone.frames[i].instructionAddress);
    std::size_t walkedOthers = 0;
    for (std::size_t i = 1; i < walks.size(); ++i) {
        EXPECT_FALSE(walks[i].crashed);
        EXPECT_NE(walks[i].threadId, walks[0].threadId);
        EXPECT_LE(walks[i].walk.frames.size(), WalkLimits{}.maxFramesPerOtherThread);
        if (walks[i].walk.frames.size() > 1) ++walkedOthers;
    }
    EXPECT_GE(walkedOthers, 3u); // the other threads' stacks are in the dump: they have callers

    // Each other thread stops at its own frame limit.
    WalkLimits limits;
    limits.maxFramesPerOtherThread = 2;
    std::vector<ThreadWalk> cut = walkAllThreads(process, source, {}, limits);
    ASSERT_EQ(cut.size(), walks.size());
    EXPECT_EQ(cut[0].walk.frames.size(), walks[0].walk.frames.size()); // the crashing thread keeps its own limit
    for (std::size_t i = 1; i < cut.size(); ++i) {
        EXPECT_LE(cut[i].walk.frames.size(), 2u);
        if (walks[i].walk.frames.size() > 2) {
            EXPECT_EQ(cut[i].walk.end, WalkEnd::FrameLimit);
        }
    }
}

TEST(ThreadWalk, NamesComeFromTheThreadNameStream) {
    FileMinidumpSource source;
    ASSERT_EQ(source.open(testing::testDataPath("minidumps/thread_name_list.dmp")), ReadStatus::Read);
    CrashedProcess process = readCrashedProcess(source);
    std::map<std::uint32_t, std::string> names;
    for (const DumpThread& thread : process.threads) names[thread.id] = thread.name;
    EXPECT_EQ(names[10976], "overflow thread");
    EXPECT_EQ(names[6564], "main thread");
    EXPECT_EQ(names[8820], "sleep thread");
    EXPECT_EQ(names[3296], "");
    CrashReport report = processCrash(source, {});
    ASSERT_FALSE(report.threads.empty());
    EXPECT_TRUE(report.threads[0].crashed);
    EXPECT_EQ(report.threads[0].name, "overflow thread");
    EXPECT_EQ(report.threads.size(), process.threads.size());
}

TEST(ThreadWalk, AtMost256ThreadsAreKeptTheCrashingOneAlways) {
    testing::MinidumpBuilder builder;
    builder.threads.resize(300);
    for (std::size_t i = 0; i < builder.threads.size(); ++i) builder.threads[i].id = static_cast<std::uint32_t>(i + 1);
    builder.exceptionThreadId = 300; // the last in the list
    auto bytes = builder.build();
    SpanMinidumpSource source(bytes);
    CrashedProcess process = readCrashedProcess(source);
    ASSERT_EQ(process.threads.size(), maxDumpThreadsKept);
    EXPECT_EQ(process.threadsNotKept, 300u - maxDumpThreadsKept);
    EXPECT_EQ(process.threads.back().id, 300u);
    std::vector<ThreadWalk> walks = walkAllThreads(process, source);
    EXPECT_EQ(walks.size(), maxDumpThreadsKept);
    EXPECT_TRUE(walks[0].crashed);
    EXPECT_EQ(walks[0].threadId, 300u);
}

} // namespace
} // namespace crashreporter
