/*
 * Keeps the crash index in one SQLite file: open sets up the connection and schema, and the other
 * methods each run one or more prepared statements on that connection. Statement wraps each
 * prepared statement and finalizes it on scope exit, and readCrash turns a row laid out as
 * crashColumns into a StoredCrash. Every query and write method locks mutex_ first, so calls on
 * one CrashIndex run one at a time. Arrivals go through an upsert keyed by sha256: a new dump
 * inserts a row, and a known one raises its count.
 */
#include "receiver/index/crash_index.h"

#include <sqlite3.h>

namespace crashreporter {
namespace {

// The UNIQUE sha256 column is the conflict target the upserts rely on, and crashes_by_group serves
// moduleSummaries' grouping; IF NOT EXISTS lets open run this on an existing file.
constexpr const char* schema = R"sql(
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
)sql";

// The order here is the column numbering readCrash reads (0 to 14), so the two must change
// together.
constexpr const char* crashColumns =
    "sha256, product, platform, version, os_version, dump_name, dump_size, has_exception, exception_code, "
    "exception_address, module_name, module_version, first_received_ms, last_received_ms, arrivals";

// A prepared statement, finalized when it goes away.
class Statement {
public:
    // On a failed prepare statement_ is null and valid() is false; callers check valid() before
    // binding or stepping, and finalizing null does nothing.
    Statement(sqlite3* database, const char* sql) {
        if (sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    // Copies are barred so each prepared statement is finalized exactly once.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }
    // SQLITE_TRANSIENT has SQLite copy the bytes, so `text` may be gone before the statement
    // steps; the explicit size keeps bytes past a NUL.
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t number) { sqlite3_bind_int64(statement_, index, number); }
    // The text is fetched before its byte count, which then measures that text; an SQL NULL reads
    // as an empty string.
    std::string text(int column) const {
        auto bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// SQLite integers are signed 64-bit: unsigned addresses are kept bit for bit.
std::int64_t asStored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// For example 0xFFFFFFFFFFFFFFFF is stored as -1 and reads back as 0xFFFFFFFFFFFFFFFF.
std::uint64_t fromStored(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// signature, groupId and purged have no column here, so they keep their defaults.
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

} // namespace

// FULLMUTEX opens the connection in serialized mode. A failed open may still hand back a handle,
// so the message is read from it before it is closed.
std::unique_ptr<CrashIndex> CrashIndex::open(const std::filesystem::path& file, std::string& error) {
    sqlite3* database = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &database, flags, nullptr) != SQLITE_OK) {
        error = database ? sqlite3_errmsg(database) : "cannot open the index";
        sqlite3_close(database);
        return nullptr;
    }
    // From here the CrashIndex owns the handle, so returning nullptr below closes it through the
    // destructor.
    std::unique_ptr<CrashIndex> index(new CrashIndex(database));
    // WAL keeps readers and the writer apart; FULL syncs the WAL on every commit,
    // which is what makes a committed row survive a power cut.
    const char* setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000;";
    char* message = nullptr;
    if (sqlite3_exec(database, setup, nullptr, nullptr, &message) != SQLITE_OK ||
        sqlite3_exec(database, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : "cannot set up the index";
        sqlite3_free(message);
        return nullptr;
    }
    return index;
}

CrashIndex::~CrashIndex() {
    sqlite3_close(database_);
}

namespace {

// ?13 fills both times, so a new row starts with first and last received equal and one arrival. A
// known sha256 changes only arrivals and last_received_ms, and max keeps a late older upload from
// moving that time back: a row at 2000 with 3 arrivals, hit at 1500, stays at 2000 with 4.
constexpr const char* upsertSql =
    "INSERT INTO crashes (sha256, product, platform, version, os_version, dump_name, dump_size, "
    "has_exception, exception_code, exception_address, module_name, module_version, "
    "first_received_ms, last_received_ms, arrivals) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, 1) "
    "ON CONFLICT (sha256) DO UPDATE SET arrivals = arrivals + 1, "
    "last_received_ms = max(last_received_ms, excluded.last_received_ms) "
    "RETURNING arrivals";

// The numbers match upsertSql's ?1 to ?13; firstReceivedMs and arrivals of the crash are not
// bound, as the statement derives them.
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

// BEGIN IMMEDIATE takes the write lock before any row is written. An empty span commits an empty
// transaction and returns true.
bool CrashIndex::recordArrivals(std::span<const StoredCrash> crashes) {
    std::lock_guard lock(mutex_);
    if (sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    Statement upsert(database_, upsertSql);
    bool recorded = upsert.valid();
    for (const StoredCrash& crash : crashes) {
        if (!recorded) break;
        // The reset lets the one prepared statement run again, and bindCrash rebinds every
        // parameter.
        sqlite3_reset(upsert.get());
        bindCrash(upsert, crash);
        // Each upsert must give its one RETURNING row and then finish; the first that does not
        // stops the loop.
        recorded = sqlite3_step(upsert.get()) == SQLITE_ROW && sqlite3_step(upsert.get()) == SQLITE_DONE;
    }
    // The reset leaves the statement finished before COMMIT or ROLLBACK runs.
    sqlite3_reset(upsert.get());
    if (recorded && sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    // Any failure, including a refused COMMIT, rolls the whole batch back.
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

// Runs in autocommit, so the returned count is the committed one: 1 for a new dump, 4 for a dump
// seen three times before.
std::optional<std::int64_t> CrashIndex::recordArrival(const StoredCrash& crash) {
    std::lock_guard lock(mutex_);
    // One statement is one transaction: the row and its count commit together.
    Statement upsert(database_,
                     "INSERT INTO crashes (sha256, product, platform, version, os_version, dump_name, dump_size, "
                     "has_exception, exception_code, exception_address, module_name, module_version, "
                     "first_received_ms, last_received_ms, arrivals) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, 1) "
                     "ON CONFLICT (sha256) DO UPDATE SET arrivals = arrivals + 1, "
                     "last_received_ms = max(last_received_ms, excluded.last_received_ms) "
                     "RETURNING arrivals");
    if (!upsert.valid()) return std::nullopt;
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
    // No row means the insert or update did not take place.
    if (sqlite3_step(upsert.get()) != SQLITE_ROW) return std::nullopt;
    std::int64_t arrivals = upsert.number(0);
    // The statement commits when it has run to its end.
    if (sqlite3_step(upsert.get()) != SQLITE_DONE) return std::nullopt;
    return arrivals;
}

// An unknown sha256 and a failed prepare both give an empty optional.
std::optional<StoredCrash> CrashIndex::find(const std::string& sha256) {
    std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT ") + crashColumns + " FROM crashes WHERE sha256 = ?1";
    Statement query(database_, sql.c_str());
    if (!query.valid()) return std::nullopt;
    query.bind(1, sha256);
    if (sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
    return readCrash(query);
}

// Each line is one (product, version, module) with its distinct dumps, summed arrivals, latest
// time and, from the subquery, its newest crash's sha256. Products sort by their newest crash,
// then versions within a product, then modules: product A with newest 900 comes before B with 500,
// whatever their names, and names only break ties.
std::vector<ModuleSummary> CrashIndex::moduleSummaries() {
    std::lock_guard lock(mutex_);
    // Window functions over the groups order products and versions by their
    // newest crash, so the inbox reads newest first at every level.
    Statement query(database_, R"sql(
        SELECT product, version, module_name, COUNT(*), SUM(arrivals), MAX(last_received_ms),
               (SELECT c.sha256 FROM crashes c
                 WHERE c.product = g.product AND c.version = g.version AND c.module_name = g.module_name
                 ORDER BY c.last_received_ms DESC LIMIT 1)
          FROM crashes g
         GROUP BY product, version, module_name
         ORDER BY MAX(MAX(last_received_ms)) OVER (PARTITION BY product) DESC, product,
                  MAX(MAX(last_received_ms)) OVER (PARTITION BY product, version) DESC, version,
                  MAX(last_received_ms) DESC, module_name)sql");
    std::vector<ModuleSummary> summaries;
    // A failed prepare gives an empty list.
    if (!query.valid()) return summaries;
    while (sqlite3_step(query.get()) == SQLITE_ROW) {
        summaries.push_back({query.text(0), query.text(1), query.text(2), query.number(3), query.number(4),
                             query.number(5), query.text(6)});
    }
    return summaries;
}

// sha256 orders crashes with the same time, so pages stay stable. SQLite reads a negative LIMIT as
// no limit.
std::vector<StoredCrash> CrashIndex::newestCrashes(int limit) {
    std::lock_guard lock(mutex_);
    std::string sql = std::string("SELECT ") + crashColumns +
                      " FROM crashes ORDER BY last_received_ms DESC, sha256 LIMIT ?1";
    Statement query(database_, sql.c_str());
    std::vector<StoredCrash> crashes;
    if (!query.valid()) return crashes;
    query.bind(1, std::int64_t{limit});
    while (sqlite3_step(query.get()) == SQLITE_ROW) crashes.push_back(readCrash(query));
    return crashes;
}

} // namespace crashreporter
