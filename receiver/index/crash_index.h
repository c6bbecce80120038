// The index of stored crashes in SQLite: one row per distinct dump (keyed by
// its SHA-256), counting how often it arrived. WAL journal with
// synchronous=FULL, so a committed row survives a crash of the process or the
// machine. One connection, used under a mutex: every call is one short
// statement or transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sqlite3;

namespace crashreporter {

struct StoredCrash {
    std::string sha256;
    std::string product;
    std::string platform;
    std::string version;
    std::string osVersion;
    std::string dumpName;
    std::uint64_t dumpSize = 0;
    bool hasException = false;
    std::uint32_t exceptionCode = 0;
    std::uint64_t exceptionAddress = 0;
    std::string moduleName; // empty when no module holds the address
    std::string moduleVersion;
    std::int64_t firstReceivedMs = 0; // Unix time, milliseconds
    std::int64_t lastReceivedMs = 0;
    std::int64_t arrivals = 0;
};

// A query's answer, or why the database could not give it (a damaged file, a
// missing table): a failure is never mistaken for an empty answer.
template <typename T>
struct QueryResult {
    std::optional<T> value;
    std::string error; // set when value is absent
    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }
    static QueryResult failed(std::string reason) { return {std::nullopt, std::move(reason)}; }
};

// One line of the inbox: crashes of one product version in one module.
struct ModuleSummary {
    std::string product;
    std::string version;
    std::string moduleName;
    std::int64_t crashes = 0;  // distinct dumps
    std::int64_t arrivals = 0; // uploads, duplicates included
    std::int64_t lastReceivedMs = 0;
    std::string newestSha256;
};

// Every crash is a processing job: pending when stored, running while a
// processor holds its lease, then done (with the processor's report) or failed
// (with the reason) once its tries are spent.
struct ProcessingJob {
    std::string sha256;
    std::int64_t attempt = 0; // 1 for the first try
};

struct ProcessingStatus {
    std::string state; // "pending", "running", "done" or "failed"
    std::string reason; // why the last try failed; empty otherwise
    std::string processed; // the processor's report (JSON) when done
    std::int64_t attempts = 0;
};

class CrashIndex {
public:
    // Opens or creates the database and checks it (PRAGMA quick_check); nothing
    // and a reason on failure, which for a damaged file says how to rebuild it.
    static std::unique_ptr<CrashIndex> open(const std::filesystem::path& file, std::string& error);
    ~CrashIndex();
    CrashIndex(const CrashIndex&) = delete;
    CrashIndex& operator=(const CrashIndex&) = delete;

    // Inserts the crash, or when its SHA-256 is known counts one more arrival
    // and updates the time last received. Returns the arrival count after the
    // committed transaction, nothing when it could not be committed.
    std::optional<std::int64_t> recordArrival(const StoredCrash& crash);
    // The same for several crashes in one transaction, so that concurrent
    // uploads share one commit (one sync of the WAL). All or none are recorded.
    bool recordArrivals(std::span<const StoredCrash> crashes);

    // Inserts the rows as given (arrival counts and times included) in one
    // transaction, skipping a SHA-256 already present. False when it could not
    // be committed; then nothing was added.
    bool addCrashes(const std::vector<StoredCrash>& crashes, std::string& error);

    // The crash with this SHA-256; an empty optional when there is none.
    QueryResult<std::optional<StoredCrash>> find(const std::string& sha256);
    // Products, then versions, then modules, each newest first; at most `limit` lines.
    QueryResult<std::vector<ModuleSummary>> moduleSummaries(int limit);
    QueryResult<std::vector<StoredCrash>> newestCrashes(int limit);

    // The rows that can still be read from a database that may be damaged,
    // opened read-only and unchecked: a scan of the table up to the first page
    // that fails, then a look-up by key for each of `wanted` not yet found.
    static std::vector<StoredCrash> readableRows(const std::filesystem::path& file,
                                                 const std::vector<std::string>& wanted);

    // Takes the oldest pending job, or a running one whose lease ended (its
    // processor died), for `leaseMs`. A job whose lease ended after its last
    // allowed try is marked failed instead of being taken again.
    std::optional<ProcessingJob> claimProcessingJob(std::int64_t nowMs, std::int64_t leaseMs, std::int64_t maxAttempts);
    // The job's report, and the symbol files it lacked (each "name/identifier"),
    // so that their upload can put the crash back in the queue. The inbox files
    // the crash under `crashModule` (from its frames) when it is not empty,
    // else under the module that holds the exception address.
    bool finishProcessingJob(const std::string& sha256, const std::string& processed,
                             const std::vector<std::string>& missingSymbolKeys, const std::string& crashModule = {});
    // A try that failed: pending again while tries are left, else failed with the reason.
    bool failProcessingJob(const std::string& sha256, const std::string& reason, std::int64_t maxAttempts);
    // Puts every crash that lacked this symbol file back in the queue with fresh
    // tries; the number of crashes, nothing when the index could not be changed.
    std::optional<std::int64_t> requeueCrashesMissing(const std::string& symbolKey);
    std::optional<ProcessingStatus> processingStatus(const std::string& sha256);

private:
    explicit CrashIndex(sqlite3* database) : database_(database) {}
    std::mutex mutex_;
    sqlite3* database_;
};

} // namespace crashreporter
