/*
 * Tests the walk of every thread of a crashed process. readCrashedProcess gathers the threads and
 * their names from a minidump source, walkAllThreads walks them with the crashing thread first
 * under frame limits for each thread, and processCrash turns the result into a report. The dumps
 * are real test files or dumps built or patched in memory, and the tests check the thread cap, the
 * frame caps and the report's total room.
 */
#include <gtest/gtest.h>

#include <algorithm>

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
    // Comparing instruction addresses frame by frame shows that walking all threads leaves the
    // crashing thread's own walk unchanged.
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
    // The third argument stays default-constructed, so only the limits differ from the first call.
    std::vector<ThreadWalk> cut = walkAllThreads(process, source, {}, limits);
    ASSERT_EQ(cut.size(), walks.size());
    EXPECT_EQ(cut[0].walk.frames.size(), walks[0].walk.frames.size()); // the crashing thread keeps its own limit
    for (std::size_t i = 1; i < cut.size(); ++i) {
        EXPECT_LE(cut[i].walk.frames.size(), 2u);
        // Only a thread whose uncut walk was longer than 2 frames must end with FrameLimit;
        // shorter walks keep whatever ending they had.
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
    // A thread that the name stream does not cover, such as 3296, has an empty name.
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
    // The crashing thread is placed last, beyond the cap, to check that the cap still keeps it. Of
    // 300 threads, maxDumpThreadsKept are kept and the rest are counted in threadsNotKept.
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

// A copy of a dump whose thread list holds `count` copies of the record of thread
// `copied` (its stack and context), the first keeping its id, the others new ones.
std::vector<std::byte> withThreadCopies(std::vector<std::byte> dump, std::uint32_t copied, std::uint32_t count) {
    // Reads a little-endian 32-bit value by folding from the highest byte down, so the bytes 01 00
    // 00 00 give 1.
    auto u32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(dump[at + i]);
        return value;
    };
    auto put32 = [](std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::byte>(value >> (8 * i));
    };
    // The minidump header holds the stream count at offset 8 and the directory offset at 12. Each
    // directory entry is 12 bytes: type, size and offset.
    const std::uint32_t streams = u32(8), directory = u32(12);
    for (std::uint32_t i = 0; i < streams; ++i) {
        const std::size_t entry = directory + 12 * i;
        if (u32(entry) != 3) continue; // ThreadListStream
        const std::uint32_t list = u32(entry + 8);
        for (std::uint32_t t = 0; t < u32(list); ++t) {
            // Thread records are 48 bytes each and follow the list's 4-byte count.
            const std::size_t record = list + 4 + 48 * t;
            if (u32(record) != copied) continue;
            // The count is widened to size_t before the multiplication; 300 copies make a listing
            // of 4 + 14400 bytes.
            std::vector<std::byte> listing(4 + 48 * std::size_t{count});
            put32(listing, 0, count);
            for (std::uint32_t c = 0; c < count; ++c) {
                std::copy_n(dump.begin() + record, 48, listing.begin() + 4 + 48 * c);
                // Copies after the first get ids from 0x10001 upward, so no two copies share an
                // id, while all of them keep the copied thread's stack and context locations.
                if (c > 0) put32(listing, 4 + 48 * c, 0x10000 + c);
            }
            // The new list is appended at the end of the file and the directory entry is repointed
            // to it. The old list stays in place but nothing refers to it.
            put32(dump, entry + 4, static_cast<std::uint32_t>(listing.size()));
            put32(dump, entry + 8, static_cast<std::uint32_t>(dump.size()));
            dump.insert(dump.end(), listing.begin(), listing.end());
            return dump;
        }
    }
    // An empty result means no thread list holds the copied id.
    return {};
}

TEST(ThreadWalk, ManyDeepThreadsStayWithinTheReportsRoom) {
    FileMinidumpSource file;
    ASSERT_EQ(file.open(testing::testDataPath("minidumps/invalid-parameter.dmp")), ReadStatus::Read);
    std::vector<std::byte> original(file.size());
    ASSERT_TRUE(file.read(0, original));
    // Thread 4944 walks to 60 frames: 300 copies of it are far more than the report takes.
    auto bytes = withThreadCopies(original, 4944, 300);
    ASSERT_FALSE(bytes.empty());
    SpanMinidumpSource source(bytes);
    CrashReport report = processCrash(source, {});
    // The report stops at maxThreads threads however many the dump holds, and the last thread kept
    // tells that other threads' frames were cut for room.
    ASSERT_EQ(report.threads.size(), WalkLimits{}.maxThreads);
    std::size_t frames = 0;
    for (const ReportThread& thread : report.threads) {
        EXPECT_LE(thread.frames.size(), WalkLimits{}.maxFramesPerOtherThread);
        frames += thread.frames.size();
    }
    EXPECT_GT(frames, 1000u);
    EXPECT_EQ(report.threads.back().walkEnding, "the report has no more room for other threads' frames");
    // The JSON form of the report stays under 3 MiB even with 300 deep threads.
    EXPECT_LT(crashReportJson(report).size(), 3u * 1024 * 1024);
}

} // namespace
} // namespace crashreporter
