#include "receiver/queue/processing_queue.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "receiver/processing/crash_report.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/processing/search_terms.h"
#include "receiver/queue/symbol_fetcher.h"
#include "receiver/store/symbol_store.h"

namespace crashreporter {
namespace {

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How a run ended, in words: SIGPROF is the symbol-reading budget's (symbol_reading.h).
std::string runEnding(const ProcessResult& result, std::chrono::milliseconds symbolReadingCpu) {
    if (result.ending == ProcessEnding::Signalled && result.signalNumber == SIGPROF)
        return "symbol reading past its " + std::to_string(symbolReadingCpu.count()) + " ms of CPU time";
    return result.failureReason();
}

// The first line of the processor's error text, cut short: a reason for the page.
std::string shortReason(const ProcessResult& result, std::chrono::milliseconds symbolReadingCpu) {
    std::string reason = "processor: " + runEnding(result, symbolReadingCpu);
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

// A run's two files (symbol_reading.h), removed with it.
class RunFiles {
public:
    explicit RunFiles(const std::filesystem::path& folder) {
        std::filesystem::path base = folder.empty() ? std::filesystem::temp_directory_path() : folder;
        unusable_ = make(base / "processing-unusable-XXXXXX");
        progress_ = make(base / "processing-progress-XXXXXX");
    }
    ~RunFiles() {
        std::error_code ignored;
        if (!unusable_.empty()) std::filesystem::remove(unusable_, ignored);
        if (!progress_.empty()) std::filesystem::remove(progress_, ignored);
    }
    RunFiles(const RunFiles&) = delete;
    RunFiles& operator=(const RunFiles&) = delete;
    bool made() const { return !unusable_.empty() && !progress_.empty(); }
    const std::filesystem::path& unusable() const { return unusable_; }
    const std::filesystem::path& progress() const { return progress_; }

private:
    static std::filesystem::path make(const std::filesystem::path& pattern) {
        std::string name = pattern.string();
        int descriptor = ::mkstemp(name.data());
        if (descriptor < 0) return {};
        ::close(descriptor);
        return name;
    }
    std::filesystem::path unusable_, progress_;
};

bool writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

std::string withoutControls(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return text;
}

} // namespace

ProcessingQueue::ProcessingQueue(CrashIndex& index, ProcessingSettings settings)
    : index_(index), settings_(std::move(settings)) {
    if (settings_.leaseMs <= 0) settings_.leaseMs = 4 * settings_.limits.wallTime.count() + 1000;
}

JobOutcome ProcessingQueue::runOneJob() {
    const std::int64_t claimedMs = nowUnixMs();
    auto job = index_.claimProcessingJob(claimedMs, settings_.leaseMs, settings_.maxAttempts);
    if (!job) return JobOutcome::NoJob;
    const std::int64_t leaseEndsMs = claimedMs + settings_.leaseMs;
    std::filesystem::path dump = settings_.dumpsFolder / (job->sha256 + ".dmp");

    // The PDBs marked unusable are not read; a PDB the run dies reading is
    // marked, and the job runs once more without it.
    std::vector<UnusableSymbolFile> unusable;
    if (auto marked = index_.unusableSymbolFiles(maxUnusableSymbolsListed)) unusable = *marked;
    RunFiles files(settings_.workFolder);
    auto run = [&] {
        std::vector<std::string> arguments = {settings_.processorProgram.string(), "--dump", dump.string(),
                                              "--symbols", settings_.symbolsFolder.string(), "--symbol-cpu-ms",
                                              std::to_string(settings_.symbolReadingCpu.count())};
        if (files.made() && writeText(files.unusable(), unusableSymbolListText(unusable)) &&
            writeText(files.progress(), {})) {
            arguments.insert(arguments.end(), {"--unusable", files.unusable().string(), "--progress",
                                               files.progress().string()});
        }
        return runLimitedProcess(arguments, settings_.limits);
    };
    ProcessResult result = run();
    std::optional<CrashReport> report;
    if (result.succeeded()) report = parseCrashReportJson(result.output);
    std::string broken = report || !files.made() ? std::string() : symbolFileBeingRead(files.progress());
    if (!broken.empty()) {
        std::string reason = runEnding(result, settings_.symbolReadingCpu);
        std::string detail = result.errorText.substr(0, result.errorText.find('\n')).substr(0, 200);
        if (!detail.empty()) reason += ": " + detail;
        reason = withoutControls(reason.substr(0, 300));
        std::fprintf(stderr, "processing %s: %s broke the processor (%s); it is not read again until replaced\n",
                     job->sha256.c_str(), withoutControls(broken).c_str(), reason.c_str());
        if (!index_.markSymbolFileUnusable(broken, reason, nowUnixMs()))
            std::fprintf(stderr, "processing %s: the mark could not be written\n", job->sha256.c_str());
        unusable.insert(unusable.begin(), UnusableSymbolFile{broken, reason, nowUnixMs()});
        result = run();
        report.reset();
        if (result.succeeded()) report = parseCrashReportJson(result.output);
    }
    if (!report) {
        std::string reason = result.succeeded() ? "processor: its answer is not a report"
                                                : shortReason(result, settings_.symbolReadingCpu);
        // A second PDB that broke the second run is marked too, for the next try.
        if (std::string another = files.made() ? symbolFileBeingRead(files.progress()) : std::string(); !another.empty())
            index_.markSymbolFileUnusable(another, withoutControls(runEnding(result, settings_.symbolReadingCpu)),
                                          nowUnixMs());
        std::fprintf(stderr, "processing %s failed (try %lld): %s\n", job->sha256.c_str(),
                     static_cast<long long>(job->attempt), reason.c_str());
        // Behind every job not yet tried (the index's order), and later each time.
        std::int64_t delayMs = settings_.retryDelayMs << std::min<std::int64_t>(job->attempt - 1, 10);
        bool written = writeWhileLeased(leaseEndsMs, stopping_, [&] {
            return index_.failProcessingJob(job->sha256, reason, settings_.maxAttempts, nowUnixMs() + delayMs);
        });
        return written ? JobOutcome::Failed : JobOutcome::IndexFailed;
    }
    // The system's files too: their arrival (fetched, or uploaded by hand) processes the crash again.
    std::vector<MissingSymbolFile> lacked = report->missingSymbols;
    lacked.insert(lacked.end(), report->systemSymbols.begin(), report->systemSymbols.end());
    // PDBs the reader refused in this run: marked, so that they are listed as
    // unreadable and not opened again until replaced.
    for (const MissingSymbolFile& file : report->missingSymbols) {
        if (file.unreadable.empty()) continue;
        std::string key = symbolFileKey(file.debugFile, file.debugId);
        bool known = false;
        for (const UnusableSymbolFile& marked : unusable) known |= marked.symbolKey == key;
        if (!known) index_.markSymbolFileUnusable(key, withoutControls(file.unreadable), nowUnixMs());
    }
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
        // An unreadable PDB is in the store but not read: only its new upload requeues the crash.
        std::string debugFile = file.unreadable.empty() ? file.debugFile : std::string();
        for (const auto& [name, identifier] : {std::pair(debugFile, file.debugId), std::pair(file.codeFile, file.codeId)}) {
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
