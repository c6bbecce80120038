// The processing queue with the real processor program: jobs from a real index,
// dumps in the store's layout, each job run in a limited child process. Hostile
// dumps end within their limits with a reason, failures are counted in tries,
// and the queue goes on with the next job.
#include "receiver/queue/processing_queue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "receiver/processing/crash_report.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/store/sha256.h"
#include "receiver/tests/processing/pe_builder.h"
#include "receiver/tests/processing/walk_fixture.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

using testing::BuiltModule;
using testing::BuiltUnwindInfo;
using testing::MinidumpBuilder;
using testing::PeBuilder;
using testing::unwindSlot;
using testing::WalkDump;

constexpr std::uint64_t pluginBase = 0x180000000;
constexpr std::uint64_t stackStart = 0x10000;
// Right after the `call rel32` placed at 0x1800 of the plug-in's image.
constexpr std::uint64_t callSite = pluginBase + 0x1805;
constexpr std::uint64_t maxJobMemoryBytes = 64ull << 20;

// In the sanitizing build the processor is sanitized too: AddressSanitizer
// reserves terabytes of address space for its shadow, which no address-space
// limit allows, and its shadow pages are not the job's own memory.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool processorIsSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool processorIsSanitized = true;
#else
constexpr bool processorIsSanitized = false;
#endif
#else
constexpr bool processorIsSanitized = false;
#endif

std::vector<std::byte> bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes) {
    testing::writeFile(path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The plug-in's binary: a function with a machine frame under 0x28 bytes, one
// that allocates 1 MiB (past any stack here), and a call site for the scan.
std::vector<std::byte> pluginImage() {
    PeBuilder pe;
    pe.putCode(0x900, {0xCC});
    BuiltUnwindInfo machineFrame;
    machineFrame.slots = {unwindSlot(0, 2, 4), unwindSlot(0, 10, 0)};
    pe.addFunction(0x1600, 0x1640, pe.addUnwindInfo(machineFrame));
    BuiltUnwindInfo huge;
    huge.slots = {unwindSlot(0, 1, 1), testing::operandSlot(0), testing::operandSlot(0x10)};
    pe.addFunction(0x1680, 0x16C0, pe.addUnwindInfo(huge));
    pe.putCode(0x800, {0xE8, 0, 0, 0, 0});
    return pe.build();
}

WalkDump pluginDump(std::uint32_t rip, std::map<std::uint64_t, std::uint64_t> words) {
    WalkDump dump;
    dump.modules = {BuiltModule{pluginBase, 0xC000, u"C:\\Plugins\\Reverb.dll"}};
    dump.stackStart = stackStart;
    dump.rip = pluginBase + rip;
    dump.registers[4] = stackStart;
    dump.stackWords = std::move(words);
    return dump;
}

// A process of 100,000 modules, crashed in the first, with a return address into the last.
std::vector<std::byte> hundredThousandModules() {
    WalkDump dump;
    for (std::uint64_t i = 0; i < 100'000; ++i)
        dump.modules.push_back(BuiltModule{0x10000000 + i * 0x10000, 0x10000, u"C:\\Plugins\\M.dll"});
    dump.stackStart = stackStart;
    dump.rip = 0x10000100;
    dump.registers[4] = stackStart;
    dump.word(stackStart + 8, 0x10000000 + 99'999ull * 0x10000 + 0x20);
    return dump.build();
}

std::vector<std::byte> hundredThousandThreads() {
    MinidumpBuilder builder;
    builder.threads.resize(100'000);
    for (std::size_t i = 0; i < builder.threads.size(); ++i) builder.threads[i].id = static_cast<std::uint32_t>(i + 2);
    builder.exceptionThreadId = 100'001; // the last thread
    return builder.build();
}

StoredCrash crashFor(const std::string& sha256, std::int64_t receivedMs) {
    StoredCrash crash;
    crash.sha256 = sha256;
    crash.product = "Reverb";
    crash.platform = "Windows";
    crash.version = "1.0";
    crash.dumpName = "Host.exe.1234.dmp";
    crash.firstReceivedMs = crash.lastReceivedMs = receivedMs;
    return crash;
}

class ProcessingQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = testing::scratchFolder("processing_queue");
        std::string error;
        IndexLocation location;
        location.sqliteFile = folder_ / "index.sqlite3";
        index_ = openCrashIndex(location, error);
        ASSERT_TRUE(index_) << error;
        settings_.processorProgram = CRASHREPORTER_PROCESSOR;
        settings_.dumpsFolder = folder_ / "storage" / "dumps";
        settings_.symbolsFolder = folder_ / "storage" / "symbols";
        settings_.limits = defaultProcessingLimits();
        if (processorIsSanitized) settings_.limits.addressSpaceBytes = RLIM_INFINITY;
        std::filesystem::create_directories(settings_.dumpsFolder);
        std::filesystem::create_directories(settings_.symbolsFolder);
    }

    // Stores the dump as the upload does and records its arrival; the jobs are
    // claimed in the order of `receivedMs`.
    std::string queueDump(const std::vector<std::byte>& bytes, std::int64_t receivedMs) {
        std::string sha256 = sha256Hex(bytes);
        writeBytes(settings_.dumpsFolder / (sha256 + ".dmp"), bytes);
        EXPECT_TRUE(index_->recordArrival(crashFor(sha256, receivedMs)));
        return sha256;
    }

    std::filesystem::path folder_;
    std::unique_ptr<CrashIndex> index_;
    ProcessingSettings settings_;
};

TEST_F(ProcessingQueueTest, RealDumpIsProcessedWithItsFrames) {
    std::string sha256 = queueDump(bytesOf(testing::testDataPath("minidumps/windows.dmp")), 1000);
    ProcessingQueue queue(*index_, settings_);
    ASSERT_EQ(queue.runOneJob(), JobOutcome::Done);
    EXPECT_EQ(queue.runOneJob(), JobOutcome::NoJob);

    auto status = index_->processingStatus(sha256);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "done");
    EXPECT_EQ(status->attempts, 1);
    EXPECT_EQ(status->reason, "");
    auto report = parseCrashReportJson(status->processed);
    ASSERT_TRUE(report);
    ASSERT_GE(report->frames.size(), 2u) << report->walkEnding;
    EXPECT_EQ(report->frames[0].module, "electron.exe");
    EXPECT_EQ(report->frames[0].moduleOffset, 0xe8da4u);
    EXPECT_EQ(report->frames[0].trust, "context");
    EXPECT_EQ(report->frames[1].trust, "scan");
    // The host's binary and PDB are not in the store: they are what to upload.
    bool hostMissing = false;
    for (const MissingSymbolFile& missing : report->missingSymbols) hostMissing |= missing.module == "electron.exe";
    EXPECT_TRUE(hostMissing);
}

// The signature joins the configured number of counted frames and replaces
// the one given at arrival, moving the crash to that group.
TEST_F(ProcessingQueueTest, TheSignatureOfTheFramesMovesTheCrashToItsGroup) {
    auto bytes = bytesOf(testing::testDataPath("minidumps/windows.dmp"));
    std::string sha256 = sha256Hex(bytes);
    writeBytes(settings_.dumpsFolder / (sha256 + ".dmp"), bytes);
    StoredCrash crash = crashFor(sha256, 1000);
    crash.signature = "electron.exe+0xe8da4";
    ASSERT_TRUE(index_->recordArrival(crash));
    auto before = index_->find(sha256);
    ASSERT_TRUE(before && *before) << before.error;
    settings_.signatureFrames = 2;
    ProcessingQueue queue(*index_, settings_);
    ASSERT_EQ(queue.runOneJob(), JobOutcome::Done);

    auto report = parseCrashReportJson(index_->processingStatus(sha256)->processed);
    ASSERT_TRUE(report);
    std::string expected = crashSignature(report->frames, 2);
    EXPECT_NE(expected.find(" | "), std::string::npos) << expected;
    auto after = index_->find(sha256);
    ASSERT_TRUE(after && *after) << after.error;
    EXPECT_EQ((*after)->signature, expected);
    EXPECT_NE((*after)->groupId, (*before)->groupId);
}

// Each hostile dump costs its own job only: it ends with a reason and the next
// job (the real dump queued last) is processed as if nothing had happened.
TEST_F(ProcessingQueueTest, HostileDumpsEndWithAReasonAndTheQueueGoesOn) {
    // The plug-in's binary in the store, so that its unwind data is used (and refused).
    const auto image = pluginImage();
    writeBytes(settings_.symbolsFolder / "Reverb.dll" / "00000000c000" / "Reverb.dll", image);
    auto truncated = bytesOf(testing::testDataPath("minidumps/windows.dmp"));
    truncated.resize(truncated.size() / 3);
    std::vector<std::byte> notADump(4096, std::byte{'M'});

    struct Case {
        const char* what;
        std::vector<std::byte> dump;
        std::size_t minimumFrames;
        const char* secondFrameTrust; // nullptr: no second frame expected
        const char* walkEnding; // empty: the walk reached the end of the stack
    };
    const std::vector<Case> cases = {
        {"saved stack pointer that loops back",
         pluginDump(0x1610, {{stackStart + 0x28, callSite}, {stackStart + 0x40, stackStart}}).build(), 2, "scan", ""},
        {"stack pointer that leaves the stack", pluginDump(0x1690, {{stackStart + 0x10, callSite}}).build(), 2, "scan", ""},
        {"100,000 threads, the crashing one last and without context", hundredThousandThreads(), 0, nullptr,
         "the crashing thread's context is not in the file"},
        {"100,000 modules", hundredThousandModules(), 1, nullptr,
         "no caller found by unwind data or by scanning the stack"},
        {"truncated dump", truncated, 1, nullptr, "the crashing thread's stack is not in the file"},
        {"not a minidump", notADump, 0, nullptr, "not a minidump"},
    };
    std::vector<std::string> jobs;
    for (std::size_t i = 0; i < cases.size(); ++i) jobs.push_back(queueDump(cases[i].dump, 1000 + i));
    std::string realDump = queueDump(bytesOf(testing::testDataPath("minidumps/windows.dmp")), 9000);

    ProcessingQueue queue(*index_, settings_);
    for (std::size_t i = 0; i <= cases.size(); ++i) EXPECT_EQ(queue.runOneJob(), JobOutcome::Done) << i;
    EXPECT_EQ(queue.runOneJob(), JobOutcome::NoJob);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        auto status = index_->processingStatus(jobs[i]);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, "done");
        EXPECT_EQ(status->attempts, 1);
        auto report = parseCrashReportJson(status->processed);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->walkEnding, cases[i].walkEnding);
        EXPECT_GE(report->frames.size(), cases[i].minimumFrames);
        EXPECT_LE(report->frames.size(), 1024u);
        if (cases[i].secondFrameTrust) {
            ASSERT_GE(report->frames.size(), 2u);
            EXPECT_EQ(report->frames[1].trust, cases[i].secondFrameTrust);
            EXPECT_EQ(report->frames[1].address, callSite);
        }
    }
    auto status = index_->processingStatus(realDump);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "done");
}

// A dump that is gone when its job runs: the processor exits 1, the job is
// pending again after each try, and failed with the reason after the last.
TEST_F(ProcessingQueueTest, FailedTriesAreCountedUntilTheJobFails) {
    settings_.maxAttempts = 3;
    settings_.retryDelayMs = 0; // the tries one after the other (the delay has its own test)
    std::string gone = queueDump(bytesOf(testing::testDataPath("minidumps/windows.dmp")), 1000);
    std::filesystem::remove(settings_.dumpsFolder / (gone + ".dmp"));
    ProcessingQueue queue(*index_, settings_);
    const std::string reason = "processor: exited with status 1: cannot read the dump";
    for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(queue.runOneJob(), JobOutcome::Failed);
        auto status = index_->processingStatus(gone);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, attempt < 3 ? "pending" : "failed");
        EXPECT_EQ(status->attempts, attempt);
        EXPECT_EQ(status->reason, reason);
    }
    EXPECT_EQ(queue.runOneJob(), JobOutcome::NoJob);

    // The queue goes on with the next job.
    std::string next = queueDump(bytesOf(testing::testDataPath("minidumps/write_av_non_canonical.dmp")), 2000);
    EXPECT_EQ(queue.runOneJob(), JobOutcome::Done);
    EXPECT_EQ(index_->processingStatus(next)->state, "done");
}

// A failed try waits its delay behind the jobs not yet tried: a dump that
// fails again and again never holds back the crashes that arrive after it.
TEST_F(ProcessingQueueTest, AFailedTryWaitsBehindFreshJobs) {
    settings_.retryDelayMs = 3'600'000; // far past this test
    std::string gone = queueDump(bytesOf(testing::testDataPath("minidumps/windows.dmp")), 1000);
    std::filesystem::remove(settings_.dumpsFolder / (gone + ".dmp"));
    ProcessingQueue queue(*index_, settings_);
    ASSERT_EQ(queue.runOneJob(), JobOutcome::Failed);
    std::string fresh = queueDump(bytesOf(testing::testDataPath("minidumps/write_av_non_canonical.dmp")), 2000);
    EXPECT_EQ(queue.runOneJob(), JobOutcome::Done);
    EXPECT_EQ(index_->processingStatus(fresh)->state, "done");
    // The failed job waits for its delay, with nothing else queued.
    EXPECT_EQ(queue.runOneJob(), JobOutcome::NoJob);
    auto status = index_->processingStatus(gone);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "pending");
    EXPECT_EQ(status->attempts, 1);
}

// A processor that cannot live within its limits (here an address space too
// small to load it) fails its job with the reason, the same way a crash does.
TEST_F(ProcessingQueueTest, ProcessorKilledByItsLimitsFailsTheJob) {
    settings_.maxAttempts = 1;
    settings_.limits.addressSpaceBytes = 4u << 20;
    std::string sha256 = queueDump(bytesOf(testing::testDataPath("minidumps/windows.dmp")), 1000);
    ProcessingQueue queue(*index_, settings_);
    ASSERT_EQ(queue.runOneJob(), JobOutcome::Failed);
    auto status = index_->processingStatus(sha256);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, "failed");
    EXPECT_EQ(status->reason.rfind("processor: ", 0), 0u) << status->reason;
    EXPECT_EQ(queue.runOneJob(), JobOutcome::NoJob);
}

// Peak resident memory of one job, for the public dumps and 100,000 threads or
// modules, run with the queue's limits. GNU time reports it: the ru_maxrss of a
// child of this test would count this process's own pages, copied at the fork.
TEST_F(ProcessingQueueTest, EachJobStaysUnder64MiB) {
    const std::filesystem::path gnuTime = "/usr/bin/time";
    if (!std::filesystem::exists(gnuTime)) GTEST_SKIP() << "GNU time is not installed";
    if (processorIsSanitized) GTEST_SKIP() << "a sanitized processor's memory is mostly its sanitizer's";
    std::vector<std::pair<std::string, std::vector<std::byte>>> dumps;
    for (const char* name : {"windows.dmp", "write_av_non_canonical.dmp", "sentry-desktop-crash-reporter_minidump.dmp",
                             "tiny-exe-fastfail.dmp", "invalid-parameter.dmp", "linux-mini.dmp", "minidump2.dmp"})
        dumps.emplace_back(name, bytesOf(testing::testDataPath(std::string("minidumps/") + name)));
    dumps.emplace_back("100,000 modules", hundredThousandModules());
    dumps.emplace_back("100,000 threads", hundredThousandThreads());
    for (const auto& [name, bytes] : dumps) {
        SCOPED_TRACE(name);
        const std::filesystem::path dump = folder_ / "job.dmp";
        const std::filesystem::path usage = folder_ / "usage.txt";
        writeBytes(dump, bytes);
        ProcessResult result = runLimitedProcess({gnuTime.string(), "-f", "%M", "-o", usage.string(),
                                                  settings_.processorProgram.string(), "--dump", dump.string(),
                                                  "--symbols", settings_.symbolsFolder.string()},
                                                 settings_.limits);
        ASSERT_TRUE(result.succeeded()) << result.failureReason() << ": " << result.errorText;
        ASSERT_TRUE(parseCrashReportJson(result.output));
        std::ifstream in(usage);
        std::uint64_t peakKib = 0;
        ASSERT_TRUE(in >> peakKib);
        EXPECT_GT(peakKib, 0u);
        EXPECT_LT(peakKib * 1024, maxJobMemoryBytes);
        std::printf("%-44s %6llu KiB resident at most\n", name.c_str(), static_cast<unsigned long long>(peakKib));
    }
}

} // namespace
} // namespace crashreporter
