// Runs the processing jobs kept in the index: each one in a child process of
// its own (the processor program, given the stored dump and the symbol store),
// under limits, so that a dump or a PDB that crashes or stalls the walker costs
// that job only. Several runners, in one process or many, never take the same
// job: claiming is one transaction in the index, with a lease.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/limited_process.h"
#include "receiver/index/crash_index.h"

namespace crashreporter {

class SymbolFetcher;

struct ProcessingSettings {
    std::filesystem::path processorProgram; // run as: <program> --dump FILE --symbols FOLDER
    std::filesystem::path dumpsFolder;
    std::filesystem::path symbolsFolder;
    ProcessLimits limits;
    std::int64_t maxAttempts = 3;
    // Longer than the wall-time limit, so a live child's job is never taken twice.
    std::int64_t leaseMs = 0; // 0: twice the wall-time limit
    // Counted frames joined into the crash's signature (the config's "signatureFrames").
    std::size_t signatureFrames = 1;
    // Asks the symbol servers for the system files a job lacked; none when not configured.
    SymbolFetcher* symbolFetcher = nullptr;
};

// The limits a processing job runs under, and why: a walk reads the stack and
// the modules it names, bounded in the walker (a job peaks at a few MiB);
// 3 GiB of address space holds the processor and the largest binary and PDB it
// maps (maxSymbolBytes is 2 GiB); 30 CPU seconds and 60 s of wall time are far
// beyond a real job's tenth of a second.
ProcessLimits defaultProcessingLimits();

enum class JobOutcome { NoJob, Done, Failed, IndexFailed };

class ProcessingQueue {
public:
    ProcessingQueue(CrashIndex& index, ProcessingSettings settings);

    // Claims one job and runs it to its end.
    JobOutcome runOneJob();
    // Runs jobs until stop(): when the queue is empty it waits for wake() or a
    // few seconds (another receiver may have queued work).
    void serve();
    void wake();
    void stop();

private:
    CrashIndex& index_;
    ProcessingSettings settings_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool woken_ = false;
    std::atomic<bool> stopping_{false};
};

} // namespace crashreporter
