// The index in SQLite, a file in the storage folder: one machine. WAL journal
// with synchronous=FULL, so a committed row survives a crash of the process or
// the machine. One connection, used under a mutex: every call is one short
// statement or transaction. Several processes may open the same file; SQLite's
// file locks (and a 5 s busy wait) serialise their writes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/index/crash_index.h"

struct sqlite3;

namespace crashreporter {

class SqliteCrashIndex final : public CrashIndex {
public:
    // Opens or creates the database, checks it (PRAGMA quick_check) and
    // migrates its schema; nothing and a reason on failure, which for a
    // damaged file says how to rebuild it.
    static std::unique_ptr<SqliteCrashIndex> open(const std::filesystem::path& file, std::string& error);

    // The rows that can still be read from a database that may be damaged,
    // opened read-only and unchecked: a scan of the table up to the first page
    // that fails, then a look-up by key for each of `wanted` not yet found.
    static std::vector<StoredCrash> readableRows(const std::filesystem::path& file,
                                                 const std::vector<std::string>& wanted);

    ~SqliteCrashIndex() override;

    ArrivalResult recordArrival(const StoredCrash& crash) override;
    WriteResult recordArrivals(std::span<const StoredCrash> crashes) override;
    bool addCrashes(const std::vector<StoredCrash>& crashes, std::string& error) override;
    QueryResult<std::optional<StoredCrash>> find(const std::string& sha256) override;
    QueryResult<std::vector<ModuleSummary>> moduleSummaries(int limit) override;
    QueryResult<std::vector<StoredCrash>> newestCrashes(int limit) override;
    std::optional<ProcessingJob> claimProcessingJob(std::int64_t nowMs, std::int64_t leaseMs,
                                                    std::int64_t maxAttempts) override;
    bool finishProcessingJob(const std::string& sha256, const std::string& processed,
                             const std::vector<std::string>& missingSymbolKeys,
                             const std::string& crashModule) override;
    bool failProcessingJob(const std::string& sha256, const std::string& reason, std::int64_t maxAttempts) override;
    std::optional<std::int64_t> requeueCrashesMissing(const std::string& symbolKey) override;
    std::optional<ProcessingStatus> processingStatus(const std::string& sha256) override;

private:
    explicit SqliteCrashIndex(sqlite3* database) : database_(database) {}
    std::mutex mutex_;
    sqlite3* database_;
};

} // namespace crashreporter
