// The index of stored crashes: one row per distinct dump (keyed by its
// SHA-256), counting how often it arrived, and a processing job per crash.
//
// One interface, two databases, chosen at start (openCrashIndex):
//   - SQLite, a file in the storage folder: one machine, one receiver;
//   - PostgreSQL, shared by several receivers and processors.
// Every write that decides something (the arrival count, claiming a job, its
// end) is one statement or one transaction, correct when several processes do
// it at once on the same database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Why the index gave no answer.
enum class IndexError {
    // The database cannot be reached now (connection refused or lost, a
    // statement past its time limit): nothing was decided; try again later.
    // An upload gets 503, so that the uploader keeps the dump.
    Unavailable,
    // The database answered and refused (a full disk, a broken schema).
    Failed,
};

// A query's answer, or why the database could not give it (a damaged file, a
// missing table, a database server out of reach): a failure is never mistaken
// for an empty answer.
template <typename T>
struct QueryResult {
    std::optional<T> value;
    std::string error; // set when value is absent
    IndexError kind = IndexError::Failed; // when value is absent
    explicit operator bool() const { return value.has_value(); }
    const T& operator*() const { return *value; }
    const T* operator->() const { return &*value; }
    static QueryResult failed(std::string reason, IndexError kind = IndexError::Failed) {
        QueryResult result;
        result.error = std::move(reason);
        result.kind = kind;
        return result;
    }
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

// The arrival count after the committed write, or why there is none.
struct ArrivalResult {
    std::int64_t arrivals = 0;
    std::optional<IndexError> error;
    explicit operator bool() const { return !error; }
};

// A write's outcome: committed, or why not.
struct WriteResult {
    std::optional<IndexError> error;
    explicit operator bool() const { return !error; }
};

class CrashIndex {
public:
    virtual ~CrashIndex() = default;

    // Inserts the crash, or when its SHA-256 is known counts one more arrival
    // and updates the time last received, in one committed statement.
    virtual ArrivalResult recordArrival(const StoredCrash& crash) = 0;
    // The same for several crashes in one transaction, so that concurrent
    // uploads share one commit (one sync of the WAL). All or none are recorded.
    virtual WriteResult recordArrivals(std::span<const StoredCrash> crashes) = 0;

    // Inserts the rows as given (arrival counts and times included) in one
    // transaction, skipping a SHA-256 already present. False when it could not
    // be committed; then nothing was added.
    virtual bool addCrashes(const std::vector<StoredCrash>& crashes, std::string& error) = 0;

    // The crash with this SHA-256; an empty optional when there is none.
    virtual QueryResult<std::optional<StoredCrash>> find(const std::string& sha256) = 0;
    // Products, then versions, then modules, each newest first; at most `limit` lines.
    virtual QueryResult<std::vector<ModuleSummary>> moduleSummaries(int limit) = 0;
    virtual QueryResult<std::vector<StoredCrash>> newestCrashes(int limit) = 0;

    // Takes the oldest pending job, or a running one whose lease ended (its
    // processor died), for `leaseMs`. A job whose lease ended after its last
    // allowed try is marked failed instead of being taken again.
    virtual std::optional<ProcessingJob> claimProcessingJob(std::int64_t nowMs, std::int64_t leaseMs,
                                                            std::int64_t maxAttempts) = 0;
    // The job's report, and the symbol files it lacked (each "name/identifier"),
    // so that their upload can put the crash back in the queue. The inbox files
    // the crash under `crashModule` (from its frames) when it is not empty,
    // else under the module that holds the exception address.
    virtual bool finishProcessingJob(const std::string& sha256, const std::string& processed,
                                     const std::vector<std::string>& missingSymbolKeys,
                                     const std::string& crashModule = {}) = 0;
    // A try that failed: pending again while tries are left, else failed with the reason.
    virtual bool failProcessingJob(const std::string& sha256, const std::string& reason,
                                   std::int64_t maxAttempts) = 0;
    // Puts every crash that lacked this symbol file back in the queue with fresh
    // tries; the number of crashes, nothing when the index could not be changed.
    virtual std::optional<std::int64_t> requeueCrashesMissing(const std::string& symbolKey) = 0;
    virtual std::optional<ProcessingStatus> processingStatus(const std::string& sha256) = 0;

protected:
    CrashIndex() = default;
    CrashIndex(const CrashIndex&) = delete;
    CrashIndex& operator=(const CrashIndex&) = delete;
};

// Where the index lives: the config's `database` when it is a PostgreSQL URI,
// else the SQLite file in the storage folder.
struct IndexLocation {
    std::filesystem::path sqliteFile;
    std::string databaseUri; // "postgresql://..." or "postgres://..."; empty for SQLite
    // PostgreSQL connections per process; see postgres_crash_index.h for why 4.
    int poolSize = 4;
    // No statement runs longer; a stalled database then reads as unavailable.
    std::int64_t statementTimeoutMs = 10'000;
};

// True when `database` names a PostgreSQL server (a libpq connection URI).
bool isPostgresUri(const std::string& database);

// Opens the index and creates or migrates its schema; nothing and a reason
// on failure (no database server, a schema made by a newer receiver).
std::unique_ptr<CrashIndex> openCrashIndex(const IndexLocation& location, std::string& error);

} // namespace crashreporter
