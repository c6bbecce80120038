// Runs the processing jobs kept in the index: each one in a child process of
// its own (the processor program, given the stored dump and the symbol store),
// under limits, so that a dump or a PDB that crashes or stalls the walker costs
// that job only. Several runners, in one process or many, never take the same
// job: claiming is one transaction in the index, with a lease.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/limited_process.h"
#include "receiver/index/crash_index.h"
#include "receiver/queue/processing_limits.h"
#include "receiver/queue/symbol_reading.h"

namespace crashreporter {

class SymbolFetcher;

struct ProcessingSettings {
    std::filesystem::path processorProgram; // run as: <program> --dump FILE --symbols FOLDER ...
    std::filesystem::path dumpsFolder;
    std::filesystem::path symbolsFolder;
    // Where each run's list of unusable PDBs and its progress file are kept
    // while it runs; empty: the system's temporary folder.
    std::filesystem::path workFolder;
    ProcessLimits limits; // each run of the processor (the walk and everything else)
    // CPU time each run may spend inside the PDB reader (symbol_reading.h).
    std::chrono::milliseconds symbolReadingCpu = defaultSymbolReadingCpu;
    std::int64_t maxAttempts = 3;
    // A failed try is tried again no sooner than this, doubled for each try after.
    std::int64_t retryDelayMs = 30'000;
    // Longer than the two runs a job may take, so a live child's job is never taken twice.
    std::int64_t leaseMs = 0; // 0: four times the wall-time limit, and a second
    // Counted frames joined into the crash's signature (the config's "signatureFrames").
    std::size_t signatureFrames = 1;
    // Asks the symbol servers for the system files a job lacked; none when not configured.
    SymbolFetcher* symbolFetcher = nullptr;
};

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
