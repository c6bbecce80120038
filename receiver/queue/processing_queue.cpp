#include "receiver/queue/processing_queue.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "receiver/processing/crash_report.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/processing/search_terms.h"
#include "receiver/queue/symbol_fetcher.h"
#include "receiver/store/symbol_store.h"

// clang says whether AddressSanitizer is on through __has_feature, gcc through __SANITIZE_ADDRESS__.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CRASHREPORTER_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef CRASHREPORTER_ADDRESS_SANITIZER
#define CRASHREPORTER_ADDRESS_SANITIZER 0
#endif

namespace crashreporter {
namespace {

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first line of the processor's error text, cut short: a reason for the page.
std::string shortReason(const ProcessResult& result) {
    std::string reason = "processor: " + result.failureReason();
    std::string detail = result.errorText.substr(0, result.errorText.find('\n')).substr(0, 200);
    if (!detail.empty()) reason += ": " + detail;
    for (char& c : reason) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return reason;
}

// Writes a job's answer, again every second while the write fails (a database
// restarting) and the job's lease lasts: until the lease ends no one else runs
// the job, so an answer kept is a job not run twice.
template <typename Write>
bool writeWhileLeased(std::int64_t leaseEndsMs, const std::atomic<bool>& stopping, Write write) {
    while (true) {
        if (write()) return true;
        if (stopping || nowUnixMs() + 1000 >= leaseEndsMs) return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

} // namespace

ProcessLimits defaultProcessingLimits() {
    ProcessLimits limits;
    limits.addressSpaceBytes = 3ull << 30;
#if defined(__SANITIZE_ADDRESS__) || CRASHREPORTER_ADDRESS_SANITIZER
    // AddressSanitizer reserves terabytes of shadow memory up front: no address-space cap can hold it.
    limits.addressSpaceBytes = RLIM_INFINITY;
#endif
    limits.cpuSeconds = 30;
    limits.wallTime = std::chrono::seconds(60);
    limits.maxOutputBytes = 4u << 20;
    return limits;
}

ProcessingQueue::ProcessingQueue(CrashIndex& index, ProcessingSettings settings)
    : index_(index), settings_(std::move(settings)) {
    if (settings_.leaseMs <= 0) settings_.leaseMs = 2 * settings_.limits.wallTime.count() + 1000;
}

JobOutcome ProcessingQueue::runOneJob() {
    const std::int64_t claimedMs = nowUnixMs();
    auto job = index_.claimProcessingJob(claimedMs, settings_.leaseMs, settings_.maxAttempts);
    if (!job) return JobOutcome::NoJob;
    const std::int64_t leaseEndsMs = claimedMs + settings_.leaseMs;
    std::filesystem::path dump = settings_.dumpsFolder / (job->sha256 + ".dmp");
    ProcessResult result = runLimitedProcess({settings_.processorProgram.string(), "--dump", dump.string(),
                                              "--symbols", settings_.symbolsFolder.string()},
                                             settings_.limits);
    std::optional<CrashReport> report;
    if (result.succeeded()) report = parseCrashReportJson(result.output);
    if (!report) {
        std::string reason = result.succeeded() ? "processor: its answer is not a report" : shortReason(result);
        std::fprintf(stderr, "processing %s failed (try %lld): %s\n", job->sha256.c_str(),
                     static_cast<long long>(job->attempt), reason.c_str());
        bool written = writeWhileLeased(leaseEndsMs, stopping_, [&] {
            return index_.failProcessingJob(job->sha256, reason, settings_.maxAttempts);
        });
        return written ? JobOutcome::Failed : JobOutcome::IndexFailed;
    }
    // The system's files too: their arrival (fetched, or uploaded by hand) processes the crash again.
    std::vector<MissingSymbolFile> lacked = report->missingSymbols;
    lacked.insert(lacked.end(), report->systemSymbols.begin(), report->systemSymbols.end());
    std::vector<std::string> missing;
    for (const MissingSymbolFile& file : lacked) {
        if (!file.debugFile.empty()) missing.push_back(symbolFileKey(file.debugFile, file.debugId));
        if (!file.codeFile.empty()) missing.push_back(symbolFileKey(file.codeFile, file.codeId));
    }
    // The crash is filed under the first frame a maker can act on, not its host or the runtime.
    std::string crashModule;
    if (auto first = firstCountedFrame(report->frames)) crashModule = report->frames[*first].module;
    // No frames (the stack was not in the dump): the signature given at arrival stays.
    std::string signature = crashSignature(report->frames, settings_.signatureFrames);
    if (!writeWhileLeased(leaseEndsMs, stopping_, [&] {
            return index_.finishProcessingJob(job->sha256, result.output, missing, crashModule, signature,
                                              frameSearchTerms(report->frames));
        }))
        return JobOutcome::IndexFailed;
    // A file that arrived while the job ran was not there for it, and its upload
    // found this job running, not missing it: the job goes back in the queue.
    if (settings_.symbolFetcher) {
        std::vector<SymbolFilePath> wanted;
        for (const MissingSymbolFile& file : report->systemSymbols) {
            for (const auto& [name, identifier] : {std::pair(file.codeFile, file.codeId), std::pair(file.debugFile, file.debugId)}) {
                if (auto path = parseSymbolFilePath(name + "/" + identifier + "/" + name)) wanted.push_back(*path);
            }
        }
        settings_.symbolFetcher->fetchMissing(wanted);
    }
    StoredSymbolFiles store(settings_.symbolsFolder, 0);
    for (const MissingSymbolFile& file : lacked) {
        for (const auto& [name, identifier] : {std::pair(file.debugFile, file.debugId), std::pair(file.codeFile, file.codeId)}) {
            if (!name.empty() && store.existingFile(name, identifier)) index_.requeueCrashesMissing(symbolFileKey(name, identifier));
        }
    }
    return JobOutcome::Done;
}

void ProcessingQueue::serve() {
    while (!stopping_) {
        JobOutcome outcome = runOneJob();
        if (outcome == JobOutcome::Done || outcome == JobOutcome::Failed) continue;
        std::unique_lock lock(mutex_);
        wakeUp_.wait_for(lock, std::chrono::seconds(2), [this] { return woken_ || stopping_; });
        woken_ = false;
    }
}

void ProcessingQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wakeUp_.notify_all();
}

void ProcessingQueue::stop() {
    stopping_ = true;
    wake();
}

} // namespace crashreporter
