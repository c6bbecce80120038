#include "receiver/index/sqlite_crash_index.h"

#include <sqlite3.h>

#include <unordered_set>

namespace crashreporter {
namespace {

// Forward-only migrations: each runs once, in order, in one transaction with
// the version it brings, recorded in schema_version. The first is written so that
// a database made before versions were kept takes it as a no-op. The
// PostgreSQL index has the same steps (postgres_crash_index.cpp): a new step
// goes into both.
constexpr const char* migrations[] = {
    R"sql(
CREATE TABLE IF NOT EXISTS crashes (
  sha256 TEXT NOT NULL UNIQUE,
  product TEXT NOT NULL,
  platform TEXT NOT NULL,
  version TEXT NOT NULL,
  os_version TEXT NOT NULL,
  dump_name TEXT NOT NULL,
  dump_size INTEGER NOT NULL,
  has_exception INTEGER NOT NULL,
  exception_code INTEGER NOT NULL,
  exception_address INTEGER NOT NULL,
  module_name TEXT NOT NULL,
  module_version TEXT NOT NULL,
  first_received_ms INTEGER NOT NULL,
  last_received_ms INTEGER NOT NULL,
  arrivals INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS crashes_by_group ON crashes (product, version, module_name, last_received_ms);
)sql",
    // Processing: every crash is a job, pending until a processor has walked it.
    R"sql(
ALTER TABLE crashes ADD COLUMN processing_state TEXT NOT NULL DEFAULT 'pending';
ALTER TABLE crashes ADD COLUMN processing_attempts INTEGER NOT NULL DEFAULT 0;
ALTER TABLE crashes ADD COLUMN processing_lease_ms INTEGER NOT NULL DEFAULT 0;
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
)sql",    // Indexes for a large index: the symbol list of one crash (rewritten when
    // it is processed again), and the queue in claim order. The queue index
    // holds only the jobs still waiting or running, so it stays as small as
    // the backlog however many crashes are done.
    R"sql(
CREATE INDEX missing_symbols_by_crash ON missing_symbols (sha256);
CREATE INDEX crashes_waiting ON crashes (processing_state, last_received_ms)
  WHERE processing_state IN ('pending', 'running');
)sql",
};


constexpr const char* crashColumns =
    "sha256, product, platform, version, os_version, dump_name, dump_size, has_exception, exception_code, "
    "exception_address, module_name, module_version, first_received_ms, last_received_ms, arrivals";

// A prepared statement, finalized when it goes away.
class Statement {
public:
    Statement(sqlite3* database, const char* sql) {
        if (sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t number) { sqlite3_bind_int64(statement_, index, number); }
    std::string text(int column) const {
        auto bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Another process holding the write lock past the busy wait is a database
// that cannot be reached now; anything else is a refusal.
IndexError errorOf(int code) {
    return code == SQLITE_BUSY || code == SQLITE_LOCKED ? IndexError::Unavailable : IndexError::Failed;
}

// SQLite integers are signed 64-bit: unsigned addresses are kept bit for bit.
std::int64_t asStored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t fromStored(std::int64_t value) { return static_cast<std::uint64_t>(value); }

StoredCrash readCrash(const Statement& row) {
    StoredCrash crash;
    crash.sha256 = row.text(0);
    crash.product = row.text(1);
    crash.platform = row.text(2);
    crash.version = row.text(3);
    crash.osVersion = row.text(4);
    crash.dumpName = row.text(5);
    crash.dumpSize = fromStored(row.number(6));
    crash.hasException = row.number(7) != 0;
    crash.exceptionCode = static_cast<std::uint32_t>(row.number(8));
    crash.exceptionAddress = fromStored(row.number(9));
    crash.moduleName = row.text(10);
    crash.moduleVersion = row.text(11);
    crash.firstReceivedMs = row.number(12);
    crash.lastReceivedMs = row.number(13);
    crash.arrivals = row.number(14);
    return crash;
}

std::string lastError(sqlite3* database) {
    return sqlite3_errmsg(database);
}

// Runs a statement that returns no rows; false and the reason on failure.
bool execute(sqlite3* database, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : lastError(database);
    sqlite3_free(message);
    return false;
}

// PRAGMA quick_check answers one row "ok", or rows naming each problem found.
std::string quickCheckProblem(sqlite3* database) {
    Statement check(database, "PRAGMA quick_check");
    if (!check.valid()) return lastError(database);
    std::string problems;
    int step;
    while ((step = sqlite3_step(check.get())) == SQLITE_ROW) {
        std::string row = check.text(0);
        if (row == "ok") continue;
        if (!problems.empty()) problems += "; ";
        if (problems.size() > 300) return problems + "...";
        problems += row;
    }
    if (step != SQLITE_DONE && problems.empty()) problems = lastError(database);
    return problems;
}

bool migrate(sqlite3* database, std::string& error) {
    if (!execute(database, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error))
        return false;
    constexpr std::int64_t known = std::size(migrations);
    // The version is read inside the write transaction, so that two processes
    // starting at once on one file never run the same step twice.
    for (;;) {
        if (!execute(database, "BEGIN IMMEDIATE", error)) return false;
        sqlite3_stmt* query = nullptr;
        std::int64_t version = 0;
        if (sqlite3_prepare_v2(database, "SELECT MAX(version) FROM schema_version", -1, &query, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW)
            version = sqlite3_column_int64(query, 0);
        sqlite3_finalize(query);
        std::string ignored;
        if (version > known) {
            execute(database, "ROLLBACK", ignored);
            error = "the index was made by a newer receiver (schema version " + std::to_string(version) + ")";
            return false;
        }
        if (version == known) return execute(database, "COMMIT", error);
        std::string step = std::string(migrations[version]) + "INSERT INTO schema_version (version) VALUES (" +
                           std::to_string(version + 1) + ");COMMIT;";
        if (!execute(database, step.c_str(), error)) {
            execute(database, "ROLLBACK", ignored);
            return false;
        }
    }
}

} // namespace

std::unique_ptr<SqliteCrashIndex> SqliteCrashIndex::open(const std::filesystem::path& file, std::string& error) {
    sqlite3* database = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &database, flags, nullptr) != SQLITE_OK) {
        error = database ? sqlite3_errmsg(database) : "cannot open the index";
        sqlite3_close(database);
        return nullptr;
    }
    std::unique_ptr<SqliteCrashIndex> index(new SqliteCrashIndex(database));
    auto damaged = [&](const std::string& problem) {
        error = "the index " + file.string() + " is damaged (" + problem +
                "); rebuild it from the stored dumps with: crashreporter-receiver --config FILE --reindex";
        return nullptr;
    };
    // WAL keeps readers and the writer apart; FULL syncs the WAL on every commit,
    // which is what makes a committed row survive a power cut. The busy wait
    // first: another process may be opening the same file.
    std::string problem;
    if (!execute(database, "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", problem))
        return damaged(problem);
    // A damaged page would otherwise surface only later, as failing uploads and pages.
    problem = quickCheckProblem(database);
    if (!problem.empty()) return damaged("PRAGMA quick_check: " + problem);
    if (!migrate(database, problem)) return damaged(problem);
    return index;
}

SqliteCrashIndex::~SqliteCrashIndex() {
    sqlite3_close(database_);
}

namespace {

constexpr const char* upsertSql =
    "INSERT INTO crashes (sha256, product, platform, version, os_version, dump_name, dump_size, "
    "has_exception, exception_code, exception_address, module_name, module_version, "
    "first_received_ms, last_received_ms, arrivals) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, 1) "
    "ON CONFLICT (sha256) DO UPDATE SET arrivals = arrivals + 1, "
    "last_received_ms = max(last_received_ms, excluded.last_received_ms) "
    "RETURNING arrivals";

void bindCrash(Statement& upsert, const StoredCrash& crash) {
    upsert.bind(1, crash.sha256);
    upsert.bind(2, crash.product);
    upsert.bind(3, crash.platform);
    upsert.bind(4, crash.version);
    upsert.bind(5, crash.osVersion);
    upsert.bind(6, crash.dumpName);
    upsert.bind(7, asStored(crash.dumpSize));
    upsert.bind(8, std::int64_t{crash.hasException});
    upsert.bind(9, std::int64_t{crash.exceptionCode});
    upsert.bind(10, asStored(crash.exceptionAddress));
    upsert.bind(11, crash.moduleName);
    upsert.bind(12, crash.moduleVersion);
    upsert.bind(13, crash.lastReceivedMs);
}

} // namespace

WriteResult SqliteCrashIndex::recordArrivals(std::span<const StoredCrash> crashes) {
    std::lock_guard lock(mutex_);
    int step = sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (step != SQLITE_OK) return {errorOf(step)};
    Statement upsert(database_, upsertSql);
    step = upsert.valid() ? SQLITE_DONE : sqlite3_errcode(database_);
    for (const StoredCrash& crash : crashes) {
        if (step != SQLITE_DONE) break;
        sqlite3_reset(upsert.get());
        bindCrash(upsert, crash);
        step = sqlite3_step(upsert.get());
        if (step == SQLITE_ROW) step = sqlite3_step(upsert.get());
    }
    sqlite3_reset(upsert.get());
    if (step == SQLITE_DONE) {
        step = sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
        if (step == SQLITE_OK) return {};
    }
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    return {errorOf(step)};
}

ArrivalResult SqliteCrashIndex::recordArrival(const StoredCrash& crash) {
    std::lock_guard lock(mutex_);
    // One statement is one transaction: the row and its count commit together.
    Statement upsert(database_, upsertSql);
    if (!upsert.valid()) return {0, errorOf(sqlite3_errcode(database_))};
    bindCrash(upsert, crash);
    int step = sqlite3_step(upsert.get());
    if (step != SQLITE_ROW) return {0, errorOf(step)};
    std::int64_t arrivals = upsert.number(0);
    // The statement commits when it has run to its end.
    step = sqlite3_step(upsert.get());
    if (step != SQLITE_DONE) return {0, errorOf(step)};
    return {arrivals, std::nullopt};
}

bool SqliteCrashIndex::addCrashes(const std::vector<StoredCrash>& crashes, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!execute(database_, "BEGIN IMMEDIATE", error)) return false;
    Statement insert(database_,
                     "INSERT OR IGNORE INTO crashes (sha256, product, platform, version, os_version, dump_name, "
                     "dump_size, has_exception, exception_code, exception_address, module_name, module_version, "
                     "first_received_ms, last_received_ms, arrivals) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
    bool inserted = insert.valid();
    for (std::size_t i = 0; inserted && i < crashes.size(); ++i) {
        const StoredCrash& crash = crashes[i];
        sqlite3_reset(insert.get());
        insert.bind(1, crash.sha256);
        insert.bind(2, crash.product);
        insert.bind(3, crash.platform);
        insert.bind(4, crash.version);
        insert.bind(5, crash.osVersion);
        insert.bind(6, crash.dumpName);
        insert.bind(7, asStored(crash.dumpSize));
        insert.bind(8, std::int64_t{crash.hasException});
        insert.bind(9, std::int64_t{crash.exceptionCode});
        insert.bind(10, asStored(crash.exceptionAddress));
        insert.bind(11, crash.moduleName);
        insert.bind(12, crash.moduleVersion);
        insert.bind(13, crash.firstReceivedMs);
        insert.bind(14, crash.lastReceivedMs);
        insert.bind(15, crash.arrivals);
        inserted = sqlite3_step(insert.get()) == SQLITE_DONE;
    }
    if (inserted && execute(database_, "COMMIT", error)) return true;
    if (error.empty()) error = lastError(database_);
    std::string ignored;
    execute(database_, "ROLLBACK", ignored);
    return false;
}

QueryResult<std::optional<StoredCrash>> SqliteCrashIndex::find(const std::string& sha256) {
    std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT ") + crashColumns + " FROM crashes WHERE sha256 = ?1";
    Statement query(database_, sql.c_str());
    if (!query.valid()) return QueryResult<std::optional<StoredCrash>>::failed(lastError(database_));
    query.bind(1, sha256);
    int step = sqlite3_step(query.get());
    if (step == SQLITE_ROW) return {readCrash(query), {}};
    if (step == SQLITE_DONE) return {std::optional<StoredCrash>(), {}};
    return QueryResult<std::optional<StoredCrash>>::failed(lastError(database_));
}

QueryResult<std::vector<ModuleSummary>> SqliteCrashIndex::moduleSummaries(int limit) {
    std::lock_guard lock(mutex_);
    // Window functions over the groups order products and versions by their
    // newest crash, so the inbox reads newest first at every level.
    // A processed crash is filed under its first own frame's module, an
    // unprocessed one under the module holding the exception address.
    Statement query(database_, R"sql(
        WITH filed AS (SELECT sha256, product, version, arrivals, last_received_ms,
                              CASE WHEN filed_module <> '' THEN filed_module ELSE module_name END AS module
                         FROM crashes)
        SELECT product, version, module, COUNT(*), SUM(arrivals), MAX(last_received_ms),
               (SELECT c.sha256 FROM filed c
                 WHERE c.product = g.product AND c.version = g.version AND c.module = g.module
                 ORDER BY c.last_received_ms DESC LIMIT 1)
          FROM filed g
         GROUP BY product, version, module
         ORDER BY MAX(MAX(last_received_ms)) OVER (PARTITION BY product) DESC, product,
                  MAX(MAX(last_received_ms)) OVER (PARTITION BY product, version) DESC, version,
                  MAX(last_received_ms) DESC, module
         LIMIT ?1)sql");
    if (!query.valid()) return QueryResult<std::vector<ModuleSummary>>::failed(lastError(database_));
    query.bind(1, std::int64_t{limit});
    std::vector<ModuleSummary> summaries;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        summaries.push_back({query.text(0), query.text(1), query.text(2), query.number(3), query.number(4),
                             query.number(5), query.text(6)});
    }
    if (step != SQLITE_DONE) return QueryResult<std::vector<ModuleSummary>>::failed(lastError(database_));
    return {std::move(summaries), {}};
}

QueryResult<std::vector<StoredCrash>> SqliteCrashIndex::newestCrashes(int limit) {
    std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT ") + crashColumns +
                      " FROM crashes ORDER BY last_received_ms DESC, sha256 LIMIT ?1";
    Statement query(database_, sql.c_str());
    if (!query.valid()) return QueryResult<std::vector<StoredCrash>>::failed(lastError(database_));
    query.bind(1, std::int64_t{limit});
    std::vector<StoredCrash> crashes;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) crashes.push_back(readCrash(query));
    if (step != SQLITE_DONE) return QueryResult<std::vector<StoredCrash>>::failed(lastError(database_));
    return {std::move(crashes), {}};
}

std::vector<StoredCrash> SqliteCrashIndex::readableRows(const std::filesystem::path& file,
                                                  const std::vector<std::string>& wanted) {
    std::vector<StoredCrash> rows;
    sqlite3* database = nullptr;
    if (sqlite3_open_v2(file.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(database);
        return rows;
    }
    std::unordered_set<std::string> found;
    {
        std::string sql = std::string("SELECT ") + crashColumns + " FROM crashes";
        Statement scan(database, sql.c_str());
        while (scan.valid() && sqlite3_step(scan.get()) == SQLITE_ROW) {
            rows.push_back(readCrash(scan));
            found.insert(rows.back().sha256);
        }
        // The key's own b-tree may reach rows that lie past a damaged table page.
        std::string lookupSql = sql + " WHERE sha256 = ?1";
        Statement lookup(database, lookupSql.c_str());
        for (const std::string& sha256 : wanted) {
            if (!lookup.valid() || found.count(sha256)) continue;
            sqlite3_reset(lookup.get());
            lookup.bind(1, sha256);
            if (sqlite3_step(lookup.get()) == SQLITE_ROW && lookup.text(0) == sha256) {
                rows.push_back(readCrash(lookup));
                found.insert(sha256);
            }
        }
    }
    sqlite3_close(database);
    return rows;
}

namespace {

// Runs `body` inside one write transaction, committed when it returns true.
template <typename Body>
bool inTransaction(sqlite3* database, Body body) {
    std::string error;
    if (!execute(database, "BEGIN IMMEDIATE", error)) return false;
    if (body() && execute(database, "COMMIT", error)) return true;
    execute(database, "ROLLBACK", error);
    return false;
}

bool runToEnd(Statement& statement) {
    return statement.valid() && sqlite3_step(statement.get()) == SQLITE_DONE;
}

} // namespace

std::optional<ProcessingJob> SqliteCrashIndex::claimProcessingJob(std::int64_t nowMs, std::int64_t leaseMs,
                                                            std::int64_t maxAttempts) {
    std::lock_guard lock(mutex_);
    std::optional<ProcessingJob> job;
    bool committed = inTransaction(database_, [&] {
        Statement spent(database_,
                        "UPDATE crashes SET processing_state = 'failed', "
                        "processing_reason = 'the processor ended without an answer on every try' "
                        "WHERE processing_state = 'running' AND processing_lease_ms < ?1 "
                        "AND processing_attempts >= ?2");
        spent.bind(1, nowMs);
        spent.bind(2, maxAttempts);
        if (!runToEnd(spent)) return false;
        // The first condition is crashes_waiting's own, so the next job is read
        // from that index in order.
        Statement claim(database_,
                        "UPDATE crashes SET processing_state = 'running', "
                        "processing_attempts = processing_attempts + 1, processing_lease_ms = ?1 + ?2 "
                        "WHERE rowid = (SELECT rowid FROM crashes WHERE processing_state IN ('pending', 'running') "
                        "AND (processing_state = 'pending' OR processing_lease_ms < ?1) "
                        "ORDER BY processing_state, last_received_ms LIMIT 1) "
                        "RETURNING sha256, processing_attempts");
        if (!claim.valid()) return false;
        claim.bind(1, nowMs);
        claim.bind(2, leaseMs);
        int step = sqlite3_step(claim.get());
        if (step == SQLITE_ROW) {
            job = ProcessingJob{claim.text(0), claim.number(1)};
            step = sqlite3_step(claim.get());
        }
        return step == SQLITE_DONE;
    });
    if (!committed) return std::nullopt;
    return job;
}

bool SqliteCrashIndex::finishProcessingJob(const std::string& sha256, const std::string& processed,
                                           const std::vector<std::string>& missingSymbolKeys,
                                           const std::string& crashModule) {
    std::lock_guard lock(mutex_);
    return inTransaction(database_, [&] {
        Statement done(database_,
                       "UPDATE crashes SET processing_state = 'done', processing_reason = '', processed = ?2, "
                       "filed_module = ?3 WHERE sha256 = ?1");
        done.bind(1, sha256);
        done.bind(2, processed);
        done.bind(3, crashModule);
        Statement forget(database_, "DELETE FROM missing_symbols WHERE sha256 = ?1");
        forget.bind(1, sha256);
        if (!runToEnd(done) || !runToEnd(forget)) return false;
        for (const std::string& key : missingSymbolKeys) {
            Statement missing(database_, "INSERT OR IGNORE INTO missing_symbols (symbol_key, sha256) VALUES (?1, ?2)");
            missing.bind(1, key);
            missing.bind(2, sha256);
            if (!runToEnd(missing)) return false;
        }
        return true;
    });
}

bool SqliteCrashIndex::failProcessingJob(const std::string& sha256, const std::string& reason, std::int64_t maxAttempts) {
    std::lock_guard lock(mutex_);
    Statement failed(database_,
                     "UPDATE crashes SET processing_reason = ?2, processing_lease_ms = 0, "
                     "processing_state = CASE WHEN processing_attempts >= ?3 THEN 'failed' ELSE 'pending' END "
                     "WHERE sha256 = ?1");
    failed.bind(1, sha256);
    failed.bind(2, reason);
    failed.bind(3, maxAttempts);
    return runToEnd(failed);
}

std::optional<std::int64_t> SqliteCrashIndex::requeueCrashesMissing(const std::string& symbolKey) {
    std::lock_guard lock(mutex_);
    Statement requeue(database_,
                      "UPDATE crashes SET processing_state = 'pending', processing_attempts = 0, "
                      "processing_lease_ms = 0 WHERE processing_state IN ('done', 'failed') AND sha256 IN "
                      "(SELECT sha256 FROM missing_symbols WHERE symbol_key = ?1)");
    requeue.bind(1, symbolKey);
    if (!runToEnd(requeue)) return std::nullopt;
    return sqlite3_changes64(database_);
}

std::optional<ProcessingStatus> SqliteCrashIndex::processingStatus(const std::string& sha256) {
    std::lock_guard lock(mutex_);
    Statement query(database_,
                    "SELECT processing_state, processing_reason, processed, processing_attempts FROM crashes "
                    "WHERE sha256 = ?1");
    if (!query.valid()) return std::nullopt;
    query.bind(1, sha256);
    if (sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
    return ProcessingStatus{query.text(0), query.text(1), query.text(2), query.number(3)};
}

} // namespace crashreporter
