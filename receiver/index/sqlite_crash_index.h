// The index in SQLite, a file in the storage folder: one machine. WAL journal
// with synchronous=FULL, so a committed row survives a crash of the process or
// the machine. Writes share one connection, used under a mutex: every call is
// one short statement or transaction. Reads go through connections of their
// own (SqliteReaders), so that a page's queries neither wait for an upload's
// commit nor hold it up: in WAL mode a reader sees the last commit and the
// writer never waits for readers. Several processes may open the same file;
// SQLite's file locks (and a 5 s busy wait) serialise their writes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/index/crash_index.h"

struct sqlite3;

namespace crashreporter {

class SqliteStatementCache;
class SqliteReaders;

class SqliteCrashIndex final : public CrashIndex {
public:
    // Opens or creates the database, checks it (PRAGMA quick_check) and
    // migrates its schema; nothing and a reason on failure, which for a
    // damaged file says how to rebuild it.
    // After migrating, every crash without a group (rows stored before groups
    // existed) is given one, in batches. `queueGroupEvents`: see IndexLocation.
    static std::unique_ptr<SqliteCrashIndex> open(const std::filesystem::path& file, std::string& error,
                                                  bool queueGroupEvents = false);

    // The rows that can still be read from a database that may be damaged,
    // opened read-only and unchecked: a scan of the table up to the first page
    // that fails, then a look-up by key for each of `wanted` not yet found.
    static std::vector<StoredCrash> readableRows(const std::filesystem::path& file,
                                                 const std::vector<std::string>& wanted);

    ~SqliteCrashIndex() override;

    ArrivalResult recordArrival(const StoredCrash& crash) override;
    WriteResult recordArrivals(std::span<const StoredCrash> crashes,
                               const std::function<bool()>& beforeCommit = {}) override;
    bool addCrashes(const std::vector<StoredCrash>& crashes, std::string& error) override;
    QueryResult<std::optional<StoredCrash>> find(const std::string& sha256) override;
    QueryResult<std::vector<ModuleSummary>> moduleSummaries(int limit) override;
    QueryResult<std::vector<StoredCrash>> newestCrashes(int limit) override;
    std::optional<ProcessingJob> claimProcessingJob(std::int64_t nowMs, std::int64_t leaseMs,
                                                    std::int64_t maxAttempts) override;
    bool finishProcessingJob(const std::string& sha256, const std::string& processed,
                             const std::vector<std::string>& missingSymbolKeys,
                             const std::string& crashModule, const std::string& signature, const std::string& searchTerms) override;
    bool failProcessingJob(const std::string& sha256, const std::string& reason, std::int64_t maxAttempts,
                           std::int64_t retryAtMs) override;
    std::optional<std::int64_t> requeueCrashesMissing(const std::string& symbolKey) override;
    std::optional<ProcessingStatus> processingStatus(const std::string& sha256) override;
    WriteResult markSymbolFileUnusable(const std::string& symbolKey, const std::string& reason,
                                       std::int64_t nowMs) override;
    WriteResult clearUnusableSymbolFile(const std::string& symbolKey) override;
    QueryResult<std::optional<std::string>> unusableSymbolReason(const std::string& symbolKey) override;
    QueryResult<std::vector<UnusableSymbolFile>> unusableSymbolFiles(int limit) override;

    QueryResult<GroupPage> groups(const GroupQuery& query) override;
    QueryResult<std::optional<CrashGroup>> group(std::int64_t id, std::int64_t nowMs) override;
    QueryResult<CrashPage> groupCrashes(std::int64_t id, const GroupCrashQuery& query) override;
    QueryResult<std::vector<NamedCount>> groupOsVersions(std::int64_t id, int limit) override;
    QueryResult<std::vector<GroupDays>> groupDays(std::span<const std::int64_t> ids, std::int64_t firstDay) override;
    QueryResult<std::vector<DayCount>> productDays(const std::string& product, std::int64_t firstDay) override;
    QueryResult<bool> markGroupFixed(std::int64_t id, const std::string& version) override;
    QueryResult<TriageResult> triageGroup(const TriageRequest& request) override;
    QueryResult<std::vector<GroupHistoryEntry>> groupHistory(std::int64_t id) override;

    WriteResult addRefusals(std::span<const RefusalCount> counts) override;
    QueryResult<std::vector<RefusalCount>> refusalsSince(const std::string& firstDay) override;
    WriteResult putUser(const UserAccount& user) override;
    QueryResult<bool> removeUser(const std::string& name) override;
    QueryResult<std::vector<UserAccount>> users() override;
    QueryResult<std::optional<UserAccount>> user(const std::string& name) override;
    WriteResult addSession(const StoredSession& session) override;
    QueryResult<std::optional<SessionUser>> liveSession(const std::string& idHash, std::int64_t nowMs,
                                                        std::int64_t idleMs) override;
    WriteResult endSession(const std::string& idHash) override;
    WriteResult endSessionsOf(const std::string& userName) override;
    WriteResult addSignInFailure(const std::vector<std::string>& subjects, std::int64_t nowMs,
                                 std::int64_t forgetBeforeMs) override;
    QueryResult<std::vector<std::int64_t>> signInFailures(const std::string& subject, std::int64_t sinceMs,
                                                          int limit) override;

    QueryResult<std::int64_t> storedDumpBytes() override;
    QueryResult<std::vector<StoredCrash>> purgeCandidates(std::int64_t receivedBeforeMs, int limit) override;
    WriteResult markPurged(const std::string& sha256) override;

    QueryResult<std::optional<GroupEvent>> claimGroupEvent(std::int64_t nowMs, std::int64_t leaseMs) override;
    WriteResult markGroupEventSent(std::int64_t id) override;
    WriteResult failGroupEvent(std::int64_t id, std::int64_t retryAtMs, std::int64_t maxAttempts) override;

    QueryResult<bool> claimSymbolFetch(const std::string& symbolKey, std::int64_t nowMs, std::int64_t untilMs) override;
    WriteResult recordSymbolFetch(const std::string& symbolKey, SymbolFetchState state, std::int64_t untilMs) override;
    QueryResult<std::vector<std::string>> symbolFetchesOf(const std::string& sha256, std::int64_t nowMs) override;

private:
    WriteResult deleteSessions(const char* sql, const std::string& value);
    SqliteCrashIndex(sqlite3* database, const std::filesystem::path& file, bool queueGroupEvents);
    // Gives every crash without a group its group, a batch per transaction.
    bool groupUngroupedCrashes(std::string& error);
    // Crashes processed before inlined calls counted as frames, from their
    // stored reports: signed again and moved (merges followed), once.
    bool signStoredCrashesAgain(std::string& error);

    std::mutex mutex_;
    sqlite3* database_;
    std::unique_ptr<SqliteStatementCache> statements_; // used under mutex_
    std::unique_ptr<SqliteReaders> readers_;
    bool queueGroupEvents_;
};

} // namespace crashreporter
