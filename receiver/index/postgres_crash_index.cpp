#include "receiver/index/postgres_crash_index.h"

#include <algorithm>
#include <iterator>

namespace crashreporter {
namespace {

// The SQLite index's migrations (sqlite_crash_index.cpp), step for step, with
// the same table and column names; integers are BIGINT. A new step goes into both.
constexpr const char* migrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS crashes (
  sha256 TEXT NOT NULL UNIQUE,
  product TEXT NOT NULL,
  platform TEXT NOT NULL,
  version TEXT NOT NULL,
  os_version TEXT NOT NULL,
  dump_name TEXT NOT NULL,
  dump_size BIGINT NOT NULL,
  has_exception BIGINT NOT NULL,
  exception_code BIGINT NOT NULL,
  exception_address BIGINT NOT NULL,
  module_name TEXT NOT NULL,
  module_version TEXT NOT NULL,
  first_received_ms BIGINT NOT NULL,
  last_received_ms BIGINT NOT NULL,
  arrivals BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS crashes_by_group ON crashes (product, version, module_name, last_received_ms);
)sql",
    // Processing: every crash is a job, pending until a processor has walked it.
    R"sql(
ALTER TABLE crashes ADD COLUMN processing_state TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE crashes ADD COLUMN processing_attempts BIGINT NOT NULL DEFAULT 0;
ALTER TABLE crashes ADD COLUMN processing_lease_ms BIGINT NOT NULL DEFAULT 0;
ALTER TABLE crashes ADD COLUMN processing_reason TEXT NOT NULL DEFAULT '';
ALTER TABLE crashes ADD COLUMN processed TEXT NOT NULL DEFAULT '';
CREATE INDEX crashes_by_processing ON crashes (processing_state, processing_lease_ms);
CREATE TABLE missing_symbols (
  symbol_key TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (symbol_key, sha256)
);
)sql",
    // The module a processed crash is filed under (its first own frame), beside
    // the module that holds the exception address.
    R"sql(
ALTER TABLE crashes ADD COLUMN filed_module TEXT NOT NULL DEFAULT '';
)sql",
};

// The advisory lock that migrations hold (any fixed number; per database).
constexpr const char* migrationLockKey = "4851092734215061760";

StatementOutcome migrate(PostgresConnection& connection, std::string& error) {
    constexpr std::int64_t known = std::size(migrations);
    return inPostgresTransaction(connection, [&] {
        // Held until COMMIT: a second process starting now waits here, then
        // finds the schema current and runs nothing.
        StatementOutcome locked = connection.execute("SELECT pg_advisory_xact_lock($1)", {migrationLockKey});
        if (!locked) return locked;
        StatementOutcome versions =
            connection.execute("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
        if (!versions) return versions;
        StatementOutcome current = connection.execute("SELECT COALESCE(MAX(version), 0) FROM schema_version");
        if (!current) return current;
        std::int64_t version = current.number(0, 0);
        if (version > known) {
            error = "the index was made by a newer receiver (schema version " + std::to_string(version) + ")";
            return StatementOutcome(IndexError::Failed, error);
        }
        for (std::int64_t next = version; next < known; ++next) {
            StatementOutcome step = connection.executeScript(migrations[next]);
            if (step) {
                step = connection.execute("INSERT INTO schema_version (version) VALUES ($1)",
                                          {std::to_string(next + 1)});
            }
            if (!step) return step;
        }
        return current;
    });
}

constexpr const char* crashColumns =
    "sha256, product, platform, version, os_version, dump_name, dump_size, has_exception, exception_code, "
    "exception_address, module_name, module_version, first_received_ms, last_received_ms, arrivals";

// BIGINT is signed 64-bit: unsigned addresses are kept bit for bit, as in SQLite.
std::string asStored(std::uint64_t value) {
    return std::to_string(static_cast<std::int64_t>(value));
}

StoredCrash readCrash(const StatementOutcome& rows, int row) {
    StoredCrash crash;
    crash.sha256 = rows.text(row, 0);
    crash.product = rows.text(row, 1);
    crash.platform = rows.text(row, 2);
    crash.version = rows.text(row, 3);
    crash.osVersion = rows.text(row, 4);
    crash.dumpName = rows.text(row, 5);
    crash.dumpSize = static_cast<std::uint64_t>(rows.number(row, 6));
    crash.hasException = rows.number(row, 7) != 0;
    crash.exceptionCode = static_cast<std::uint32_t>(rows.number(row, 8));
    crash.exceptionAddress = static_cast<std::uint64_t>(rows.number(row, 9));
    crash.moduleName = rows.text(row, 10);
    crash.moduleVersion = rows.text(row, 11);
    crash.firstReceivedMs = rows.number(row, 12);
    crash.lastReceivedMs = rows.number(row, 13);
    crash.arrivals = rows.number(row, 14);
    return crash;
}

constexpr const char* upsertSql =
    "INSERT INTO crashes (sha256, product, platform, version, os_version, dump_name, dump_size, "
    "has_exception, exception_code, exception_address, module_name, module_version, "
    "first_received_ms, last_received_ms, arrivals) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $13, 1) "
    "ON CONFLICT (sha256) DO UPDATE SET arrivals = crashes.arrivals + 1, "
    "last_received_ms = GREATEST(crashes.last_received_ms, EXCLUDED.last_received_ms) "
    "RETURNING arrivals";

std::vector<std::string> upsertParameters(const StoredCrash& crash) {
    return {crash.sha256, crash.product, crash.platform, crash.version, crash.osVersion, crash.dumpName,
            asStored(crash.dumpSize), crash.hasException ? "1" : "0", std::to_string(crash.exceptionCode),
            asStored(crash.exceptionAddress), crash.moduleName, crash.moduleVersion,
            std::to_string(crash.lastReceivedMs)};
}

// Runs `call` with a connection from the pool; a pool that cannot give one
// makes the call's outcome "unavailable".
template <typename Call>
StatementOutcome withConnection(PostgresConnectionPool& pool, Call call) {
    std::string error;
    auto connection = pool.borrow(error);
    if (!connection) return StatementOutcome(IndexError::Unavailable, error);
    return call(**connection);
}

} // namespace

PostgresCrashIndex::PostgresCrashIndex(const IndexLocation& location)
    : pool_(location.databaseUri, location.poolSize, location.statementTimeoutMs),
      queueGroupEvents_(location.queueGroupEvents) {}

std::unique_ptr<PostgresCrashIndex> PostgresCrashIndex::open(const IndexLocation& location, std::string& error) {
    std::unique_ptr<PostgresCrashIndex> index(new PostgresCrashIndex(location));
    std::string migrationError;
    StatementOutcome migrated = withConnection(
        index->pool_, [&](PostgresConnection& connection) { return migrate(connection, migrationError); });
    if (!migrated) {
        error = !migrationError.empty() ? migrationError : "cannot open the index: " + migrated.message();
        return nullptr;
    }
    return index;
}

ArrivalResult PostgresCrashIndex::recordArrival(const StoredCrash& crash) {
    // One statement is one transaction; when two receivers insert the same
    // dump at once, the second waits for the first's row and counts on it.
    StatementOutcome upsert = withConnection(
        pool_, [&](PostgresConnection& connection) { return connection.execute(upsertSql, upsertParameters(crash)); });
    if (!upsert) return {0, upsert.error()};
    if (upsert.rows() != 1) return {0, IndexError::Failed};
    return {upsert.number(0, 0), std::nullopt};
}

WriteResult PostgresCrashIndex::recordArrivals(std::span<const StoredCrash> crashes) {
    // In SHA-256 order, so that two receivers' batches holding the same dumps
    // lock their rows in one order and never wait for each other in a circle.
    std::vector<const StoredCrash*> ordered;
    for (const StoredCrash& crash : crashes) ordered.push_back(&crash);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const StoredCrash* left, const StoredCrash* right) { return left->sha256 < right->sha256; });
    StatementOutcome recorded = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            StatementOutcome upsert(PostgresResult{});
            for (const StoredCrash* crash : ordered) {
                upsert = connection.execute(upsertSql, upsertParameters(*crash));
                if (!upsert) break;
            }
            return upsert;
        });
    });
    if (!recorded) return {recorded.error()};
    return {};
}

bool PostgresCrashIndex::addCrashes(const std::vector<StoredCrash>& crashes, std::string& error) {
    StatementOutcome added = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            StatementOutcome inserted(PostgresResult{});
            for (const StoredCrash& crash : crashes) {
                inserted = connection.execute(
                    "INSERT INTO crashes (sha256, product, platform, version, os_version, dump_name, dump_size, "
                    "has_exception, exception_code, exception_address, module_name, module_version, "
                    "first_received_ms, last_received_ms, arrivals) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
                    "ON CONFLICT (sha256) DO NOTHING",
                    {crash.sha256, crash.product, crash.platform, crash.version, crash.osVersion, crash.dumpName,
                     asStored(crash.dumpSize), crash.hasException ? "1" : "0", std::to_string(crash.exceptionCode),
                     asStored(crash.exceptionAddress), crash.moduleName, crash.moduleVersion,
                     std::to_string(crash.firstReceivedMs), std::to_string(crash.lastReceivedMs),
                     std::to_string(crash.arrivals)});
                if (!inserted) break;
            }
            return inserted;
        });
    });
    if (!added) error = added.message();
    return static_cast<bool>(added);
}

QueryResult<std::optional<StoredCrash>> PostgresCrashIndex::find(const std::string& sha256) {
    StatementOutcome rows = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(std::string("SELECT ") + crashColumns + " FROM crashes WHERE sha256 = $1",
                                  {sha256});
    });
    if (!rows) return QueryResult<std::optional<StoredCrash>>::failed(rows.message(), rows.error());
    if (rows.rows() == 0) return {std::optional<StoredCrash>(), {}};
    return {readCrash(rows, 0), {}};
}

QueryResult<std::vector<ModuleSummary>> PostgresCrashIndex::moduleSummaries(int limit) {
    // As in SQLite: window functions over the groups order products and
    // versions by their newest crash; a processed crash is filed under its
    // first own frame's module, an unprocessed one under the module holding
    // the exception address. Texts compare as bytes (COLLATE "C"),
    // whatever the database's locale, so both indexes list in one order.
    StatementOutcome rows = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(R"sql(
        WITH filed AS (SELECT sha256, product, version, arrivals, last_received_ms,
                              CASE WHEN filed_module <> '' THEN filed_module ELSE module_name END AS module
                         FROM crashes)
        SELECT product, version, module, COUNT(*), SUM(arrivals), MAX(last_received_ms),
               (SELECT c.sha256 FROM filed c
                 WHERE c.product = g.product AND c.version = g.version AND c.module = g.module
                 ORDER BY c.last_received_ms DESC, c.sha256 COLLATE "C" LIMIT 1)
          FROM filed g
         GROUP BY product, version, module
         ORDER BY MAX(MAX(last_received_ms)) OVER (PARTITION BY product) DESC, product COLLATE "C",
                  MAX(MAX(last_received_ms)) OVER (PARTITION BY product, version) DESC, version COLLATE "C",
                  MAX(last_received_ms) DESC, module COLLATE "C"
         LIMIT $1)sql",
                                  {std::to_string(limit)});
    });
    if (!rows) return QueryResult<std::vector<ModuleSummary>>::failed(rows.message(), rows.error());
    std::vector<ModuleSummary> summaries;
    for (int row = 0; row < rows.rows(); ++row) {
        summaries.push_back({rows.text(row, 0), rows.text(row, 1), rows.text(row, 2), rows.number(row, 3),
                             rows.number(row, 4), rows.number(row, 5), rows.text(row, 6)});
    }
    return {std::move(summaries), {}};
}

QueryResult<std::vector<StoredCrash>> PostgresCrashIndex::newestCrashes(int limit) {
    StatementOutcome rows = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(std::string("SELECT ") + crashColumns +
                                      " FROM crashes ORDER BY last_received_ms DESC, sha256 COLLATE \"C\" LIMIT $1",
                                  {std::to_string(limit)});
    });
    if (!rows) return QueryResult<std::vector<StoredCrash>>::failed(rows.message(), rows.error());
    std::vector<StoredCrash> crashes;
    for (int row = 0; row < rows.rows(); ++row) crashes.push_back(readCrash(rows, row));
    return {std::move(crashes), {}};
}

std::optional<ProcessingJob> PostgresCrashIndex::claimProcessingJob(std::int64_t nowMs, std::int64_t leaseMs,
                                                                    std::int64_t maxAttempts) {
    std::optional<ProcessingJob> job;
    StatementOutcome claimed = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            // Rows another claimer holds are skipped, not waited for: it is
            // deciding about them itself.
            StatementOutcome spent = connection.execute(
                "UPDATE crashes SET processing_state = 'failed', "
                "processing_reason = 'the processor ended without an answer on every try' "
                "WHERE sha256 IN (SELECT sha256 FROM crashes WHERE processing_state = 'running' "
                "AND processing_lease_ms < $1 AND processing_attempts >= $2 FOR UPDATE SKIP LOCKED)",
                {std::to_string(nowMs), std::to_string(maxAttempts)});
            if (!spent) return spent;
            StatementOutcome claim = connection.execute(
                "UPDATE crashes SET processing_state = 'running', "
                "processing_attempts = processing_attempts + 1, processing_lease_ms = $1::BIGINT + $2::BIGINT "
                "WHERE sha256 = (SELECT sha256 FROM crashes WHERE processing_state = 'pending' "
                "OR (processing_state = 'running' AND processing_lease_ms < $1::BIGINT) "
                "ORDER BY processing_state, last_received_ms LIMIT 1 FOR UPDATE SKIP LOCKED) "
                "RETURNING sha256, processing_attempts",
                {std::to_string(nowMs), std::to_string(leaseMs)});
            if (claim && claim.rows() == 1) job = ProcessingJob{claim.text(0, 0), claim.number(0, 1)};
            return claim;
        });
    });
    if (!claimed) return std::nullopt;
    return job;
}

bool PostgresCrashIndex::finishProcessingJob(const std::string& sha256, const std::string& processed,
                                             const std::vector<std::string>& missingSymbolKeys,
                                             const std::string& crashModule, const std::string& signature) {
    StatementOutcome finished = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            // The crash's row first: its lock orders two finishes of one crash.
            StatementOutcome done = connection.execute(
                "UPDATE crashes SET processing_state = 'done', processing_reason = '', processed = $2, "
                "filed_module = $3 WHERE sha256 = $1",
                {sha256, processed, crashModule});
            if (!done) return done;
            StatementOutcome forget = connection.execute("DELETE FROM missing_symbols WHERE sha256 = $1", {sha256});
            if (!forget) return forget;
            for (const std::string& key : missingSymbolKeys) {
                StatementOutcome missing = connection.execute(
                    "INSERT INTO missing_symbols (symbol_key, sha256) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                    {key, sha256});
                if (!missing) return missing;
            }
            return done;
        });
    });
    return static_cast<bool>(finished);
}

bool PostgresCrashIndex::failProcessingJob(const std::string& sha256, const std::string& reason,
                                           std::int64_t maxAttempts) {
    StatementOutcome failed = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "UPDATE crashes SET processing_reason = $2, processing_lease_ms = 0, "
            "processing_state = CASE WHEN processing_attempts >= $3 THEN 'failed' ELSE 'pending' END "
            "WHERE sha256 = $1",
            {sha256, reason, std::to_string(maxAttempts)});
    });
    return static_cast<bool>(failed);
}

std::optional<std::int64_t> PostgresCrashIndex::requeueCrashesMissing(const std::string& symbolKey) {
    StatementOutcome requeued = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "UPDATE crashes SET processing_state = 'pending', processing_attempts = 0, "
            "processing_lease_ms = 0 WHERE processing_state IN ('done', 'failed') AND sha256 IN "
            "(SELECT sha256 FROM missing_symbols WHERE symbol_key = $1)",
            {symbolKey});
    });
    if (!requeued) return std::nullopt;
    return requeued.changedRows();
}

std::optional<ProcessingStatus> PostgresCrashIndex::processingStatus(const std::string& sha256) {
    StatementOutcome rows = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "SELECT processing_state, processing_reason, processed, processing_attempts FROM crashes "
            "WHERE sha256 = $1",
            {sha256});
    });
    if (!rows || rows.rows() == 0) return std::nullopt;
    return ProcessingStatus{rows.text(0, 0), rows.text(0, 1), rows.text(0, 2), rows.number(0, 3)};
}

// STUBS (PostgreSQL groups come next)
QueryResult<GroupPage> PostgresCrashIndex::groups(const GroupQuery&) { return QueryResult<GroupPage>::failed("not yet"); }
QueryResult<std::optional<CrashGroup>> PostgresCrashIndex::group(std::int64_t, std::int64_t) { return QueryResult<std::optional<CrashGroup>>::failed("not yet"); }
QueryResult<CrashPage> PostgresCrashIndex::groupCrashes(std::int64_t, const GroupCrashQuery&) { return QueryResult<CrashPage>::failed("not yet"); }
QueryResult<std::vector<NamedCount>> PostgresCrashIndex::groupOsVersions(std::int64_t, int) { return QueryResult<std::vector<NamedCount>>::failed("not yet"); }
QueryResult<bool> PostgresCrashIndex::markGroupFixed(std::int64_t, const std::string&) { return QueryResult<bool>::failed("not yet"); }
WriteResult PostgresCrashIndex::addRefusals(std::span<const RefusalCount>) { return {IndexError::Failed}; }
QueryResult<std::vector<RefusalCount>> PostgresCrashIndex::refusalsSince(const std::string&) { return QueryResult<std::vector<RefusalCount>>::failed("not yet"); }
QueryResult<std::int64_t> PostgresCrashIndex::storedDumpBytes() { return QueryResult<std::int64_t>::failed("not yet"); }
QueryResult<std::vector<StoredCrash>> PostgresCrashIndex::purgeCandidates(std::int64_t, int) { return QueryResult<std::vector<StoredCrash>>::failed("not yet"); }
WriteResult PostgresCrashIndex::markPurged(const std::string&) { return {IndexError::Failed}; }
QueryResult<std::optional<GroupEvent>> PostgresCrashIndex::claimGroupEvent(std::int64_t, std::int64_t) { return QueryResult<std::optional<GroupEvent>>::failed("not yet"); }
WriteResult PostgresCrashIndex::markGroupEventSent(std::int64_t) { return {IndexError::Failed}; }
WriteResult PostgresCrashIndex::failGroupEvent(std::int64_t, std::int64_t, std::int64_t) { return {IndexError::Failed}; }

} // namespace crashreporter
