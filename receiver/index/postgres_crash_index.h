// The index in PostgreSQL, shared by several receivers and processors. The
// schema is the SQLite index's, with the same forward-only migrations, run at
// start under an advisory lock so that two processes starting at once never
// both migrate.
//
// Concurrency: the arrival is one upsert (the database serialises the
// conflict on sha256); a job is claimed by one UPDATE whose row comes from
// SELECT ... FOR UPDATE SKIP LOCKED, so two processors never take the same job
// and neither waits for the other. Groups: a transaction locks the crash rows
// it writes first (in SHA-256 order), then the group rows (in product and
// signature order, as bytes), so two receivers grouping crashes at once never
// wait for each other in a circle; a group's counters are changed by upserts
// that read the row they lock, so a group is created once and each of two
// concurrent arrivals sees the other's count.
//
// Connections: a pool of `poolSize` (default 4) for writes and one of half as
// many for reads, so that readers looping on a heavy page never take the
// connections uploads commit on, nor more of the server's CPU than half the
// writers' share. Each call holds a connection
// for one short statement or transaction, so a few keep several commits in
// flight (PostgreSQL flushes concurrent commits together) while the HTTP
// workers queue for them briefly; more would only add server processes
// (PostgreSQL's default max_connections is 100, shared by every receiver and
// processor) without more throughput on a machine of a few cores.
#pragma once

#include <memory>
#include <string>

#include "receiver/index/crash_index.h"
#include "receiver/index/postgres_connection_pool.h"

namespace crashreporter {

class PostgresCrashIndex final : public CrashIndex {
public:
    // Connects to `location.databaseUri` and creates or migrates the schema;
    // nothing and a reason when the server cannot be reached or the schema is newer.
    static std::unique_ptr<PostgresCrashIndex> open(const IndexLocation& location, std::string& error);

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
    explicit PostgresCrashIndex(const IndexLocation& location);
    // Gives every crash without a group its group, a batch per transaction.
    StatementOutcome groupUngroupedCrashes();
    // Crashes processed before inlined calls counted as frames, from their
    // stored reports: signed again and moved (merges followed), once.
    StatementOutcome signStoredCrashesAgain();

    PostgresConnectionPool pool_;    // writes
    PostgresConnectionPool readers_; // reads only (poolSize / 2, at least 1)
    bool queueGroupEvents_;
};

} // namespace crashreporter
