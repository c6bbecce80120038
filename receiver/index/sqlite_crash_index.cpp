#include "receiver/index/sqlite_crash_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "receiver/index/group_rules.h"
#include "receiver/index/group_search.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/processing/search_terms.h"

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
)sql",
    // Indexes for a large index: the symbol list of one crash (rewritten when
    // it is processed again), and the queue in claim order. The queue index
    // holds only the jobs still waiting or running, so it stays as small as
    // the backlog however many crashes are done.
    R"sql(
CREATE INDEX missing_symbols_by_crash ON missing_symbols (sha256);
CREATE INDEX crashes_waiting ON crashes (processing_state, last_received_ms)
  WHERE processing_state IN ('pending', 'running');
)sql",
    // Crash groups: one per product and signature, with counters kept as
    // crashes arrive, the count per version, the refused uploads per day, the
    // queue of group events for the webhook, and purged dumps. Rows stored
    // before this step get their group right after it (groupUngroupedCrashes).
    R"sql(
CREATE TABLE crash_groups (
  id INTEGER PRIMARY KEY,
  product TEXT NOT NULL,
  signature TEXT NOT NULL,
  crashes INTEGER NOT NULL DEFAULT 0,
  arrivals INTEGER NOT NULL DEFAULT 0,
  first_version TEXT NOT NULL DEFAULT '',
  first_seen_ms INTEGER NOT NULL DEFAULT 0,
  last_version TEXT NOT NULL DEFAULT '',
  last_seen_ms INTEGER NOT NULL DEFAULT 0,
  version_count INTEGER NOT NULL DEFAULT 0,
  fixed_in TEXT NOT NULL DEFAULT '',
  regressed_in TEXT NOT NULL DEFAULT '',
  newest_sha256 TEXT NOT NULL DEFAULT '',
  UNIQUE (product, signature)
);
CREATE INDEX crash_groups_by_last_seen ON crash_groups (last_seen_ms, id) WHERE crashes > 0;
CREATE INDEX crash_groups_by_product ON crash_groups (product, last_seen_ms, id) WHERE crashes > 0;
CREATE TABLE group_versions (
  group_id INTEGER NOT NULL,
  version TEXT NOT NULL,
  crashes INTEGER NOT NULL DEFAULT 0,
  arrivals INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, version)
);
CREATE INDEX group_versions_by_version ON group_versions (version, group_id);
ALTER TABLE crashes ADD COLUMN signature TEXT NOT NULL DEFAULT '';
ALTER TABLE crashes ADD COLUMN group_id INTEGER;
ALTER TABLE crashes ADD COLUMN purged INTEGER NOT NULL DEFAULT 0;
CREATE INDEX crashes_by_group_id ON crashes (group_id, last_received_ms);
CREATE INDEX crashes_by_age ON crashes (purged, first_received_ms);
CREATE TABLE refusals (
  day TEXT NOT NULL,
  product TEXT NOT NULL,
  reason TEXT NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (day, product, reason)
);
CREATE TABLE group_events (
  id INTEGER PRIMARY KEY,
  group_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  product TEXT NOT NULL,
  signature TEXT NOT NULL,
  version TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt_ms INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'queued'
);
CREATE INDEX group_events_by_state ON group_events (state, id);
)sql",
    R"sql(
CREATE TABLE symbol_fetches (
  symbol_key TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  until_ms INTEGER NOT NULL
);
)sql",
    // Symbol files that broke processing, not read again until replaced.
    R"sql(
CREATE TABLE unusable_symbols (
  symbol_key TEXT PRIMARY KEY,
  reason TEXT NOT NULL,
  marked_ms INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // Triage: ignored groups, merges (a merged group's crashes are filed under
    // merged_into; its row stays so that unmerging can restore it), the group
    // a processed crash emptied a group into, and every action with its user.
    R"sql(
ALTER TABLE crash_groups ADD COLUMN ignored INTEGER NOT NULL DEFAULT 0;
ALTER TABLE crash_groups ADD COLUMN merged_into INTEGER NOT NULL DEFAULT 0;
ALTER TABLE crash_groups ADD COLUMN emptied_into INTEGER NOT NULL DEFAULT 0;
CREATE INDEX crash_groups_merged ON crash_groups (merged_into) WHERE merged_into <> 0;
CREATE TABLE group_history (
  id INTEGER PRIMARY KEY,
  group_id INTEGER NOT NULL,
  user_name TEXT NOT NULL,
  action TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  into_id INTEGER NOT NULL DEFAULT 0,
  time_ms INTEGER NOT NULL
);
CREATE INDEX group_history_by_group ON group_history (group_id, id);
CREATE INDEX crashes_by_group_first ON crashes (group_id, first_received_ms);
ALTER TABLE crashes ADD COLUMN signature_rule INTEGER NOT NULL DEFAULT 1;
UPDATE crashes SET signature_rule = 0 WHERE processing_state = 'done' AND processed LIKE '%"inlined":[{%';
CREATE INDEX crashes_to_sign_again ON crashes (sha256) WHERE signature_rule = 0;
)sql",
    // Users, their sessions (by the SHA-256 of the id) and failed sign-ins.
    R"sql(
CREATE TABLE users (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
CREATE TABLE sessions (
  id_hash TEXT PRIMARY KEY,
  user_name TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  idle_until_ms INTEGER NOT NULL,
  expires_ms INTEGER NOT NULL
);
CREATE INDEX sessions_by_user ON sessions (user_name);
CREATE TABLE sign_in_failures (
  subject TEXT NOT NULL,
  at_ms INTEGER NOT NULL
);
CREATE INDEX sign_in_failures_by_subject ON sign_in_failures (subject, at_ms);
CREATE INDEX sign_in_failures_by_age ON sign_in_failures (at_ms);
)sql",
    // Search, charts and top crashers. Per group: its crashes per UTC day of
    // their first arrival and per OS version, kept by triggers at every change
    // of a crash's group (arrival, move), so that charts and counts read a few
    // rows instead of the group's crashes; and its search text (group_search.h),
    // an FTS5 trigram table whose rowid is the group's id, started with the
    // signature when the group is made. Filled here from the rows already stored.
    // Repeated uploads of one dump are not counted per day: a trigger on each
    // would take the day's row before the group's, the opposite of the order
    // every other write takes them in (which PostgreSQL would see as a deadlock).
    R"sql(
CREATE TABLE group_days (
  group_id INTEGER NOT NULL,
  day INTEGER NOT NULL,
  crashes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, day)
);
CREATE INDEX group_days_by_day ON group_days (day, group_id);
CREATE TABLE group_os_versions (
  group_id INTEGER NOT NULL,
  os_version TEXT NOT NULL,
  crashes INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, os_version)
);
CREATE TRIGGER crashes_join_group_counts AFTER UPDATE OF group_id ON crashes
WHEN new.group_id IS NOT old.group_id BEGIN
  UPDATE group_days SET crashes = crashes - 1
   WHERE group_id = old.group_id AND day = old.first_received_ms / 86400000;
  UPDATE group_os_versions SET crashes = crashes - 1
   WHERE group_id = old.group_id AND os_version = old.os_version;
  INSERT INTO group_days (group_id, day, crashes)
  SELECT new.group_id, new.first_received_ms / 86400000, 1 WHERE new.group_id IS NOT NULL
  ON CONFLICT (group_id, day) DO UPDATE SET crashes = crashes + 1;
  INSERT INTO group_os_versions (group_id, os_version, crashes)
  SELECT new.group_id, new.os_version, 1 WHERE new.group_id IS NOT NULL
  ON CONFLICT (group_id, os_version) DO UPDATE SET crashes = crashes + 1;
END;
CREATE TRIGGER crashes_insert_counts AFTER INSERT ON crashes WHEN new.group_id IS NOT NULL BEGIN
  INSERT INTO group_days (group_id, day, crashes) VALUES (new.group_id, new.first_received_ms / 86400000, 1)
  ON CONFLICT (group_id, day) DO UPDATE SET crashes = crashes + 1;
  INSERT INTO group_os_versions (group_id, os_version, crashes) VALUES (new.group_id, new.os_version, 1)
  ON CONFLICT (group_id, os_version) DO UPDATE SET crashes = crashes + 1;
END;
CREATE TRIGGER crashes_delete_counts AFTER DELETE ON crashes WHEN old.group_id IS NOT NULL BEGIN
  UPDATE group_days SET crashes = crashes - 1
   WHERE group_id = old.group_id AND day = old.first_received_ms / 86400000;
  UPDATE group_os_versions SET crashes = crashes - 1
   WHERE group_id = old.group_id AND os_version = old.os_version;
END;
INSERT INTO group_days (group_id, day, crashes)
SELECT group_id, first_received_ms / 86400000, COUNT(*) FROM crashes
 WHERE group_id IS NOT NULL GROUP BY group_id, first_received_ms / 86400000;
INSERT INTO group_os_versions (group_id, os_version, crashes)
SELECT group_id, os_version, COUNT(*) FROM crashes WHERE group_id IS NOT NULL GROUP BY group_id, os_version;
CREATE VIRTUAL TABLE group_search USING fts5(terms, tokenize = 'trigram case_sensitive 1');
-- A group's id may be used again once its row is gone (INTEGER PRIMARY KEY).
CREATE TRIGGER crash_groups_searchable AFTER INSERT ON crash_groups BEGIN
  DELETE FROM group_search WHERE rowid = new.id;
  INSERT INTO group_search (rowid, terms) VALUES (new.id, lower(new.signature));
END;
CREATE TRIGGER crash_groups_unsearchable AFTER DELETE ON crash_groups BEGIN
  DELETE FROM group_search WHERE rowid = old.id;
END;
INSERT INTO group_search (rowid, terms) SELECT id, lower(signature) FROM crash_groups;
CREATE INDEX crash_groups_by_first_version ON crash_groups (first_version, last_seen_ms) WHERE crashes > 0;
)sql",
    // Search folds case beyond ASCII (foldSearchCase, registered on every
    // connection as fold_search_case): new groups' text, and the text stored.
    R"sql(
DROP TRIGGER crash_groups_searchable;
CREATE TRIGGER crash_groups_searchable AFTER INSERT ON crash_groups BEGIN
  DELETE FROM group_search WHERE rowid = new.id;
  INSERT INTO group_search (rowid, terms) VALUES (new.id, fold_search_case(new.signature));
END;
UPDATE group_search SET terms = fold_search_case(terms);
)sql",
};


// The columns every schema has had (a damaged file may be of any age)...
constexpr const char* baseCrashColumns =
    "sha256, product, platform, version, os_version, dump_name, dump_size, has_exception, exception_code, "
    "exception_address, module_name, module_version, first_received_ms, last_received_ms, arrivals";
// ...and with the group a crash is in.
constexpr const char* crashColumns =
    "sha256, product, platform, version, os_version, dump_name, dump_size, has_exception, exception_code, "
    "exception_address, module_name, module_version, first_received_ms, last_received_ms, arrivals, "
    "signature, COALESCE(group_id, 0), purged";

} // namespace

// Statements prepared once for the life of the connection, by their SQL text:
// preparing every upload's writes anew cost more than running them.
class SqliteStatementCache {
public:
    // Does not own the connection: SqliteCrashIndex resets the cache before it closes the
    // connection, because sqlite3_close refuses a handle that still has unfinalized statements.
    explicit SqliteStatementCache(sqlite3* database) : database_(database) {}
    // Every statement ever prepared through get() is finalized here, and only here, since entries
    // are never removed while the cache lives.
    ~SqliteStatementCache() {
        for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    }
    // A copy would finalize the same handles a second time in its own destructor, so copying is
    // refused.
    SqliteStatementCache(const SqliteStatementCache&) = delete;
    SqliteStatementCache& operator=(const SqliteStatementCache&) = delete;

    // Null when it cannot be prepared (tried again when next asked).
    sqlite3_stmt* get(const char* sql) {
        // The key is a string_view over the caller's text, hashed and compared by content, so two
        // equal literals at different addresses share one entry. The text must outlive the cache,
        // which is why callers pass string literals, never a temporary std::string.
        auto found = statements_.find(sql);
        if (found != statements_.end()) return found->second;
        sqlite3_stmt* statement = nullptr;
        // SQLITE_PREPARE_PERSISTENT tells SQLite the statement is kept for long reuse. A failed
        // prepare caches nothing, so the next get() with the same text prepares it again;
        // finalizing a null handle does nothing.
        if (sqlite3_prepare_v3(database_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        // A cached handle is shared by every caller of that text, so only one Statement may use it
        // at a time: callers hold mutex_, and a borrowing Statement resets it when it ends.
        statements_.emplace(sql, statement);
        return statement;
    }

private:
    // The writer connection this cache prepares on; closed by its owner, never by the cache.
    sqlite3* database_;
    // Grows to the number of distinct SQL texts callers pass, since nothing is ever removed.
    std::unordered_map<std::string_view, sqlite3_stmt*> statements_; // keys: the callers' SQL literals
};

namespace {

// Where a prepared statement comes from: prepared for it alone and finalized
// with it, or borrowed from a cache and reset when done.
struct StatementSource {
    // Implicit on purpose, so a sqlite3* or a cache can be handed straight to Statement or
    // GroupWriter.
    StatementSource(sqlite3* database) : database(database) {}
    // Borrowed mode: the Statement neither prepares nor finalizes, it only resets what it used.
    StatementSource(SqliteStatementCache& cache) : cache(&cache) {}
    // Exactly one of the two pointers is set, according to the constructor used.
    sqlite3* database = nullptr;
    SqliteStatementCache* cache = nullptr;
};

// Owns or borrows one prepared statement for the span of a C++ scope, so every early return still
// finalizes or resets it.
class Statement {
public:
    // An owned statement that fails to prepare is left null; valid() then reports it, and
    // stepOneRow and stepToEnd turn it into SQLITE_ERROR instead of stepping a null handle.
    Statement(StatementSource source, const char* sql) : borrowed_(source.cache != nullptr) {
        if (borrowed_) statement_ = source.cache->get(sql);
        else if (sqlite3_prepare_v2(source.database, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
    }
    // An owned handle is finalized, which is harmless when null. A borrowed one is reset and its
    // bindings cleared, so the cached statement holds no half-stepped run or old values when the
    // next caller takes it.
    ~Statement() {
        if (!borrowed_) {
            sqlite3_finalize(statement_);
        } else if (statement_) {
            sqlite3_reset(statement_);
            sqlite3_clear_bindings(statement_);
        }
    }
    // Copying would double the finalize or reset in the destructor.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // False when preparation failed; the connection's error message then tells why.
    bool valid() const { return statement_ != nullptr; }
    sqlite3_stmt* get() const { return statement_; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the string may die before the
    // statement steps. The length is passed explicitly, so the text may hold NUL bytes and needs
    // no terminator.
    void bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // Booleans and unsigned values are widened or converted to int64 by callers before binding,
    // since SQLite integers are signed 64-bit.
    void bind(int index, std::int64_t number) { sqlite3_bind_int64(statement_, index, number); }
    // Lets one Statement object run again with fresh values inside a loop, as the batch writers do
    // per crash.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    // Reports SQL NULL, which text() reads as an empty string and number() as 0, so a caller can
    // tell the two apart.
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    // The text pointer is fetched before its byte count so the count is that of the UTF-8 form; a
    // NULL column gives a null pointer and thus an empty string.
    std::string text(int column) const {
        auto bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    // A NULL column reads as 0.
    std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    // Null when preparation failed or a cache could not prepare the text.
    sqlite3_stmt* statement_ = nullptr;
    // Fixed at construction; it decides whether the destructor finalizes or only resets.
    bool borrowed_;
};

// Another process holding the write lock past the busy wait is a database
// that cannot be reached now; anything else is a refusal.
IndexError errorOf(int code) {
    // For example a step returning SQLITE_CONSTRAINT or SQLITE_CORRUPT maps to Failed, while a
    // busy wait that ran out maps to Unavailable.
    return code == SQLITE_BUSY || code == SQLITE_LOCKED ? IndexError::Unavailable : IndexError::Failed;
}

// SQLite integers are signed 64-bit: unsigned addresses are kept bit for bit.
std::int64_t asStored(std::uint64_t value) { return static_cast<std::int64_t>(value); }
// For example the address 2^63 is stored as -2^63 and read back as 2^63, so no bit is lost either
// way.
std::uint64_t fromStored(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Columns are read by position, in the order of baseCrashColumns and crashColumns. Only a
// statement that selected crashColumns (18 columns) fills signature, group and purged; one that
// selected baseCrashColumns (15) leaves their defaults.
StoredCrash readCrash(const Statement& row) {
    StoredCrash crash;
    crash.sha256 = row.text(0);
    crash.product = row.text(1);
    crash.platform = row.text(2);
    crash.version = row.text(3);
    crash.osVersion = row.text(4);
    crash.dumpName = row.text(5);
    // The dump size was stored bit for bit through asStored, so the conversion back restores it.
    crash.dumpSize = fromStored(row.number(6));
    crash.hasException = row.number(7) != 0;
    // The code was bound from a 32-bit unsigned value, so truncating back to 32 bits restores it
    // exactly.
    crash.exceptionCode = static_cast<std::uint32_t>(row.number(8));
    crash.exceptionAddress = fromStored(row.number(9));
    crash.moduleName = row.text(10);
    crash.moduleVersion = row.text(11);
    crash.firstReceivedMs = row.number(12);
    crash.lastReceivedMs = row.number(13);
    crash.arrivals = row.number(14);
    if (sqlite3_column_count(row.get()) > 15) {
        crash.signature = row.text(15);
        // Read through COALESCE(group_id, 0), so 0 means the crash is in no group yet.
        crash.groupId = row.number(16);
        crash.purged = row.number(17) != 0;
    }
    return crash;
}

// fold_search_case(text): foldSearchCase, for the search text the schema's
// triggers store.
void foldSearchCaseFunction(sqlite3_context* context, int, sqlite3_value** arguments) {
    // A NULL argument folds as the empty string. The text pointer is asked for before its byte
    // count so the count matches the UTF-8 form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
    std::string folded =
        foldSearchCase(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(arguments[0]))));
    // SQLITE_TRANSIENT makes SQLite copy the result, since the local string dies when the function
    // returns.
    sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// Must be registered on every connection, writer and readers alike, before any schema work: the
// crash_groups insert trigger and the last migration call fold_search_case, so a connection
// without it would fail every new group. It is declared deterministic and without side effects.
bool addFunctions(sqlite3* database) {
    return sqlite3_create_function(database, "fold_search_case", 1,
                                   SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                   foldSearchCaseFunction, nullptr, nullptr) == SQLITE_OK;
}

// The message of the connection's latest failure, so it must be read before another call on the
// same connection replaces it.
std::string lastError(sqlite3* database) {
    return sqlite3_errmsg(database);
}

// Runs a statement that returns no rows; false and the reason on failure.
bool execute(sqlite3* database, const char* sql, std::string& error) {
    // sqlite3_exec runs every statement in the text in turn and stops at the first that fails,
    // which is what lets a migration step and its COMMIT run as one call.
    char* message = nullptr;
    if (sqlite3_exec(database, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // SQLite's own message when it gave one, else the connection's; the message buffer is released
    // with sqlite3_free either way.
    error = message ? message : lastError(database);
    sqlite3_free(message);
    return false;
}

// PRAGMA quick_check answers one row "ok", or rows naming each problem found.
std::string quickCheckProblem(sqlite3* database) {
    // A check that cannot even be prepared reports the preparation error as its problem, so the
    // file is treated as unreadable.
    Statement check(database, "PRAGMA quick_check");
    if (!check.valid()) return lastError(database);
    std::string problems;
    int step;
    while ((step = sqlite3_step(check.get())) == SQLITE_ROW) {
        std::string row = check.text(0);
        // A healthy file answers a single "ok" row, which adds nothing.
        if (row == "ok") continue;
        if (!problems.empty()) problems += "; ";
        // The message is capped: once the gathered text passes 300 bytes after a separator, it is
        // returned with "..." appended, so a badly damaged file does not produce an endless error
        // line.
        if (problems.size() > 300) return problems + "...";
        problems += row;
    }
    // A failing step counts as a problem only when no row named one; otherwise the rows already
    // gathered are returned.
    if (step != SQLITE_DONE && problems.empty()) problems = lastError(database);
    // Empty means the check passed.
    return problems;
}

} // namespace

// Read-only connections to the index file, lent one per read: a read runs in
// a transaction of its own (one snapshot for all its statements), on a
// connection no writer or other reader uses. Connections are made as readers
// come and kept for the next ones, a few at most.
class SqliteReaders {
public:
    // Nothing is opened here; connections are made on the first borrow and on each borrow that
    // finds none idle.
    explicit SqliteReaders(std::filesystem::path file) : file_(std::move(file)) {}
    // Only idle connections are closed; one still lent out returns through giveBack, so every
    // SqliteReader must end before this pool does.
    ~SqliteReaders() {
        for (sqlite3* connection : idle_) sqlite3_close(connection);
    }
    SqliteReaders(const SqliteReaders&) = delete;
    SqliteReaders& operator=(const SqliteReaders&) = delete;

    // An idle connection, or a new one; null with the reason when none opens.
    sqlite3* take(std::string& error) {
        {
            // The lock covers only the idle list; opening a new connection happens outside it, so
            // a slow open never blocks other readers taking or returning connections.
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                // The most recently returned connection is reused first.
                sqlite3* connection = idle_.back();
                idle_.pop_back();
                return connection;
            }
        }
        sqlite3* connection = nullptr;
        // NOMUTEX because each connection is used by one thread at a time between take and
        // giveBack. The function is registered since search reads may run fold_search_case, the
        // busy wait lets a read wait up to five seconds for a lock, and query_only makes any write
        // on this connection fail though the file opens read-write.
        if (sqlite3_open_v2(file_.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) ==
                SQLITE_OK &&
            addFunctions(connection) &&
            sqlite3_exec(connection, "PRAGMA busy_timeout=5000; PRAGMA query_only=1;", nullptr, nullptr, nullptr) ==
                SQLITE_OK)
            return connection;
        // sqlite3_open_v2 usually returns a handle carrying its error even on failure, and that
        // message is kept; closing a null handle does nothing.
        error = connection ? sqlite3_errmsg(connection) : "cannot open the index";
        sqlite3_close(connection);
        return nullptr;
    }

    // Keeps at most eight idle connections: after twelve concurrent reads, eight are kept for
    // later readers and four are closed.
    void giveBack(sqlite3* connection) {
        constexpr std::size_t maxIdle = 8;
        std::lock_guard lock(mutex_);
        if (idle_.size() < maxIdle) idle_.push_back(connection);
        else sqlite3_close(connection);
    }

    // Defined after SqliteReader, since it returns one by value.
    class SqliteReader borrow();

private:
    // The same file the writer connection opened.
    std::filesystem::path file_;
    // Guards idle_ only, since several HTTP workers borrow and return at once.
    std::mutex mutex_;
    // Used as a stack: the newest returned is the first taken.
    std::vector<sqlite3*> idle_;
};

// A reader's connection for one read, inside its read transaction.
class SqliteReader {
public:
    // A failed borrow still builds a reader, with a null connection and the reason, so callers
    // test it with operator bool and report error().
    SqliteReader(SqliteReaders& readers, sqlite3* connection, std::string error)
        : readers_(readers), connection_(connection), error_(std::move(error)) {}
    // A failed borrow holds nothing to return.
    ~SqliteReader() {
        if (!connection_) return;
        // Autocommit off means the BEGIN from borrow is still open; ending it releases the read
        // snapshot, so the next borrower starts a fresh one instead of seeing old data.
        if (sqlite3_get_autocommit(connection_) == 0) sqlite3_exec(connection_, "COMMIT", nullptr, nullptr, nullptr);
        readers_.giveBack(connection_);
    }
    SqliteReader(const SqliteReader&) = delete;
    SqliteReader& operator=(const SqliteReader&) = delete;

    // False when no connection could be opened or its transaction could not begin.
    explicit operator bool() const { return connection_ != nullptr; }
    // Valid for the reader's lifetime only; it goes back to the pool when the reader ends.
    sqlite3* get() const { return connection_; }
    // Empty when the borrow succeeded.
    const std::string& error() const { return error_; }

private:
    // The pool must outlive every reader it lends, since the destructor returns the connection
    // there.
    SqliteReaders& readers_;
    sqlite3* connection_;
    std::string error_;
};

// Returns a reader inside a deferred BEGIN: SQLite takes the snapshot at the first read, and every
// later statement of the same call sees that same snapshot.
SqliteReader SqliteReaders::borrow() {
    std::string error;
    sqlite3* connection = take(error);
    // A connection whose BEGIN fails is closed rather than returned to the pool, so a connection
    // in an unknown state is never lent again.
    if (connection && sqlite3_exec(connection, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(connection);
        sqlite3_close(connection);
        connection = nullptr;
    }
    // SqliteReader has neither copy nor move, so this relies on C++17's guaranteed elision of a
    // returned prvalue; returning a named local would not compile.
    return SqliteReader(*this, connection, std::move(error));
}

namespace {

// Created outside any transaction and harmless to repeat, so every later step can read and write
// the version table.
bool migrate(sqlite3* database, std::string& error) {
    if (!execute(database, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", error))
        return false;
    // A recorded version n means steps 0 to n-1 have run. On a fresh file MAX(version) over no
    // rows is NULL, which reads as 0, so step 0 runs and records 1.
    constexpr std::int64_t known = std::size(migrations);
    // The version is read inside the write transaction, so that two processes
    // starting at once on one file never run the same step twice.
    for (;;) {
        // BEGIN IMMEDIATE takes the write lock before the version is read, so a second process
        // waits here and then sees the version the first recorded.
        if (!execute(database, "BEGIN IMMEDIATE", error)) return false;
        sqlite3_stmt* query = nullptr;
        std::int64_t version = 0;
        if (sqlite3_prepare_v2(database, "SELECT MAX(version) FROM schema_version", -1, &query, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW)
            version = sqlite3_column_int64(query, 0);
        sqlite3_finalize(query);
        std::string ignored;
        // A version beyond the steps this code knows means a newer schema; the lock is released
        // and opening is refused rather than writing to tables whose shape is unknown.
        if (version > known) {
            execute(database, "ROLLBACK", ignored);
            error = "the index was made by a newer receiver (schema version " + std::to_string(version) + ")";
            return false;
        }
        // Up to date: the COMMIT ends the transaction that only read.
        if (version == known) return execute(database, "COMMIT", error);
        // The step, the row recording its version and the COMMIT go to one sqlite3_exec. For
        // example at version 3 this runs migrations[3], records 4 and commits, and the next pass
        // reads 4.
        std::string step = std::string(migrations[version]) + "INSERT INTO schema_version (version) VALUES (" +
                           std::to_string(version + 1) + ");COMMIT;";
        // sqlite3_exec stops at the failing statement, before the COMMIT, so the ROLLBACK undoes
        // both the partial step and its version row, and the step runs whole on the next open.
        if (!execute(database, step.c_str(), error)) {
            execute(database, "ROLLBACK", ignored);
            return false;
        }
    }
}

} // namespace

namespace {

// Runs `body` inside one write transaction, committed when it returns true.
template <typename Body>
bool inTransaction(sqlite3* database, Body body) {
    // The local error text is only for execute; callers read lastError after a failure.
    std::string error;
    // The write lock is taken at the start, so a body that reads and then writes never meets a
    // lock upgrade failing midway. The body must neither commit nor roll back itself.
    if (!execute(database, "BEGIN IMMEDIATE", error)) return false;
    // A body returning false, or a COMMIT that fails, both end in ROLLBACK, so nothing the body
    // wrote survives a failure.
    if (body() && execute(database, "COMMIT", error)) return true;
    execute(database, "ROLLBACK", error);
    return false;
}

// True only when the statement prepared and its first step reached SQLITE_DONE; a statement that
// yields a row counts as failed.
bool runToEnd(Statement& statement) {
    return statement.valid() && sqlite3_step(statement.get()) == SQLITE_DONE;
}

// Steps a statement that returns at most one row (RETURNING) to its end,
// handing the row to `read`. SQLITE_DONE when it ran; `found` says whether a row came.
template <typename Read>
int stepOneRow(Statement& statement, Read read, bool* found = nullptr) {
    // An invalid statement reports SQLITE_ERROR, so callers need no separate valid() check.
    if (!statement.valid()) return SQLITE_ERROR;
    int step = sqlite3_step(statement.get());
    // Set before any early return, so a caller can tell "ran and found nothing" (SQLITE_DONE with
    // found false) from a row.
    if (found) *found = step == SQLITE_ROW;
    if (step != SQLITE_ROW) return step;
    read(statement);
    // Steps once more so the statement runs to its end; a second row would return SQLITE_ROW here,
    // which callers treat as failure.
    return sqlite3_step(statement.get());
}

// For statements that return no rows, SQLITE_DONE is success and any other code is the failure to
// report.
int stepToEnd(Statement& statement) {
    return statement.valid() ? sqlite3_step(statement.get()) : SQLITE_ERROR;
}

// A crash's row as its group's counters need it.
struct GroupedCrash {
    // The key the group's newest_sha256 points at, and the row join_ updates.
    std::string sha256;
    // With signature, picks the group: (product, signature) is unique in crash_groups.
    std::string product;
    // The version row in group_versions this crash counts in.
    std::string version;
    // The crash's own signature; add() files it under a merge target's signature but still stores
    // this one on the crash row.
    std::string signature;
    // Moves the group's first_version and first_seen_ms when earlier than the group's.
    std::int64_t firstReceivedMs = 0;
    // Moves the group's last_version, last_seen_ms and newest_sha256 when not earlier than the
    // group's.
    std::int64_t lastReceivedMs = 0;
    // Every upload of the crash so far, all added to the group's and version's arrivals at once.
    std::int64_t arrivals = 0;
};

// A new crash in its group: created with it, or counted in, its first and
// last version and time moved when it is earlier or later. A group at 0
// crashes (all moved away) starts afresh. Returns the group's id, its crashes
// after counting, fixed_in and regressed_in.
constexpr const char* groupUpsertSql = R"sql(
INSERT INTO crash_groups (product, signature, crashes, arrivals, first_version, first_seen_ms, last_version,
                          last_seen_ms, version_count, newest_sha256)
VALUES (?1, ?2, 1, ?3, ?4, ?5, ?4, ?6, 1, ?7)
ON CONFLICT (product, signature) DO UPDATE SET
  crashes = crashes + 1,
  arrivals = arrivals + excluded.arrivals,
  first_version = CASE WHEN crashes = 0 OR excluded.first_seen_ms < first_seen_ms
                       THEN excluded.first_version ELSE first_version END,
  first_seen_ms = CASE WHEN crashes = 0 OR excluded.first_seen_ms < first_seen_ms
                       THEN excluded.first_seen_ms ELSE first_seen_ms END,
  last_version = CASE WHEN crashes = 0 OR excluded.last_seen_ms >= last_seen_ms
                      THEN excluded.last_version ELSE last_version END,
  newest_sha256 = CASE WHEN crashes = 0 OR excluded.last_seen_ms >= last_seen_ms
                       THEN excluded.newest_sha256 ELSE newest_sha256 END,
  last_seen_ms = CASE WHEN crashes = 0 OR excluded.last_seen_ms >= last_seen_ms
                      THEN excluded.last_seen_ms ELSE last_seen_ms END,
  version_count = CASE WHEN crashes = 0 THEN 1 ELSE version_count END,
  emptied_into = 0
WHERE merged_into = 0
RETURNING id, crashes, fixed_in, regressed_in, ignored)sql";

// The statements that keep groups' counters, prepared once per transaction.
class GroupWriter {
public:
    // All eight statements are made up front. From a cache they are borrowed and reset when the
    // writer ends; from a bare connection they are prepared for this writer and finalized with it.
    // One that fails to prepare does not stop construction: its step later returns SQLITE_ERROR.
    GroupWriter(StatementSource database, bool queueEvents)
        : queueEvents_(queueEvents),
          groupUpsert_(database, groupUpsertSql),
          versionUpsert_(database,
                         "INSERT INTO group_versions (group_id, version, crashes, arrivals) VALUES (?1, ?2, 1, ?3) "
                         "ON CONFLICT (group_id, version) DO UPDATE SET crashes = crashes + 1, "
                         "arrivals = arrivals + excluded.arrivals RETURNING crashes"),
          join_(database, "UPDATE crashes SET group_id = ?1, signature = ?2 WHERE sha256 = ?3"),
          mergedTarget_(database,
                        "SELECT t.signature FROM crash_groups g JOIN crash_groups t ON t.id = g.merged_into "
                        "WHERE g.product = ?1 AND g.signature = ?2 AND g.merged_into <> 0"),
          adjust_(database,
                  "UPDATE crash_groups SET version_count = version_count + ?2, "
                  "regressed_in = CASE WHEN ?3 <> '' THEN ?3 ELSE regressed_in END WHERE id = ?1"),
          repeatGroup_(database,
                       "UPDATE crash_groups SET arrivals = arrivals + 1, "
                       "last_version = CASE WHEN ?2 >= last_seen_ms THEN ?3 ELSE last_version END, "
                       "newest_sha256 = CASE WHEN ?2 >= last_seen_ms THEN ?4 ELSE newest_sha256 END, "
                       "last_seen_ms = max(last_seen_ms, ?2) WHERE id = ?1"),
          repeatVersion_(database,
                         "UPDATE group_versions SET arrivals = arrivals + 1 WHERE group_id = ?1 AND version = ?2"),
          event_(database,
                 "INSERT INTO group_events (group_id, kind, product, signature, version, created_ms, next_attempt_ms) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") {}

    // A crash in no group yet: into the group of its product and signature,
    // or the group that one is merged into (the crash keeps its own signature).
    // SQLITE_DONE, or the code of the step that failed.
    int add(const GroupedCrash& crash) {
        // Filed under its own signature unless the lookup below finds its group merged into
        // another.
        std::string filedUnder = crash.signature;
        // Reset because the writer is reused for every crash of a batch.
        mergedTarget_.reset();
        mergedTarget_.bind(1, crash.product);
        mergedTarget_.bind(2, crash.signature);
        // A row means the crash's own group is merged: its crashes count in the target, whose
        // signature is read here. No row leaves filedUnder unchanged, and the step still ends with
        // SQLITE_DONE.
        int found = stepOneRow(mergedTarget_, [&](const Statement& row) { filedUnder = row.text(0); });
        if (found != SQLITE_DONE) return found;
        // The upsert creates or counts the group. For example a group with 3 crashes, first seen
        // at 100 and last seen at 500, taking a crash first received at 50 and last at 600, moves
        // its first version and time to this crash's, and also its last version, newest crash and
        // last time.
        groupUpsert_.reset();
        groupUpsert_.bind(1, crash.product);
        groupUpsert_.bind(2, filedUnder);
        groupUpsert_.bind(3, crash.arrivals);
        groupUpsert_.bind(4, crash.version);
        groupUpsert_.bind(5, crash.firstReceivedMs);
        groupUpsert_.bind(6, crash.lastReceivedMs);
        groupUpsert_.bind(7, crash.sha256);
        std::int64_t groupId = 0, crashes = 0, versionCrashes = 0;
        std::string fixedIn, regressedIn;
        bool ignored = false, written = false;
        // The group's id and counters come back from RETURNING, so no second read of the row is
        // needed.
        int step = stepOneRow(
            groupUpsert_,
            [&](const Statement& row) {
                groupId = row.number(0);
                crashes = row.number(1);
                fixedIn = row.text(2);
                regressedIn = row.text(3);
                ignored = row.number(4) != 0;
            },
            &written);
        if (step != SQLITE_DONE) return step;
        if (!written) return SQLITE_CONSTRAINT; // merged meanwhile: cannot happen inside one write transaction
        // Kept for moveToSignature, which records where an emptied group's last crash went.
        lastGroupId_ = groupId;
        // Counts the crash into its version; the crashes it returns are the version's after
        // counting, 1 meaning this version is new to the group.
        versionUpsert_.reset();
        versionUpsert_.bind(1, groupId);
        versionUpsert_.bind(2, crash.version);
        versionUpsert_.bind(3, crash.arrivals);
        step = stepOneRow(versionUpsert_, [&](const Statement& row) { versionCrashes = row.number(0); });
        if (step != SQLITE_DONE) return step;
        // Sets the crash's group_id, which fires the trigger counting it into the group's day and
        // OS version rows, and stores the crash's own signature, which unmerging matches on.
        join_.reset();
        join_.bind(1, groupId);
        join_.bind(2, crash.signature);
        join_.bind(3, crash.sha256);
        if ((step = stepToEnd(join_)) != SQLITE_DONE) return step;
        // A group's first crash set version_count to 1 in the upsert.
        bool newVersion = crashes > 1 && versionCrashes == 1;
        // regresses (group_rules.h) decides from the crash's version and the group's fixed_in and
        // regressed_in.
        bool regressed = regresses(crash.version, fixedIn, regressedIn);
        if (newVersion || regressed) {
            // One statement for both changes, so the group row is written once.
            if ((step = adjust(groupId, newVersion ? 1 : 0, regressed ? crash.version : "")) != SQLITE_DONE)
                return step;
        }
        // Counters above still move for an ignored group; only its events are left out.
        if (ignored) return SQLITE_DONE; // an ignored group tells nothing
        // Crashes equal to 1 after counting means a group just created, or one restarted from 0
        // crashes: either is announced as new.
        if (crashes == 1 && (step = queueEvent(groupId, "new", crash.product, filedUnder, crash.version)) !=
                                SQLITE_DONE)
            return step;
        if (regressed) return queueEvent(groupId, "regressed", crash.product, filedUnder, crash.version);
        return SQLITE_DONE;
    }

    // The group the last add() filed its crash in.
    std::int64_t lastGroupId() const { return lastGroupId_; }

    // One more upload of a crash already in group `groupId`.
    int countArrival(std::int64_t groupId, const std::string& sha256, const std::string& version,
                     std::int64_t receivedMs) {
        // A repeat upload moves only arrivals and the latest time, version and newest crash; crash
        // and version counts stay, and no day row changes. For example with last_seen_ms 500, a
        // repeat received at 400 adds an arrival and changes nothing else on the group row.
        repeatGroup_.reset();
        repeatGroup_.bind(1, groupId);
        repeatGroup_.bind(2, receivedMs);
        repeatGroup_.bind(3, version);
        repeatGroup_.bind(4, sha256);
        int step = stepToEnd(repeatGroup_);
        if (step != SQLITE_DONE) return step;
        // The version passed is the stored row's, whose version row add() made, so this update
        // finds its row.
        repeatVersion_.reset();
        repeatVersion_.bind(1, groupId);
        repeatVersion_.bind(2, version);
        return stepToEnd(repeatVersion_);
    }

    // Adds to the group's version count and marks it regressed in `regressedIn` (when not empty).
    int adjust(std::int64_t groupId, std::int64_t addedVersions, const std::string& regressedIn) {
        // Only adds: the caller passes 1 for a new version and 0 otherwise.
        adjust_.reset();
        adjust_.bind(1, groupId);
        adjust_.bind(2, addedVersions);
        adjust_.bind(3, regressedIn);
        return stepToEnd(adjust_);
    }

    // With events turned off for this writer, nothing is written and success is returned, so
    // callers need no check of their own.
    int queueEvent(std::int64_t groupId, const char* kind, const std::string& product, const std::string& signature,
                   const std::string& version) {
        if (!queueEvents_) return SQLITE_DONE;
        event_.reset();
        event_.bind(1, groupId);
        event_.bind(2, std::string(kind));
        event_.bind(3, product);
        event_.bind(4, signature);
        event_.bind(5, version);
        // An event's time is when it is queued, not when its crash was received.
        std::int64_t nowMs = unixNowMs();
        event_.bind(6, nowMs);
        // The first time the event may be sent comes from firstEventAttemptMs, given its kind and
        // signature.
        event_.bind(7, firstEventAttemptMs(kind, signature, nowMs));
        return stepToEnd(event_);
    }

private:
    // Passed in by each caller: false when regrouping or signing stored crashes, whose groups were
    // announced already or never.
    bool queueEvents_;
    // 0 until add() has filed a crash.
    std::int64_t lastGroupId_ = 0;
    // Destroyed with the writer, so borrowed statements are reset and owned ones finalized when it
    // leaves scope.
    Statement groupUpsert_, versionUpsert_, join_, mergedTarget_, adjust_, repeatGroup_, repeatVersion_, event_;
};

// Counts a group again from its crashes (after a crash moved in or out); its
// crashes, fixed_in and regressed_in after. A group left with no crash keeps
// its row (and its mark) with 0 crashes.
int recomputeGroup(sqlite3* database, std::int64_t id, std::int64_t& crashes, std::string& fixedIn,
                   std::string& regressedIn) {
    // Rebuilds the group's version rows from its crash rows, so its cost grows with the group's
    // size; triage uses it after moving many crashes at once.
    Statement clear(database, "DELETE FROM group_versions WHERE group_id = ?1");
    Statement fill(database,
                   "INSERT INTO group_versions (group_id, version, crashes, arrivals) "
                   "SELECT ?1, version, COUNT(*), SUM(arrivals) FROM crashes WHERE group_id = ?1 GROUP BY version");
    // version_count is read from group_versions, so the clear and fill must run first. COALESCE
    // keeps the old first and last values when no crash is left, so an emptied group keeps its
    // last known times and versions.
    Statement count(database, R"sql(
UPDATE crash_groups SET
  crashes = (SELECT COUNT(*) FROM crashes WHERE group_id = ?1),
  arrivals = (SELECT COALESCE(SUM(arrivals), 0) FROM crashes WHERE group_id = ?1),
  version_count = (SELECT COUNT(*) FROM group_versions WHERE group_id = ?1),
  first_version = COALESCE((SELECT version FROM crashes WHERE group_id = ?1
                            ORDER BY first_received_ms, sha256 LIMIT 1), first_version),
  first_seen_ms = COALESCE((SELECT MIN(first_received_ms) FROM crashes WHERE group_id = ?1), first_seen_ms),
  last_version = COALESCE((SELECT version FROM crashes WHERE group_id = ?1
                           ORDER BY last_received_ms DESC, sha256 LIMIT 1), last_version),
  newest_sha256 = COALESCE((SELECT sha256 FROM crashes WHERE group_id = ?1
                            ORDER BY last_received_ms DESC, sha256 LIMIT 1), newest_sha256),
  last_seen_ms = COALESCE((SELECT MAX(last_received_ms) FROM crashes WHERE group_id = ?1), last_seen_ms)
WHERE id = ?1
RETURNING crashes, fixed_in, regressed_in)sql");
    // All three statements take the group's id as ?1.
    for (Statement* statement : {&clear, &fill, &count}) statement->bind(1, id);
    // Clear, fill and count run in this order; a failure stops the rest and is returned.
    int step = stepToEnd(clear);
    if (step == SQLITE_DONE) step = stepToEnd(fill);
    if (step != SQLITE_DONE) return step;
    // Returns the group's crashes, fixed_in and regressed_in as they stand after the recount.
    return stepOneRow(count, [&](const Statement& row) {
        crashes = row.number(0);
        fixedIn = row.text(1);
        regressedIn = row.text(2);
    });
}

// Takes one crash's own share out of group `from`, once its row has left it:
// one crash, its uploads, one from its version (the version's row goes with
// its last crash), and the group's first or newest crash found again through
// the group's indexes when it was this one. Counters move by its share only,
// so moving a crash costs the same in a group of ten or of a million.
// `crashesLeft`: the group's crashes after.
int subtractFromGroup(sqlite3* database, const GroupedCrash& crash, std::int64_t from, std::int64_t& crashesLeft) {
    // The crash's row must already carry its new group_id, since the queries below search the
    // group's remaining crashes and must not find this one again. The version's row loses one
    // crash and this crash's arrivals.
    Statement version(database,
                      "UPDATE group_versions SET crashes = crashes - 1, arrivals = arrivals - ?3 "
                      "WHERE group_id = ?1 AND version = ?2 RETURNING crashes");
    version.bind(1, from);
    version.bind(2, crash.version);
    version.bind(3, crash.arrivals);
    // Stays -1 when no version row matched, so no row is dropped and the version count is left
    // alone.
    std::int64_t versionLeft = -1;
    int step = stepOneRow(version, [&](const Statement& row) { versionLeft = row.number(0); });
    if (step != SQLITE_DONE) return step;
    // The version's last crash has gone: its row is removed. For example a group with version 1.0
    // holding 2 crashes and 1.1 holding 1, losing the 1.1 crash, drops the 1.1 row and its version
    // count goes from 2 to 1.
    if (versionLeft == 0) {
        Statement drop(database, "DELETE FROM group_versions WHERE group_id = ?1 AND version = ?2");
        drop.bind(1, from);
        drop.bind(2, crash.version);
        if ((step = stepToEnd(drop)) != SQLITE_DONE) return step;
    }
    // The group loses one crash and this crash's arrivals; RETURNING reports what is needed to
    // decide whether its newest or first crash must be found again.
    Statement group(database,
                    "UPDATE crash_groups SET crashes = crashes - 1, arrivals = arrivals - ?2, "
                    "version_count = version_count - ?3 WHERE id = ?1 RETURNING crashes, newest_sha256, first_seen_ms");
    group.bind(1, from);
    group.bind(2, crash.arrivals);
    group.bind(3, std::int64_t{versionLeft == 0 ? 1 : 0});
    std::string newest;
    std::int64_t firstSeenMs = 0;
    step = stepOneRow(group, [&](const Statement& row) {
        crashesLeft = row.number(0);
        newest = row.text(1);
        firstSeenMs = row.number(2);
    });
    // An emptied group keeps its old first and last values, since no crash is left to take them
    // from; the caller records where its last crash went.
    if (step != SQLITE_DONE || crashesLeft <= 0) return step;
    // This crash was the group's newest: the next is found through the index on group and last
    // received time, one lookup instead of a scan.
    if (newest == crash.sha256) {
        Statement last(database,
                       "UPDATE crash_groups SET (newest_sha256, last_version, last_seen_ms) = "
                       "(SELECT sha256, version, last_received_ms FROM crashes WHERE group_id = ?1 "
                       "ORDER BY last_received_ms DESC, sha256 LIMIT 1) WHERE id = ?1");
        last.bind(1, from);
        if ((step = stepToEnd(last)) != SQLITE_DONE) return step;
    }
    // A tie counts too, since the first crash is picked by time, then by SHA-256. For example with
    // first_seen_ms 100, a leaving crash first received at 100 triggers the lookup, one at 150
    // does not.
    if (crash.firstReceivedMs <= firstSeenMs) {
        Statement first(database,
                        "UPDATE crash_groups SET (first_version, first_seen_ms) = "
                        "(SELECT version, first_received_ms FROM crashes WHERE group_id = ?1 "
                        "ORDER BY first_received_ms, sha256 LIMIT 1) WHERE id = ?1");
        first.bind(1, from);
        if ((step = stepToEnd(first)) != SQLITE_DONE) return step;
    }
    return SQLITE_DONE;
}

// Moves a processed crash to the group of `signature` (made if needed, or the
// group it is merged into) when that is not its group already: counted into
// its new group as a new crash is, and out of the old one by its share. A
// group left with no crash remembers where its last one went.
int moveToSignature(sqlite3* database, bool queueEvents, const std::string& sha256, const std::string& signature) {
    // Reads the crash as the group counters need it, together with the group it is in now.
    Statement current(database,
                      "SELECT product, version, signature, COALESCE(group_id, 0), first_received_ms, "
                      "last_received_ms, arrivals FROM crashes WHERE sha256 = ?1");
    current.bind(1, sha256);
    GroupedCrash crash;
    std::int64_t from = 0;
    bool found = false;
    int step = stepOneRow(
        current,
        [&](const Statement& row) {
            // The aggregate order is that of GroupedCrash: sha256, product, version, signature,
            // times, arrivals.
            crash = {sha256, row.text(0), row.text(1), row.text(2), row.number(4), row.number(5), row.number(6)};
            from = row.number(3);
        },
        &found);
    // An unknown SHA-256 has nothing to move and counts as success.
    if (!found) return step == SQLITE_DONE ? SQLITE_DONE : step;
    // A step error ends here. So does a crash already in a group whose stored signature equals the
    // new one: with signature "A" processed into "A" nothing changes, into "B" it is filed under
    // B's group and taken out of A's.
    if (step != SQLITE_DONE || (from != 0 && crash.signature == signature)) return step;
    // Changed before add() so the crash row stores its new signature.
    crash.signature = signature;
    // Prepared for this call on the bare connection, not borrowed from the cache.
    GroupWriter groups(database, queueEvents);
    // A crash that was in no group has no share to take out of anywhere.
    if ((step = groups.add(crash)) != SQLITE_DONE || from == 0) return step;
    std::int64_t crashesLeft = 0;
    if ((step = subtractFromGroup(database, crash, from, crashesLeft)) != SQLITE_DONE) return step;
    // Groups that still hold crashes are done; only an emptied group records where its last crash
    // went.
    if (crashesLeft > 0) return SQLITE_DONE;
    Statement emptied(database, "UPDATE crash_groups SET emptied_into = ?2 WHERE id = ?1");
    emptied.bind(1, from);
    // The group add() filed into, which is a merge target when the new signature's group is
    // merged.
    emptied.bind(2, groups.lastGroupId());
    return stepToEnd(emptied);
}

// Adds a processed crash's frame names to its group's search text (group_search.h).
int addSearchTerms(sqlite3* database, const std::string& sha256, const std::string& terms) {
    // No frame names: the search text stays as it is.
    if (terms.empty()) return SQLITE_DONE;
    // Finds the search row through the crash's current group, so callers must run this after any
    // move.
    Statement current(database,
                      "SELECT s.rowid, s.terms FROM crashes c JOIN group_search s ON s.rowid = c.group_id "
                      "WHERE c.sha256 = ?1");
    current.bind(1, sha256);
    std::int64_t groupId = 0;
    std::string existing;
    bool found = false;
    int step = stepOneRow(
        current,
        [&](const Statement& row) {
            groupId = row.number(0);
            existing = row.text(1);
        },
        &found);
    // No row, because the crash is in no group or its group has no search row, means nothing to
    // add.
    if (step != SQLITE_DONE || !found) return step;
    // mergeSearchTerms (group_search.h) combines the stored text with the new terms under the
    // length cap given.
    std::string merged = mergeSearchTerms(existing, terms, maxSignatureBytes + 1 + maxSearchTextBytes);
    // Unchanged text is not written again.
    if (merged == existing) return SQLITE_DONE;
    Statement update(database, "UPDATE group_search SET terms = ?2 WHERE rowid = ?1");
    update.bind(1, groupId);
    update.bind(2, merged);
    return stepToEnd(update);
}

} // namespace

std::unique_ptr<SqliteCrashIndex> SqliteCrashIndex::open(const std::filesystem::path& file, std::string& error,
                                                         bool queueGroupEvents) {
    sqlite3* database = nullptr;
    // FULLMUTEX makes SQLite serialize calls on this handle as well, in addition to mutex_.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    // The function is registered before the migrations, since the last step's trigger and update
    // call it.
    if (sqlite3_open_v2(file.c_str(), &database, flags, nullptr) != SQLITE_OK || !addFunctions(database)) {
        // sqlite3_open_v2 usually returns a handle carrying the error even on failure; only when
        // none exists is the generic text used.
        error = database ? sqlite3_errmsg(database) : "cannot open the index";
        sqlite3_close(database);
        return nullptr;
    }
    // From here the index owns the connection, so every early return closes it through the
    // destructor.
    std::unique_ptr<SqliteCrashIndex> index(new SqliteCrashIndex(database, file, queueGroupEvents));
    // Returns nullptr so that returning its call gives an empty unique_ptr.
    auto damaged = [&](const std::string& problem) {
        error = "the index " + file.string() + " is damaged (" + problem +
                "); rebuild it from the stored dumps with: crashreporter-receiver --config FILE --reindex";
        return nullptr;
    };
    // WAL keeps readers and the writer apart; FULL syncs the WAL on every commit,
    // which is what makes a committed row survive a power cut. The busy wait
    // first: another process may be opening the same file. Switching a new
    // file to WAL can still find it locked without waiting (SQLite does not
    // wait where waiting could deadlock): a locked file is not a damaged one,
    // so the steps are tried again for a while.
    std::string problem;
    // Locking problems are retried for up to ten seconds, fifty milliseconds apart; anything else
    // fails at once.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        problem.clear();
        bool opened =
            execute(database, "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", problem);
        // A damaged page would otherwise surface only later, as failing uploads and pages.
        if (opened) {
            problem = quickCheckProblem(database);
            opened = problem.empty();
            if (!opened) problem = "PRAGMA quick_check: " + problem;
        }
        // Runs only once the file has passed its check.
        if (opened) opened = migrate(database, problem);
        if (opened) break;
        // A lock shows only in the message text, since execute and migrate hand back text rather
        // than codes; the standard SQLite text of SQLITE_BUSY or SQLITE_LOCKED marks the attempt
        // as worth repeating.
        const bool locked = problem.find(sqlite3_errstr(SQLITE_BUSY)) != std::string::npos ||
                            problem.find(sqlite3_errstr(SQLITE_LOCKED)) != std::string::npos;
        if (!locked || std::chrono::steady_clock::now() > giveUpAt) return damaged(problem);
        std::string ignored;
        execute(database, "ROLLBACK", ignored); // a migration step cut short, if any
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Runs on every open after the schema is current; once every row has a group it finds an empty
    // batch and returns at once.
    if (!index->groupUngroupedCrashes(problem)) {
        error = "cannot put the stored crashes in groups: " + problem;
        return nullptr;
    }
    // Likewise does nothing once no crash is marked to be signed again.
    if (!index->signStoredCrashesAgain(problem)) {
        error = "cannot sign the stored crashes again: " + problem;
        return nullptr;
    }
    return index;
}

// The statement cache prepares on the writer connection; the reader pool opens its own connections
// on the same file when they are first needed.
SqliteCrashIndex::SqliteCrashIndex(sqlite3* database, const std::filesystem::path& file, bool queueGroupEvents)
    : database_(database), statements_(std::make_unique<SqliteStatementCache>(database)),
      readers_(std::make_unique<SqliteReaders>(file)),
      queueGroupEvents_(queueGroupEvents) {}

SqliteCrashIndex::~SqliteCrashIndex() {
    statements_.reset(); // finalized before the connection closes
    // Safe only after the cache has finalized its statements, since sqlite3_close refuses a
    // connection with statements still open.
    sqlite3_close(database_);
}

// Runs during open, and takes mutex_ like every other write on the writer connection.
bool SqliteCrashIndex::signStoredCrashesAgain(std::string& error) {
    std::lock_guard lock(mutex_);
    // One batch of up to 500 rows per transaction. Each checked row is marked signature_rule 1
    // whether it moved or not, so the next batch never sees it again, and the loop ends at the
    // first empty batch.
    for (;;) {
        std::size_t signedAgain = 0;
        bool committed = inTransaction(database_, [&] {
            std::vector<std::pair<std::string, std::string>> moves; // sha256, new signature
            std::vector<std::string> checked;
            {
                // The batch is read whole and its statement closed before any move writes to the
                // same rows.
                Statement batch(database_,
                                "SELECT sha256, processed, signature FROM crashes WHERE signature_rule = 0 LIMIT 500");
                // A statement that cannot be prepared fails the transaction, and the error is read
                // after the rollback.
                if (!batch.valid()) return false;
                int step;
                while ((step = sqlite3_step(batch.get())) == SQLITE_ROW) {
                    checked.push_back(batch.text(0));
                    // resignedSignature reads the stored report and the current signature; an
                    // empty answer leaves the crash in its group.
                    std::string signature = resignedSignature(batch.text(1), batch.text(2));
                    if (!signature.empty()) moves.emplace_back(batch.text(0), std::move(signature));
                }
                if (step != SQLITE_DONE) return false;
            }
            // No events: these crashes were told of under their old groups.
            for (const auto& [sha256, signature] : moves)
                if (moveToSignature(database_, false, sha256, signature) != SQLITE_DONE) return false;
            // A statement is prepared per row, a cost paid only once per crash, while open runs.
            for (const std::string& sha256 : checked) {
                Statement done(database_, "UPDATE crashes SET signature_rule = 1 WHERE sha256 = ?1");
                done.bind(1, sha256);
                if (!runToEnd(done)) return false;
            }
            // Zero only for an empty batch, which ends the loop after its empty commit.
            signedAgain = checked.size();
            return true;
        });
        // Any failing step rolls back the whole batch, and open reports the stored crashes as
        // impossible to sign.
        if (!committed) {
            error = lastError(database_);
            return false;
        }
        // No marked crash was left: every one has been checked.
        if (signedAgain == 0) return true;
    }
}

// Takes mutex_ like every write, though it runs during open.
bool SqliteCrashIndex::groupUngroupedCrashes(std::string& error) {
    std::lock_guard lock(mutex_);
    // Each batch in a transaction of its own: a large store does not hold the
    // write lock (and uploads) for the whole of it.
    for (;;) {
        // The number of rows grouped in the committed batch; 0 ends the loop.
        std::size_t grouped = 0;
        bool committed = inTransaction(database_, [&] {
            std::vector<GroupedCrash> rows;
            {
                // Up to 1000 ungrouped rows per batch. add() sets each one's group_id, so every
                // committed batch shrinks the set the next SELECT reads.
                Statement batch(database_,
                                "SELECT sha256, product, version, signature, processed, module_name, exception_address, "
                                "first_received_ms, last_received_ms, arrivals FROM crashes "
                                "WHERE group_id IS NULL LIMIT 1000");
                // A statement that cannot be prepared fails the transaction.
                if (!batch.valid()) return false;
                int step;
                while ((step = sqlite3_step(batch.get())) == SQLITE_ROW) {
                    // The GroupedCrash aggregate takes the columns in its own order: sha256,
                    // product, version, signature, then first and last received times and
                    // arrivals.
                    GroupedCrash row{batch.text(0), batch.text(1),   batch.text(2),  batch.text(3),
                                     batch.number(7), batch.number(8), batch.number(9)};
                    // A row stored before signatures were kept is signed from its stored report,
                    // module and exception address.
                    if (row.signature.empty())
                        row.signature =
                            signatureOfStoredRow(batch.text(4), batch.text(5), fromStored(batch.number(6)));
                    rows.push_back(std::move(row));
                }
                if (step != SQLITE_DONE) return false;
            }
            // No events: these crashes arrived before anyone was told of groups.
            GroupWriter groups(database_, false);
            // One failing crash rolls back the whole batch, and open fails with the connection's
            // message.
            for (const GroupedCrash& row : rows) {
                if (groups.add(row) != SQLITE_DONE) return false;
            }
            // Set only inside a body that reached its end, so it counts committed rows only.
            grouped = rows.size();
            return true;
        });
        if (!committed) {
            error = lastError(database_);
            return false;
        }
        // A batch that found no ungrouped row: all rows have a group.
        if (grouped == 0) return true;
    }
}

namespace {

// An arrival: its row inserted or counted, returning what its group needs.
constexpr const char* upsertSql =
    "INSERT INTO crashes (sha256, product, platform, version, os_version, dump_name, dump_size, "
    "has_exception, exception_code, exception_address, module_name, module_version, "
    "first_received_ms, last_received_ms, arrivals, signature) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, 1, ?14) "
    "ON CONFLICT (sha256) DO UPDATE SET arrivals = arrivals + 1, "
    "last_received_ms = max(last_received_ms, excluded.last_received_ms), "
    // The receiver stores a purged dump's file again when it arrives again.
    "purged = 0 "
    "RETURNING arrivals, COALESCE(group_id, 0), product, version, signature, first_received_ms, last_received_ms, "
    "module_name, exception_address";

// Binds the thirteen columns shared by the arrival upsert; the upsert uses ?13 for both its first
// and last received time, so a new row starts with both equal to this upload's time.
void bindCrash(Statement& upsert, const StoredCrash& crash) {
    upsert.bind(1, crash.sha256);
    upsert.bind(2, crash.product);
    upsert.bind(3, crash.platform);
    upsert.bind(4, crash.version);
    upsert.bind(5, crash.osVersion);
    upsert.bind(6, crash.dumpName);
    // Sizes and addresses are stored bit for bit as signed integers.
    upsert.bind(7, asStored(crash.dumpSize));
    // Booleans and the 32-bit code widen to int64, since SQLite has no unsigned type.
    upsert.bind(8, std::int64_t{crash.hasException});
    upsert.bind(9, std::int64_t{crash.exceptionCode});
    upsert.bind(10, asStored(crash.exceptionAddress));
    upsert.bind(11, crash.moduleName);
    upsert.bind(12, crash.moduleVersion);
    // The upload's own time; a repeat only moves last_received_ms forward through the upsert's
    // max().
    upsert.bind(13, crash.lastReceivedMs);
}

// One arrival and its group's counters; SQLITE_DONE or the failing step's code.
int recordOne(Statement& upsert, GroupWriter& groups, const StoredCrash& crash, std::int64_t& arrivals) {
    // Reset because the cached statement serves every crash of a batch.
    upsert.reset();
    bindCrash(upsert, crash);
    // The signature is written only when the row is new; on conflict the upsert leaves the stored
    // signature alone.
    upsert.bind(14, groupSignature(crash));
    std::int64_t groupId = 0;
    GroupedCrash row;
    // RETURNING gives the stored row after the upsert, so a repeat reports its stored product,
    // version, signature and total arrivals, not this upload's.
    int step = stepOneRow(upsert, [&](const Statement& stored) {
        arrivals = stored.number(0);
        groupId = stored.number(1);
        // Arrivals is 1 for a new row and the new total for a repeat.
        row = {crash.sha256, stored.text(2), stored.text(3), stored.text(4),
               stored.number(5), stored.number(6), arrivals};
        // A row written by a receiver that kept no signature.
        if (row.signature.empty()) row.signature = fallbackSignature(stored.text(7), fromStored(stored.number(8)));
    });
    if (step != SQLITE_DONE) return step;
    // A new crash (or one not yet grouped) joins its group with all its arrivals.
    if (groupId == 0) return groups.add(row);
    // A repeat of a grouped crash: one more arrival, under the version its row already has.
    return groups.countArrival(groupId, crash.sha256, row.version, crash.lastReceivedMs);
}

} // namespace

WriteResult SqliteCrashIndex::recordArrivals(std::span<const StoredCrash> crashes,
                                             const std::function<bool()>& beforeCommit) {
    // One writer at a time on the connection, and on the cached statements it shares.
    std::lock_guard lock(mutex_);
    // A busy wait that ran out here returns Unavailable, so the caller can retry the upload later.
    int step = sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (step != SQLITE_OK) return {errorOf(step)};
    {
        // Borrowed from the cache and reset when this scope closes, so neither holds an unfinished
        // step when the transaction ends.
        Statement upsert(*statements_, upsertSql);
        GroupWriter groups(*statements_, queueGroupEvents_);
        // A statement that failed to prepare leaves the connection's error code as the result.
        step = upsert.valid() ? SQLITE_DONE : sqlite3_errcode(database_);
        // The loop stops at the first failure, and the whole batch rolls back below; an empty
        // batch commits an empty transaction.
        for (const StoredCrash& crash : crashes) {
            if (step != SQLITE_DONE) break;
            std::int64_t arrivals = 0;
            step = recordOne(upsert, groups, crash, arrivals);
        }
    }
    // beforeCommit runs with every row written and the write lock still held; false rolls the
    // whole batch back and reports Failed.
    if (step == SQLITE_DONE && beforeCommit && !beforeCommit()) {
        sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
        return {IndexError::Failed};
    }
    if (step == SQLITE_DONE) {
        // Only a successful COMMIT makes the batch visible.
        step = sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
        if (step == SQLITE_OK) return {};
    }
    // A failed step or COMMIT: the error is mapped from its code, so a lock maps to Unavailable.
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    return {errorOf(step)};
}

// The one-crash form of recordArrivals, which also reports the crash's arrivals after this upload.
ArrivalResult SqliteCrashIndex::recordArrival(const StoredCrash& crash) {
    std::lock_guard lock(mutex_);
    // The row, its count and its group's counters commit together.
    int step = sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // No arrival count on failure.
    if (step != SQLITE_OK) return {0, errorOf(step)};
    std::int64_t arrivals = 0;
    {
        Statement upsert(*statements_, upsertSql);
        GroupWriter groups(*statements_, queueGroupEvents_);
        // A failed prepare yields the connection's error code instead of a step result.
        step = upsert.valid() ? recordOne(upsert, groups, crash, arrivals) : sqlite3_errcode(database_);
    }
    if (step == SQLITE_DONE) {
        step = sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
        // For example 1 for a dump's first upload and 4 for its fourth.
        if (step == SQLITE_OK) return {arrivals, std::nullopt};
    }
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    return {0, errorOf(step)};
}

// Adds whole rows with their own times and arrival counts; statements are prepared for this call,
// not cached.
bool SqliteCrashIndex::addCrashes(const std::vector<StoredCrash>& crashes, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!execute(database_, "BEGIN IMMEDIATE", error)) return false;
    // Set in the loop; false stops it and leads to the rollback.
    bool inserted;
    {
        Statement insert(database_,
                         "INSERT OR IGNORE INTO crashes (sha256, product, platform, version, os_version, dump_name, "
                         "dump_size, has_exception, exception_code, exception_address, module_name, module_version, "
                         "first_received_ms, last_received_ms, arrivals, signature) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        GroupWriter groups(database_, queueGroupEvents_);
        // An insert that failed to prepare skips the loop and rolls back.
        inserted = insert.valid();
        for (std::size_t i = 0; inserted && i < crashes.size(); ++i) {
            const StoredCrash& crash = crashes[i];
            // The same signature goes on the row and to its group.
            std::string signature = groupSignature(crash);
            insert.reset();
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
            insert.bind(16, signature);
            // INSERT OR IGNORE finishes with SQLITE_DONE even when the SHA-256 is already stored.
            inserted = sqlite3_step(insert.get()) == SQLITE_DONE;
            // A known SHA-256 was skipped: it is counted in its group already.
            if (inserted && sqlite3_changes(database_) == 1) {
                // sqlite3_changes counts the insert's own row, not the trigger's writes, so 1
                // means a new row; it joins its group with all its arrivals.
                inserted = groups.add({crash.sha256, crash.product, crash.version, signature, crash.firstReceivedMs,
                                       crash.lastReceivedMs, crash.arrivals}) == SQLITE_DONE;
            }
        }
    }
    // A failure before COMMIT leaves error empty, so the connection's message is taken; a failed
    // COMMIT already filled it.
    if (inserted && execute(database_, "COMMIT", error)) return true;
    if (error.empty()) error = lastError(database_);
    std::string ignored;
    execute(database_, "ROLLBACK", ignored);
    return false;
}


// Reads through a borrowed reader; no reader means the index cannot be reached now.
QueryResult<std::optional<StoredCrash>> SqliteCrashIndex::find(const std::string& sha256) {
    SqliteReader reader = readers_->borrow();
    if (!reader) return QueryResult<std::optional<StoredCrash>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    // crashColumns, so the crash comes back with its signature, group and purged flag.
    std::string sql = std::string("SELECT ") + crashColumns + " FROM crashes WHERE sha256 = ?1";
    Statement query(database, sql.c_str());
    if (!query.valid()) return QueryResult<std::optional<StoredCrash>>::failed(lastError(database));
    query.bind(1, sha256);
    int step = sqlite3_step(query.get());
    // SHA-256 is unique, so at most one row comes back.
    if (step == SQLITE_ROW) return {readCrash(query), {}};
    // An unknown SHA-256 is an empty answer, not a failure.
    if (step == SQLITE_DONE) return {std::optional<StoredCrash>(), {}};
    return QueryResult<std::optional<StoredCrash>>::failed(lastError(database));
}

QueryResult<std::vector<ModuleSummary>> SqliteCrashIndex::moduleSummaries(int limit) {
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable, like every read.
    if (!reader) return QueryResult<std::vector<ModuleSummary>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    // Window functions over the groups order products and versions by their
    // newest crash, so the inbox reads newest first at every level.
    // A processed crash is filed under its first own frame's module, an
    // unprocessed one under the module holding the exception address.
    Statement query(database, R"sql(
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
    if (!query.valid()) return QueryResult<std::vector<ModuleSummary>>::failed(lastError(database));
    // The limit counts (product, version, module) rows, not crashes.
    query.bind(1, std::int64_t{limit});
    std::vector<ModuleSummary> summaries;
    int step;
    // For example product A with newest crash at 900 and B at 700: all of A's rows come first, A's
    // versions ordered by their own newest crash, then B's.
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        summaries.push_back({query.text(0), query.text(1), query.text(2), query.number(3), query.number(4),
                             query.number(5), query.text(6)});
    }
    if (step != SQLITE_DONE) return QueryResult<std::vector<ModuleSummary>>::failed(lastError(database));
    return {std::move(summaries), {}};
}

QueryResult<std::vector<StoredCrash>> SqliteCrashIndex::newestCrashes(int limit) {
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<StoredCrash>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    // Ties in time are ordered by SHA-256, so the order is stable between calls.
    std::string sql = std::string("SELECT ") + crashColumns +
                      " FROM crashes ORDER BY last_received_ms DESC, sha256 LIMIT ?1";
    Statement query(database, sql.c_str());
    if (!query.valid()) return QueryResult<std::vector<StoredCrash>>::failed(lastError(database));
    query.bind(1, std::int64_t{limit});
    std::vector<StoredCrash> crashes;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) crashes.push_back(readCrash(query));
    if (step != SQLITE_DONE) return QueryResult<std::vector<StoredCrash>>::failed(lastError(database));
    return {std::move(crashes), {}};
}

// Opens the file read-only on a connection of its own, apart from the index, to take out whatever
// rows can still be read from a file that may be damaged.
std::vector<StoredCrash> SqliteCrashIndex::readableRows(const std::filesystem::path& file,
                                                  const std::vector<std::string>& wanted) {
    std::vector<StoredCrash> rows;
    sqlite3* database = nullptr;
    // A file that will not open yields no rows; the handle SQLite may still return is closed.
    if (sqlite3_open_v2(file.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(database);
        return rows;
    }
    std::unordered_set<std::string> found;
    {
        // Only the columns every schema has had, so a file of any age answers; readCrash then
        // leaves signature, group and purged at their defaults.
        std::string sql = std::string("SELECT ") + baseCrashColumns + " FROM crashes";
        Statement scan(database, sql.c_str());
        // The scan stops at the first step that is not a row, such as a corruption error, keeping
        // every row read before it.
        while (scan.valid() && sqlite3_step(scan.get()) == SQLITE_ROW) {
            rows.push_back(readCrash(scan));
            found.insert(rows.back().sha256);
        }
        // The key's own b-tree may reach rows that lie past a damaged table page.
        std::string lookupSql = sql + " WHERE sha256 = ?1";
        Statement lookup(database, lookupSql.c_str());
        // Only wanted SHA-256s the scan missed are looked up one by one.
        for (const std::string& sha256 : wanted) {
            if (!lookup.valid() || found.count(sha256)) continue;
            // Reset before each lookup, since the statement is reused with a new key.
            sqlite3_reset(lookup.get());
            lookup.bind(1, sha256);
            // The row must carry the very SHA-256 asked for before it is kept.
            if (sqlite3_step(lookup.get()) == SQLITE_ROW && lookup.text(0) == sha256) {
                rows.push_back(readCrash(lookup));
                found.insert(sha256);
            }
        }
    }
    // The statements were finalized when their block ended, so the connection closes cleanly.
    sqlite3_close(database);
    return rows;
}

// Expiring spent jobs and claiming one happen in one transaction under the write lock, so two
// processors never take the same row.
std::optional<ProcessingJob> SqliteCrashIndex::claimProcessingJob(std::int64_t nowMs, std::int64_t leaseMs,
                                                            std::int64_t maxAttempts) {
    std::lock_guard lock(mutex_);
    std::optional<ProcessingJob> job;
    bool committed = inTransaction(database_, [&] {
        // Running jobs whose lease has passed after their last allowed try become failed, so they
        // are never claimed again. With maxAttempts 3 at time 2000, a running job with 3 attempts
        // and lease 1000 fails; with 2 attempts it stays running and the second choice below may
        // take it.
        Statement spent(database_,
                        "UPDATE crashes SET processing_state = 'failed', "
                        "processing_reason = 'the processor ended without an answer on every try' "
                        "WHERE processing_state = 'running' AND processing_lease_ms < ?1 "
                        "AND processing_attempts >= ?2");
        spent.bind(1, nowMs);
        spent.bind(2, maxAttempts);
        if (!runToEnd(spent)) return false;
        // Jobs never tried first, then those tried before (a failed try, or one
        // whose processor died): a hostile dump retried never holds back fresh
        // ones. A pending job's lease is when it may be tried again (0: at
        // once). Each choice reads crashes_waiting in order (the first
        // condition is its own); the unary + keeps SQLite on it rather than the
        // purged-dump or processing-state index, which would mean a sort.
        Statement claim(database_,
                        "UPDATE crashes SET processing_state = 'running', "
                        "processing_attempts = processing_attempts + 1, processing_lease_ms = ?1 + ?2 "
                        "WHERE rowid = COALESCE("
                        "(SELECT rowid FROM crashes WHERE processing_state IN ('pending', 'running') "
                        "AND processing_attempts = 0 AND +processing_state = 'pending' AND +purged = 0 "
                        "ORDER BY processing_state, last_received_ms LIMIT 1), "
                        "(SELECT rowid FROM crashes WHERE processing_state IN ('pending', 'running') "
                        "AND (+processing_state = 'pending' AND +processing_lease_ms <= ?1 OR +processing_lease_ms < ?1) "
                        "AND +purged = 0 ORDER BY processing_state, last_received_ms LIMIT 1)) "
                        "RETURNING sha256, processing_attempts");
        // A claim that cannot be prepared rolls back the expiry too.
        if (!claim.valid()) return false;
        // The lease is now plus leaseMs: claimed at 10000 with a 60000 lease, the job cannot be
        // taken again before 70000, unless a failure sets its retry time first.
        claim.bind(1, nowMs);
        claim.bind(2, leaseMs);
        // No row leaves the job empty; the expiry above still commits.
        int step = sqlite3_step(claim.get());
        if (step == SQLITE_ROW) {
            // Attempts include this claim, so the first try reports 1.
            job = ProcessingJob{claim.text(0), claim.number(1)};
            step = sqlite3_step(claim.get());
        }
        return step == SQLITE_DONE;
    });
    // A failure reads the same as finding no job.
    if (!committed) return std::nullopt;
    return job;
}

// State, missing symbols, group move and search text commit together, so a crash is never done but
// still filed under its old group.
bool SqliteCrashIndex::finishProcessingJob(const std::string& sha256, const std::string& processed,
                                           const std::vector<std::string>& missingSymbolKeys,
                                           const std::string& crashModule, const std::string& signature,
                                           const std::string& searchTerms) {
    std::lock_guard lock(mutex_);
    return inTransaction(database_, [&] {
        // The failure reason is cleared; attempts keep the count of tries this took.
        Statement done(database_,
                       "UPDATE crashes SET processing_state = 'done', processing_reason = '', processed = ?2, "
                       "filed_module = ?3 WHERE sha256 = ?1");
        done.bind(1, sha256);
        done.bind(2, processed);
        done.bind(3, crashModule);
        // The old missing-symbol list is removed first, so a crash processed again keeps only this
        // run's keys.
        Statement forget(database_, "DELETE FROM missing_symbols WHERE sha256 = ?1");
        forget.bind(1, sha256);
        if (!runToEnd(done) || !runToEnd(forget)) return false;
        // INSERT OR IGNORE makes a key listed twice count once.
        for (const std::string& key : missingSymbolKeys) {
            Statement missing(database_, "INSERT OR IGNORE INTO missing_symbols (symbol_key, sha256) VALUES (?1, ?2)");
            missing.bind(1, key);
            missing.bind(2, sha256);
            if (!runToEnd(missing)) return false;
        }
        // An empty signature leaves the crash's group as it is; otherwise a new or regressed group
        // found through processing is announced.
        if (!signature.empty() && moveToSignature(database_, queueGroupEvents_, sha256, signature) != SQLITE_DONE)
            return false;
        // After the move, so the frame names go to the crash's new group.
        return addSearchTerms(database_, sha256, searchTerms) == SQLITE_DONE;
    });
}

// One statement, so no transaction is needed.
bool SqliteCrashIndex::failProcessingJob(const std::string& sha256, const std::string& reason, std::int64_t maxAttempts,
                                         std::int64_t retryAtMs) {
    std::lock_guard lock(mutex_);
    // Attempts were counted at the claim. With maxAttempts 3, a failure after the third claim
    // marks the job failed; after the first or second it goes back to pending with its lease set
    // to retryAtMs, which the claim's second choice waits for.
    Statement failed(database_,
                     "UPDATE crashes SET processing_reason = ?2, processing_lease_ms = ?4, "
                     "processing_state = CASE WHEN processing_attempts >= ?3 THEN 'failed' ELSE 'pending' END "
                     "WHERE sha256 = ?1");
    failed.bind(1, sha256);
    failed.bind(2, reason);
    failed.bind(3, maxAttempts);
    failed.bind(4, retryAtMs);
    return runToEnd(failed);
}

// Marking a key again replaces its reason and time.
WriteResult SqliteCrashIndex::markSymbolFileUnusable(const std::string& symbolKey, const std::string& reason,
                                                     std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    Statement mark(database_,
                   "INSERT INTO unusable_symbols (symbol_key, reason, marked_ms) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT (symbol_key) DO UPDATE SET reason = excluded.reason, marked_ms = excluded.marked_ms");
    // A statement that cannot be prepared reports the connection's error code.
    if (!mark.valid()) return {errorOf(sqlite3_errcode(database_))};
    mark.bind(1, symbolKey);
    mark.bind(2, reason);
    mark.bind(3, nowMs);
    int step = sqlite3_step(mark.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// Removing a key that was never marked is still success.
WriteResult SqliteCrashIndex::clearUnusableSymbolFile(const std::string& symbolKey) {
    std::lock_guard lock(mutex_);
    Statement clear(database_, "DELETE FROM unusable_symbols WHERE symbol_key = ?1");
    // A statement that cannot be prepared reports the connection's error code.
    if (!clear.valid()) return {errorOf(sqlite3_errcode(database_))};
    clear.bind(1, symbolKey);
    int step = sqlite3_step(clear.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// Reads the mark through a reader connection; no row means the file is not marked.
QueryResult<std::optional<std::string>> SqliteCrashIndex::unusableSymbolReason(const std::string& symbolKey) {
    using Result = QueryResult<std::optional<std::string>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::optional<std::string>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Statement query(database, "SELECT reason FROM unusable_symbols WHERE symbol_key = ?1");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, symbolKey);
    std::optional<std::string> reason;
    int step = sqlite3_step(query.get());
    if (step == SQLITE_ROW) {
        reason = query.text(0);
        // Stepped once more so the statement reaches its end; a second row for a primary key
        // cannot come.
        step = sqlite3_step(query.get());
    }
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(reason), {}};
}

// Newest marks first; ties ordered by key so pages are stable.
QueryResult<std::vector<UnusableSymbolFile>> SqliteCrashIndex::unusableSymbolFiles(int limit) {
    using Result = QueryResult<std::vector<UnusableSymbolFile>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<UnusableSymbolFile>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Statement query(database,
                    "SELECT symbol_key, reason, marked_ms FROM unusable_symbols "
                    "ORDER BY marked_ms DESC, symbol_key LIMIT ?1");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, static_cast<std::int64_t>(limit));
    std::vector<UnusableSymbolFile> files;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) files.push_back({query.text(0), query.text(1), query.number(2)});
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(files), {}};
}

// Crashes that lacked this symbol file go back to pending with attempts and lease at 0, so the
// claim takes them among jobs never tried. Only finished, unpurged crashes: running and pending
// ones are already on their way.
std::optional<std::int64_t> SqliteCrashIndex::requeueCrashesMissing(const std::string& symbolKey) {
    std::lock_guard lock(mutex_);
    Statement requeue(database_,
                      "UPDATE crashes SET processing_state = 'pending', processing_attempts = 0, "
                      "processing_lease_ms = 0 WHERE processing_state IN ('done', 'failed') AND purged = 0 AND sha256 IN "
                      "(SELECT sha256 FROM missing_symbols WHERE symbol_key = ?1)");
    requeue.bind(1, symbolKey);
    if (!runToEnd(requeue)) return std::nullopt;
    // The number of crashes queued again; the triggers react only to group changes, so this counts
    // the update's own rows.
    return sqlite3_changes64(database_);
}

// An unknown SHA-256 and a failed read both give an empty answer.
std::optional<ProcessingStatus> SqliteCrashIndex::processingStatus(const std::string& sha256) {
    SqliteReader reader = readers_->borrow();
    if (!reader) return std::nullopt;
    sqlite3* database = reader.get();
    Statement query(database,
                    "SELECT processing_state, processing_reason, processed, processing_attempts FROM crashes "
                    "WHERE sha256 = ?1");
    if (!query.valid()) return std::nullopt;
    query.bind(1, sha256);
    if (sqlite3_step(query.get()) != SQLITE_ROW) return std::nullopt;
    return ProcessingStatus{query.text(0), query.text(1), query.text(2), query.number(3)};
}

namespace {

// Sixteen columns; version_count at index 12 is not read into the group by readGroup but passed
// separately to completeGroups.
constexpr const char* groupColumns =
    "g.id, g.product, g.signature, g.crashes, g.arrivals, g.first_version, g.first_seen_ms, g.last_version, "
    "g.last_seen_ms, g.fixed_in, g.regressed_in, g.newest_sha256, g.version_count, g.ignored, g.merged_into, "
    "g.emptied_into";

// The group's versions and state are not read here; completeGroups fills them.
CrashGroup readGroup(const Statement& row) {
    CrashGroup group;
    group.id = row.number(0);
    group.product = row.text(1);
    group.signature = row.text(2);
    group.crashes = row.number(3);
    group.arrivals = row.number(4);
    group.firstVersion = row.text(5);
    group.firstSeenMs = row.number(6);
    group.lastVersion = row.text(7);
    group.lastSeenMs = row.number(8);
    group.fixedIn = row.text(9);
    group.regressedIn = row.text(10);
    group.newestSha256 = row.text(11);
    group.ignored = row.number(13) != 0;
    group.mergedInto = row.number(14);
    group.emptiedInto = row.number(15);
    return group;
}

// A statement's parameters, numbered in the order they were added.
struct Parameters {
    // Kept in placeholder order: the value at position i binds to ?i+1.
    std::vector<std::variant<std::string, std::int64_t>> values;
    // Returns the placeholder text for the value just added, "?3" for the third, so SQL can be
    // built in any order while the numbers follow the values.
    std::string add(std::variant<std::string, std::int64_t> value) {
        values.push_back(std::move(value));
        return "?" + std::to_string(values.size());
    }
    // Every value is bound and the result of each bind is not checked, so a value whose number a
    // statement does not use, such as the top-crashers window day in the count query, is simply
    // skipped.
    void bindTo(Statement& statement) const {
        for (std::size_t i = 0; i < values.size(); ++i) {
            int index = static_cast<int>(i + 1);
            if (auto* text = std::get_if<std::string>(&values[i])) statement.bind(index, *text);
            else statement.bind(index, std::get<std::int64_t>(values[i]));
        }
    }
};

// Distinct values of the first columns of crashes_by_group (product, version),
// found by stepping through the index one value at a time rather than reading
// every row: a product has few versions and many crashes.
// On failure `error` has SQLite's message, read before the statement is finalized
// (which resets it).
std::optional<std::vector<std::string>> distinctValues(sqlite3* database, const char* sql, const std::string* product,
                                                       std::string& error) {
    // Prepared for this call only, on the given connection.
    Statement query(database, sql);
    if (!query.valid()) {
        error = lastError(database);
        return std::nullopt;
    }
    // Only the version query has a product parameter, bound as ?1.
    if (product) query.bind(1, *product);
    std::vector<std::string> values;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) values.push_back(query.text(0));
    if (step != SQLITE_DONE) {
        error = lastError(database);
        return std::nullopt;
    }
    return values;
}

// Each step seeks the smallest product greater than the last through the index. For products "a",
// "b" and "c": MIN gives "a", then "b", then "c", then NULL, which ends the recursion and is
// filtered out. At most 10000 products come back.
constexpr const char* distinctProductsSql = R"sql(
WITH RECURSIVE p(product) AS (
  SELECT MIN(product) FROM crashes
  UNION ALL
  SELECT (SELECT MIN(product) FROM crashes WHERE product > p.product) FROM p WHERE p.product IS NOT NULL)
SELECT product FROM p WHERE product IS NOT NULL LIMIT 10000)sql";

// The same stepping over versions within one product, through the index's second column.
constexpr const char* distinctVersionsSql = R"sql(
WITH RECURSIVE v(version) AS (
  SELECT MIN(version) FROM crashes WHERE product = ?1
  UNION ALL
  SELECT (SELECT MIN(version) FROM crashes WHERE product = ?1 AND version > v.version) FROM v
   WHERE v.version IS NOT NULL)
SELECT version FROM v WHERE version IS NOT NULL LIMIT 10000)sql";

using NewestVersions = std::map<std::string, std::set<std::string>>;

// The product's newest versions (see newestVersions), looked up once per call.
const std::set<std::string>* newestOf(sqlite3* database, const std::string& product, NewestVersions& known,
                                      std::string& error) {
    // Looked up once per call: the map lives only for one groups() or group() call.
    auto found = known.find(product);
    if (found != known.end()) return &found->second;
    auto versions = distinctValues(database, distinctVersionsSql, &product, error);
    if (!versions) return nullptr;
    // newestVersions picks a set, since several texts may be equal as versions.
    return &known.emplace(product, newestVersions(*versions)).first->second;
}

// Fills in the groups' versions (one query for all of them) and states.
bool completeGroups(sqlite3* database, std::vector<CrashGroup>& groups, const std::vector<std::int64_t>& versionCounts,
                    std::int64_t nowMs, NewestVersions& newest, std::string& error) {
    // No groups: nothing to query, and no empty IN () is built.
    if (groups.empty()) return true;
    Parameters ids;
    std::string list;
    std::map<std::int64_t, CrashGroup*> byId;
    for (CrashGroup& group : groups) {
        // Builds "?1, ?2, ..." for every group of the page.
        list += (list.empty() ? "" : ", ") + ids.add(group.id);
        byId[group.id] = &group;
    }
    // One query fetches the versions of every group on the page.
    std::string sql = "SELECT group_id, version, crashes, arrivals FROM group_versions WHERE group_id IN (" + list + ")";
    Statement versions(database, sql.c_str());
    if (!versions.valid()) {
        error = lastError(database);
        return false;
    }
    ids.bindTo(versions);
    int step;
    while ((step = sqlite3_step(versions.get())) == SQLITE_ROW) {
        // Every row's group_id is one of the ids asked for, so the map lookup always finds its
        // group.
        byId[versions.number(0)]->versions.push_back({versions.text(1), versions.number(2), versions.number(3)});
    }
    if (step != SQLITE_DONE) {
        error = lastError(database);
        return false;
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // orderGroupVersions puts each group's versions in order before its state is decided.
        orderGroupVersions(groups[i].versions);
        // Shared with groups(), so products already looked up for the "new" filter are not queried
        // again.
        const auto* newestOfProduct = newestOf(database, groups[i].product, newest, error);
        if (!newestOfProduct) return false;
        // versionCounts is aligned with groups by position.
        groups[i].state = groupState(groups[i], versionCounts[i], *newestOfProduct, nowMs);
    }
    return true;
}

// Page numbers below 1 read as page 1 and the top is bounded, so the offset stays in range: page 3
// starts after two pages of groups, page 0 at the start.
std::int64_t pageOffset(std::int64_t page) {
    return (std::clamp<std::int64_t>(page, 1, 1'000'000'000) - 1) * groupPageSize;
}

// "WITH a, b " of the common table expressions given; empty when there are none.
std::string withClause(const std::string& first, const std::string& second = {}) {
    // Joins up to two common table expressions into one WITH clause, dropping a leading "WITH "
    // from either, since the newest-versions part comes with it and the top-crashers part does
    // not.
    std::string clause;
    for (const std::string* part : {&first, &second}) {
        if (part->empty()) continue;
        // rfind with position 0 is a starts-with test. For example "WITH newest(...) AS (...)" and
        // "recent(...) AS (...)" give "WITH newest(...) AS (...), recent(...) AS (...) ".
        clause += (clause.empty() ? "" : ", ") + (part->rfind("WITH ", 0) == 0 ? part->substr(5) : *part);
    }
    // With neither part the clause is empty, so the SQL starts at SELECT.
    return clause.empty() ? clause : "WITH " + clause + " ";
}

} // namespace

QueryResult<GroupPage> SqliteCrashIndex::groups(const GroupQuery& query) {
    using Result = QueryResult<GroupPage>;
    // An unknown state is refused before any connection is borrowed.
    if (!isGroupStateFilter(query.state)) return Result::failed("unknown group state \"" + query.state + "\"");
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<GroupPage>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    NewestVersions newest;
    Parameters parameters;
    // Groups with no crash never appear, which also matches the partial indexes on crash_groups.
    std::string with, where = " WHERE g.crashes > 0";
    // Each filter adds its value through parameters, so user text never enters the SQL.
    if (!query.product.empty()) where += " AND g.product = " + parameters.add(query.product);
    // A group matches when any of its versions is the one asked for.
    if (!query.version.empty())
        where += " AND g.id IN (SELECT group_id FROM group_versions WHERE version = " + parameters.add(query.version) + ")";
    // Served by the index on first version.
    if (!query.firstVersion.empty()) where += " AND g.first_version = " + parameters.add(query.firstVersion);
    // Every word must match, each through the search text, or, when it looks like a SHA-256
    // prefix, through a crash of the group.
    for (const SearchWord& word : searchWords(query.search)) {
        std::string matches = "g.id IN (SELECT rowid FROM group_search WHERE terms GLOB " +
                              parameters.add(globContaining(word.text)) + ")";
        // The prefix is matched as a half-open range on SHA-256, from the prefix to
        // sha256PrefixEnd of it, so the unique SHA-256 index is used.
        if (word.sha256Prefix)
            matches += " OR g.id IN (SELECT group_id FROM crashes WHERE sha256 >= " + parameters.add(*word.sha256Prefix) +
                       " AND sha256 < " + parameters.add(sha256PrefixEnd(*word.sha256Prefix)) + ")";
        where += " AND (" + matches + ")";
    }
    where += query.state == "ignored" ? " AND g.ignored = 1" : " AND g.ignored = 0";
    // Regressed needs a regression mark; fixed needs a fix without one.
    if (query.state == "regressed") {
        where += " AND g.regressed_in <> ''";
    } else if (query.state == "fixed") {
        where += " AND g.fixed_in <> '' AND g.regressed_in = ''";
    } else if (query.state == "new" || query.state == "open") {
        // "New" needs each product's newest version, which only dotted order finds.
        std::vector<std::string> products;
        // With a product given, only its newest versions are needed.
        if (!query.product.empty()) {
            products.push_back(query.product);
        } else {
            std::string error;
            auto all = distinctValues(database, distinctProductsSql, nullptr, error);
            if (!all) return Result::failed(error);
            // Otherwise every product's newest versions are looked up, up to the cap of the
            // products query.
            products = std::move(*all);
        }
        std::string values;
        // The largest number of equal-newest versions any product has; above 1 it enables the
        // clause for groups with several versions.
        std::size_t mostEqualNewest = 0;
        for (const std::string& product : products) {
            std::string error;
            const auto* versions = newestOf(database, product, newest, error);
            if (!versions) return Result::failed(error);
            // For example newest {"1.2", "1.2.0"} gives 2.
            mostEqualNewest = std::max(mostEqualNewest, versions->size());
            for (const std::string& version : *versions)
                values += (values.empty() ? "VALUES (" : ", (") + parameters.add(product) + ", " +
                          parameters.add(version) + ")";
        }
        // With no product at all, newest is an empty table, so the SQL stays valid and no group is
        // new through a version.
        with = "WITH newest(product, version) AS (" + (values.empty() ? "SELECT '', '' WHERE 0" : values) + ")";
        // New means first seen within newGroupMs of now, or a group of one version that is its
        // product's newest.
        std::string isNew = "(g.first_seen_ms >= " + parameters.add(query.nowMs - newGroupMs) +
                            " OR (g.version_count = 1 AND EXISTS (SELECT 1 FROM newest n WHERE n.product = g.product "
                            "AND n.version = g.first_version))";
        // Texts equal as versions ("1.2", "1.2.0"): the group may have several, all newest.
        if (mostEqualNewest > 1)
            isNew += " OR (g.version_count BETWEEN 2 AND " + std::to_string(mostEqualNewest) +
                     " AND NOT EXISTS (SELECT 1 FROM group_versions v WHERE v.group_id = g.id AND NOT EXISTS "
                     "(SELECT 1 FROM newest n WHERE n.product = g.product AND n.version = v.version)))";
        // Closes the OR of the cases, so "open" negates all of them together. With newest {"1.2",
        // "1.2.0"}, a group of versions 1.2 and 1.2.0 is new; one of 1.1 and 1.2 is not.
        isNew += ")";
        where += " AND g.fixed_in = '' AND g.regressed_in = '' AND " + std::string(query.state == "open" ? "NOT " : "") +
                 isNew;
    }
    // The page's ids first, from the index alone where no filter needs more,
    // then their rows: a deep page skips index entries, not whole rows.
    std::string pageSql;
    // The inner query picks the page's ids in order, the outer reads only those rows.
    if (query.order == GroupOrder::LastSeen) {
        // The trailing 0 stands where the top-crashers order puts its recent count, so both shapes
        // read column 16.
        pageSql = withClause(with) + "SELECT " + groupColumns + ", 0 FROM crash_groups g WHERE g.id IN (SELECT g.id FROM " +
                  "crash_groups g" + where + " ORDER BY g.last_seen_ms DESC, g.id DESC LIMIT " +
                  std::to_string(groupPageSize) + " OFFSET " + std::to_string(pageOffset(query.page)) +
                  ") ORDER BY g.last_seen_ms DESC, g.id DESC";
    } else {
        // Top crashers: the window's days summed per group from group_days.
        std::string recent = "recent(group_id, crashes) AS (SELECT group_id, SUM(crashes) FROM group_days "
                             "WHERE day >= " + parameters.add(orderWindowFirstDay(query.order, query.nowMs)) +
                             " GROUP BY group_id)";
        // A left join, so groups with no crash in the window count 0 and still sort, by last seen
        // time then id.
        pageSql = withClause(with, recent) + "SELECT " + groupColumns +
                  ", COALESCE(r.crashes, 0) AS recent_crashes FROM crash_groups g LEFT JOIN recent r ON r.group_id = g.id" +
                  where + " ORDER BY recent_crashes DESC, g.last_seen_ms DESC, g.id DESC LIMIT " +
                  std::to_string(groupPageSize) + " OFFSET " + std::to_string(pageOffset(query.page));
    }
    // The count uses the same filters without the window, so it counts every matching group.
    std::string countSql = withClause(with) + "SELECT COUNT(*) FROM crash_groups g" + where;
    GroupPage page;
    std::vector<std::int64_t> versionCounts;
    {
        Statement rows(database, pageSql.c_str());
        if (!rows.valid()) return Result::failed(lastError(database));
        parameters.bindTo(rows);
        int step;
        while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) {
            page.groups.push_back(readGroup(rows));
            page.groups.back().recentCrashes = rows.number(16); // after groupColumns
            // Kept apart for groupState, in the same order as the page's groups.
            versionCounts.push_back(rows.number(12));
        }
        if (step != SQLITE_DONE) return Result::failed(lastError(database));
        // Prepared inside the same read transaction, so the total matches the page's snapshot.
        Statement count(database, countSql.c_str());
        if (!count.valid()) return Result::failed(lastError(database));
        parameters.bindTo(count);
        if (sqlite3_step(count.get()) != SQLITE_ROW) return Result::failed(lastError(database));
        page.total = count.number(0);
    }
    std::string error;
    // Adds versions and states to the page's groups.
    if (!completeGroups(database, page.groups, versionCounts, query.nowMs, newest, error)) return Result::failed(error);
    return {std::move(page), {}};
}

// Returns the row for any id, including groups with no crash, ignored or merged, unlike the list.
QueryResult<std::optional<CrashGroup>> SqliteCrashIndex::group(std::int64_t id, std::int64_t nowMs) {
    using Result = QueryResult<std::optional<CrashGroup>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::optional<CrashGroup>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    std::string sql = std::string("SELECT ") + groupColumns + " FROM crash_groups g WHERE g.id = ?1";
    std::vector<CrashGroup> found;
    std::vector<std::int64_t> versionCounts;
    {
        Statement query(database, sql.c_str());
        if (!query.valid()) return Result::failed(lastError(database));
        query.bind(1, id);
        int step = sqlite3_step(query.get());
        // An unknown id is an empty answer.
        if (step == SQLITE_DONE) return {std::optional<CrashGroup>(), {}};
        if (step != SQLITE_ROW) return Result::failed(lastError(database));
        found.push_back(readGroup(query));
        versionCounts.push_back(query.number(12));
    }
    // Newest versions are looked up afresh for each call.
    NewestVersions newest;
    std::string error;
    if (!completeGroups(database, found, versionCounts, nowMs, newest, error)) return Result::failed(error);
    return {std::move(found.front()), {}};
}

// An empty version or OS version matches every value: version "" with OS "10" lists the group's
// crashes of every version on OS "10".
QueryResult<CrashPage> SqliteCrashIndex::groupCrashes(std::int64_t id, const GroupCrashQuery& query) {
    using Result = QueryResult<CrashPage>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<CrashPage>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    const std::string where = " FROM crashes WHERE group_id = ?1 AND (?2 = '' OR version = ?2) "
                              "AND (?3 = '' OR os_version = ?3)";
    // Newest first, ties by SHA-256; the count below uses the same filter.
    std::string pageSql = std::string("SELECT ") + crashColumns + where +
                          " ORDER BY last_received_ms DESC, sha256 LIMIT " + std::to_string(groupPageSize) +
                          " OFFSET " + std::to_string(pageOffset(query.page));
    std::string countSql = "SELECT COUNT(*)" + where;
    CrashPage page;
    Statement rows(database, pageSql.c_str());
    Statement count(database, countSql.c_str());
    if (!rows.valid() || !count.valid()) return Result::failed(lastError(database));
    // Both statements take the group, version and OS version as ?1 to ?3.
    for (Statement* statement : {&rows, &count}) {
        statement->bind(1, id);
        statement->bind(2, query.version);
        statement->bind(3, query.osVersion);
    }
    int step;
    while ((step = sqlite3_step(rows.get())) == SQLITE_ROW) page.crashes.push_back(readCrash(rows));
    if (step != SQLITE_DONE || sqlite3_step(count.get()) != SQLITE_ROW) return Result::failed(lastError(database));
    page.total = count.number(0);
    return {std::move(page), {}};
}

// Read from the trigger-kept counts, not the crash rows.
QueryResult<std::vector<NamedCount>> SqliteCrashIndex::groupOsVersions(std::int64_t id, int limit) {
    using Result = QueryResult<std::vector<NamedCount>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<NamedCount>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    // Rows at 0 crashes, left after every crash moved away, are skipped, since the triggers only
    // subtract.
    Statement query(database,
                    "SELECT os_version, crashes FROM group_os_versions WHERE group_id = ?1 AND crashes > 0 "
                    "ORDER BY crashes DESC, os_version LIMIT ?2");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, id);
    query.bind(2, std::int64_t{limit});
    std::vector<NamedCount> counts;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) counts.push_back({query.text(0), query.number(1)});
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(counts), {}};
}

// Days are UTC days since the epoch: the triggers divide the first received time in milliseconds
// by 86400000, so 172800000 is day 2.
QueryResult<std::vector<GroupDays>> SqliteCrashIndex::groupDays(std::span<const std::int64_t> ids,
                                                                 std::int64_t firstDay) {
    using Result = QueryResult<std::vector<GroupDays>>;
    std::vector<GroupDays> found;
    // No ids: an empty answer without a connection.
    if (ids.empty()) return {std::move(found), {}};
    // At most one page's worth of groups.
    if (ids.size() > static_cast<std::size_t>(groupPageSize)) return Result::failed("too many groups asked for");
    SqliteReader reader = readers_->borrow();
    if (!reader) return QueryResult<std::vector<GroupDays>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Parameters parameters;
    std::string list;
    // One placeholder per id.
    for (std::int64_t id : ids) list += (list.empty() ? "" : ", ") + parameters.add(id);
    std::string sql = "SELECT group_id, day, crashes FROM group_days WHERE group_id IN (" + list +
                      ") AND day >= " + parameters.add(firstDay) + " AND crashes > 0 ORDER BY group_id, day";
    Statement query(database, sql.c_str());
    if (!query.valid()) return Result::failed(lastError(database));
    parameters.bindTo(query);
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) {
        // Rows arrive ordered by group, so a group's days are consecutive; a group with no day in
        // the window is absent.
        if (found.empty() || found.back().groupId != query.number(0)) found.push_back({query.number(0), {}});
        found.back().days.push_back({query.number(1), query.number(2)});
    }
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(found), {}};
}

QueryResult<std::vector<DayCount>> SqliteCrashIndex::productDays(const std::string& product, std::int64_t firstDay) {
    using Result = QueryResult<std::vector<DayCount>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<DayCount>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    // Sums every group of the product per day; days whose sum is 0 after moves are left out.
    Statement query(database,
                    "SELECT d.day, SUM(d.crashes) FROM group_days d "
                    "JOIN crash_groups g ON g.id = d.group_id WHERE g.product = ?1 AND d.day >= ?2 "
                    "GROUP BY d.day HAVING SUM(d.crashes) > 0 ORDER BY d.day");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, product);
    query.bind(2, firstDay);
    std::vector<DayCount> days;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
        days.push_back({query.number(0), query.number(1)});
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(days), {}};
}

// Sets the fix and clears any regression; true when the group exists.
QueryResult<bool> SqliteCrashIndex::markGroupFixed(std::int64_t id, const std::string& version) {
    std::lock_guard lock(mutex_);
    Statement mark(database_, "UPDATE crash_groups SET fixed_in = ?2, regressed_in = '' WHERE id = ?1");
    if (!mark.valid()) return QueryResult<bool>::failed(lastError(database_));
    mark.bind(1, id);
    mark.bind(2, version);
    int step = sqlite3_step(mark.get());
    // A busy wait that ran out maps to Unavailable.
    if (step != SQLITE_DONE) return QueryResult<bool>::failed(lastError(database_), errorOf(step));
    return {sqlite3_changes(database_) > 0, {}};
}

// One transaction: the counts add together. Two counts of 3 and 2 for the same day, product and
// reason store 5.
WriteResult SqliteCrashIndex::addRefusals(std::span<const RefusalCount> counts) {
    std::lock_guard lock(mutex_);
    int step = sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // A busy wait that ran out maps to Unavailable.
    if (step != SQLITE_OK) return {errorOf(step)};
    {
        Statement add(database_,
                      "INSERT INTO refusals (day, product, reason, count) VALUES (?1, ?2, ?3, ?4) "
                      "ON CONFLICT (day, product, reason) DO UPDATE SET count = count + excluded.count");
        // A statement that failed to prepare leaves the connection's error code and skips the
        // loop.
        step = add.valid() ? SQLITE_DONE : sqlite3_errcode(database_);
        for (const RefusalCount& count : counts) {
            if (step != SQLITE_DONE) break;
            add.reset();
            add.bind(1, count.day);
            add.bind(2, count.product);
            add.bind(3, count.reason);
            add.bind(4, count.count);
            step = sqlite3_step(add.get());
        }
    }
    if (step == SQLITE_DONE) {
        // The batch is kept only when every count was added.
        step = sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
        if (step == SQLITE_OK) return {};
    }
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    return {errorOf(step)};
}

// Days compare as text, so the day strings must sort in time order; at most 10000 rows, newest day
// first.
QueryResult<std::vector<RefusalCount>> SqliteCrashIndex::refusalsSince(const std::string& firstDay) {
    using Result = QueryResult<std::vector<RefusalCount>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<RefusalCount>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Statement query(database,
                    "SELECT day, product, reason, count FROM refusals WHERE day >= ?1 "
                    "ORDER BY day DESC, count DESC, product, reason LIMIT 10000");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, firstDay);
    std::vector<RefusalCount> counts;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
        counts.push_back({query.text(0), query.text(1), query.text(2), query.number(3)});
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(counts), {}};
}

// Only dumps not purged count.
QueryResult<std::int64_t> SqliteCrashIndex::storedDumpBytes() {
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::int64_t>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    // TOTAL() is a floating-point sum that never fails on overflow; the sizes
    // are far below 2^53 bytes, where it is exact.
    Statement query(database, "SELECT CAST(TOTAL(dump_size) AS INTEGER) FROM crashes WHERE purged = 0");
    if (!query.valid() || sqlite3_step(query.get()) != SQLITE_ROW)
        return QueryResult<std::int64_t>::failed(lastError(database));
    return {query.number(0), {}};
}

// Only crashes whose processing has finished, done or failed, so a dump is never purged before it
// could be processed; oldest first, through the index on purged and first received time.
QueryResult<std::vector<StoredCrash>> SqliteCrashIndex::purgeCandidates(std::int64_t receivedBeforeMs, int limit) {
    using Result = QueryResult<std::vector<StoredCrash>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<StoredCrash>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    std::string sql = std::string("SELECT ") + crashColumns +
                      " FROM crashes WHERE purged = 0 AND first_received_ms < ?1 "
                      "AND processing_state IN ('done', 'failed') ORDER BY first_received_ms, sha256 LIMIT ?2";
    Statement query(database, sql.c_str());
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, receivedBeforeMs);
    query.bind(2, std::int64_t{limit});
    std::vector<StoredCrash> crashes;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) crashes.push_back(readCrash(query));
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(crashes), {}};
}

// The row stays; only the flag changes, and a new upload of the dump sets it back to 0.
WriteResult SqliteCrashIndex::markPurged(const std::string& sha256) {
    std::lock_guard lock(mutex_);
    Statement mark(database_, "UPDATE crashes SET purged = 1 WHERE sha256 = ?1");
    if (!mark.valid()) return {errorOf(sqlite3_errcode(database_))};
    mark.bind(1, sha256);
    int step = sqlite3_step(mark.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// Dropping and claiming happen in one transaction under the write lock.
QueryResult<std::optional<GroupEvent>> SqliteCrashIndex::claimGroupEvent(std::int64_t nowMs, std::int64_t leaseMs) {
    using Result = QueryResult<std::optional<GroupEvent>>;
    // One writer at a time on the connection.
    std::lock_guard lock(mutex_);
    std::optional<GroupEvent> event;
    bool committed = inTransaction(database_, [&] {
        // Every crash of its group moved to other groups: nothing to tell.
        Statement drop(database_,
                       "UPDATE group_events SET state = 'dropped' WHERE state = 'queued' AND next_attempt_ms <= ?1 "
                       "AND group_id IN (SELECT id FROM crash_groups WHERE crashes = 0 OR ignored = 1)");
        // Only events due now are dropped; later ones wait for their time.
        drop.bind(1, nowMs);
        if (!runToEnd(drop)) return false;
        // A crash of the group still waiting for processing may move it to
        // another signature; the event waits for it, up to groupEventWaitMs.
        Statement claim(database_,
                        "UPDATE group_events SET attempts = attempts + 1, next_attempt_ms = ?1 + ?2 "
                        "WHERE id = (SELECT e.id FROM group_events e WHERE e.state = 'queued' "
                        "AND e.next_attempt_ms <= ?1 AND (e.created_ms <= ?1 - ?3 OR NOT EXISTS "
                        "(SELECT 1 FROM crashes c WHERE c.group_id = e.group_id "
                        "AND c.processing_state IN ('pending', 'running'))) ORDER BY e.id LIMIT 1) "
                        "RETURNING id, group_id, kind, product, signature, version, attempts");
        // The claim moves next_attempt_ms to now plus the lease, so no other claim takes the event
        // until then: claimed at 10000 with a 30000 lease, it is hidden until 40000. It stays
        // queued until marked sent.
        claim.bind(1, nowMs);
        claim.bind(2, leaseMs);
        claim.bind(3, groupEventWaitMs);
        // No due event: empty, and the transaction still commits the drops.
        return stepOneRow(claim, [&](const Statement& row) {
                   event = GroupEvent{row.number(0), row.number(1), row.text(2), row.text(3),
                                      row.text(4),   row.text(5),   row.number(6)};
               }) == SQLITE_DONE;
    });
    // The error is read after the rollback, from the connection's state.
    if (!committed) return Result::failed(lastError(database_), errorOf(sqlite3_errcode(database_)));
    return {event, {}};
}

// The event leaves the queue for good.
WriteResult SqliteCrashIndex::markGroupEventSent(std::int64_t id) {
    std::lock_guard lock(mutex_);
    Statement sent(database_, "UPDATE group_events SET state = 'sent' WHERE id = ?1");
    if (!sent.valid()) return {errorOf(sqlite3_errcode(database_))};
    sent.bind(1, id);
    int step = sqlite3_step(sent.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// Only a queued event changes. Attempts were counted at the claim: with maxAttempts 5, a failure
// after the fifth claim marks it failed; earlier ones leave it queued until retryAtMs.
WriteResult SqliteCrashIndex::failGroupEvent(std::int64_t id, std::int64_t retryAtMs, std::int64_t maxAttempts) {
    std::lock_guard lock(mutex_);
    Statement failed(database_,
                     "UPDATE group_events SET next_attempt_ms = ?2, "
                     "state = CASE WHEN attempts >= ?3 THEN 'failed' ELSE state END WHERE id = ?1 AND state = 'queued'");
    if (!failed.valid()) return {errorOf(sqlite3_errcode(database_))};
    failed.bind(1, id);
    failed.bind(2, retryAtMs);
    failed.bind(3, maxAttempts);
    int step = sqlite3_step(failed.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// One transaction per action, under the write lock.
QueryResult<TriageResult> SqliteCrashIndex::triageGroup(const TriageRequest& request) {
    using Result = QueryResult<TriageResult>;
    std::lock_guard lock(mutex_);
    TriageResult result;
    // A refusal rolls the transaction back and is reported as an outcome, not an error.
    auto refuse = [&](TriageOutcome outcome, std::string reason) {
        result.outcome = outcome;
        result.reason = std::move(reason);
        return false; // nothing is committed
    };
    std::string failure;
    // Reads the message before the rollback replaces it.
    auto failed = [&] {
        failure = lastError(database_);
        return false;
    };
    struct GroupRow {
        std::string product, signature;
        std::int64_t mergedInto = 0;
    };
    // Leaves row empty when the id is unknown; false only when the query fails.
    auto readRow = [&](std::int64_t id, std::optional<GroupRow>& row) {
        Statement query(database_, "SELECT product, signature, merged_into FROM crash_groups WHERE id = ?1");
        query.bind(1, id);
        return stepOneRow(query, [&](const Statement& found) {
                   row = GroupRow{found.text(0), found.text(1), found.number(2)};
               }) == SQLITE_DONE;
    };
    // Runs a statement of two parameters, the second text or number.
    auto run = [&](const char* sql, std::int64_t first, std::variant<std::string, std::int64_t> second) {
        Statement statement(database_, sql);
        statement.bind(1, first);
        if (auto* text = std::get_if<std::string>(&second)) statement.bind(2, *text);
        else statement.bind(2, std::get<std::int64_t>(second));
        return runToEnd(statement);
    };
    // A full recount, whose cost grows with the group's size.
    auto recount = [&](std::int64_t id) {
        std::int64_t crashes = 0;
        std::string fixedIn, regressedIn;
        return recomputeGroup(database_, id, crashes, fixedIn, regressedIn) == SQLITE_DONE;
    };
    const std::int64_t id = request.groupId;
    bool committed = inTransaction(database_, [&] {
        std::optional<GroupRow> group;
        if (!readRow(id, group)) return failed();
        // An unknown group is refused before any write.
        if (!group) return refuse(TriageOutcome::NoGroup, "no crash group " + std::to_string(id));
        if (request.action == "fixed") {
            if (!run("UPDATE crash_groups SET fixed_in = ?2, regressed_in = '' WHERE id = ?1", id, request.version))
                return failed();
        } else if (request.action == "ignore" || request.action == "unignore") {
            // Ignoring changes no counter; it only hides the group from events and lists.
            if (!run("UPDATE crash_groups SET ignored = ?2 WHERE id = ?1", id,
                     std::int64_t{request.action == "ignore" ? 1 : 0}))
                return failed();
        } else if (request.action == "merge") {
            // mergeRefusal decides from both groups; its lookup answers empty on a failed query
            // and with an empty candidate for an unknown group.
            auto refusal = mergeRefusal(id, group->product, group->mergedInto, request.into, [&](std::int64_t other) {
                std::optional<GroupRow> row;
                if (!readRow(other, row)) return std::optional<MergeCandidate>();
                if (!row) return std::optional<MergeCandidate>(MergeCandidate{});
                return std::optional<MergeCandidate>(MergeCandidate{true, row->product, row->mergedInto});
            });
            // An empty answer means a lookup failed.
            if (!refusal) return failed();
            if (!refusal->reason.empty()) return refuse(TriageOutcome::Refused, refusal->reason);
            // The group merged into, as mergeRefusal chose it.
            result.into = refusal->target;
            // Groups merged into this one follow it, so that merges stay one step deep.
            if (!run("UPDATE crash_groups SET merged_into = ?2 WHERE merged_into = ?1", id, result.into) ||
                !run("UPDATE crash_groups SET merged_into = ?2, emptied_into = 0 WHERE id = ?1", id, result.into) ||
                !run("UPDATE crashes SET group_id = ?2 WHERE group_id = ?1", id, result.into) || !recount(id) ||
                !recount(result.into))
                return failed();
        } else if (request.action == "unmerge") {
            // Only a merged group can be unmerged.
            if (group->mergedInto == 0) return refuse(TriageOutcome::Refused, "group " + std::to_string(id) + " is not merged");
            result.into = group->mergedInto;
            // Only crashes of this group's product and own signature come back, which works
            // because the crash row keeps its own signature; crashes of other groups filed under
            // the target stay there.
            Statement back(database_,
                           "UPDATE crashes SET group_id = ?1 WHERE group_id = ?2 AND product = ?3 AND signature = ?4");
            back.bind(1, id);
            back.bind(2, result.into);
            back.bind(3, group->product);
            back.bind(4, group->signature);
            // The mark is cleared first, then the crashes move back, then both groups are counted
            // again.
            if (!run("UPDATE crash_groups SET merged_into = ?2 WHERE id = ?1", id, std::int64_t{0}) ||
                !runToEnd(back) || !recount(id) || !recount(result.into))
                return failed();
        } else {
            // Any other action is refused, with nothing written.
            return refuse(TriageOutcome::Refused, "unknown action");
        }
        // Every action that got this far is recorded in the same transaction, so a history row
        // exists only for a change that committed.
        Statement history(database_,
                          "INSERT INTO group_history (group_id, user_name, action, version, into_id, time_ms) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        history.bind(1, id);
        history.bind(2, request.user);
        history.bind(3, request.action);
        // Only a fix carries a version.
        history.bind(4, request.action == "fixed" ? request.version : std::string());
        // 0 for actions other than merge and unmerge.
        history.bind(5, result.into);
        history.bind(6, request.nowMs);
        // failed() captures the message and returns false, so a failing insert rolls everything
        // back.
        return runToEnd(history) || failed();
    });
    // A refusal returns its outcome as an answer even though its transaction rolled back.
    if (committed || result.outcome != TriageOutcome::Done) return {result, {}};
    // A failed COMMIT leaves failure empty, so the connection's message is used.
    if (failure.empty()) failure = lastError(database_);
    return Result::failed(failure, errorOf(sqlite3_errcode(database_)));
}

// The newest maxGroupHistory entries, shown oldest first: with 250 entries and a limit of 100,
// entries 151 to 250 in ascending order.
QueryResult<std::vector<GroupHistoryEntry>> SqliteCrashIndex::groupHistory(std::int64_t id) {
    using Result = QueryResult<std::vector<GroupHistoryEntry>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<GroupHistoryEntry>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Statement query(database,
                    "SELECT user_name, action, version, into_id, time_ms FROM (SELECT * FROM group_history "
                    "WHERE group_id = ?1 ORDER BY id DESC LIMIT ?2) ORDER BY id");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, id);
    query.bind(2, static_cast<std::int64_t>(maxGroupHistory));
    std::vector<GroupHistoryEntry> entries;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
        entries.push_back({query.text(0), query.text(1), query.text(2), query.number(3), query.number(4)});
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(entries), {}};
}

} // namespace crashreporter

namespace crashreporter {

// A new key is claimed outright; a known one only when its time is up, whether it was fetching or
// missed. For example a key fetching until 5000 cannot be claimed at 4000 but can at 6000.
QueryResult<bool> SqliteCrashIndex::claimSymbolFetch(const std::string& symbolKey, std::int64_t nowMs,
                                                     std::int64_t untilMs) {
    std::lock_guard lock(mutex_);
    Statement claim(database_,
                    "INSERT INTO symbol_fetches (symbol_key, state, until_ms) VALUES (?1, 'fetching', ?3) "
                    "ON CONFLICT (symbol_key) DO UPDATE SET state = 'fetching', until_ms = excluded.until_ms "
                    "WHERE symbol_fetches.until_ms <= ?2");
    if (!claim.valid()) return QueryResult<bool>::failed(lastError(database_));
    claim.bind(1, symbolKey);
    claim.bind(2, nowMs);
    claim.bind(3, untilMs);
    if (sqlite3_step(claim.get()) != SQLITE_DONE) return QueryResult<bool>::failed(lastError(database_));
    // A refused update changes no row, so one changed row means this caller holds the claim.
    return {sqlite3_changes64(database_) == 1, {}};
}

// Found deletes the key; Fetching extends the time only of a fetch still running; Missed records a
// miss until untilMs, which claimSymbolFetch waits out.
WriteResult SqliteCrashIndex::recordSymbolFetch(const std::string& symbolKey, SymbolFetchState state,
                                                std::int64_t untilMs) {
    std::lock_guard lock(mutex_);
    const char* sql = state == SymbolFetchState::Found ? "DELETE FROM symbol_fetches WHERE symbol_key = ?1"
                      : state == SymbolFetchState::Fetching
                          ? "UPDATE symbol_fetches SET until_ms = ?2 WHERE symbol_key = ?1 AND state = 'fetching'"
                          : "INSERT INTO symbol_fetches (symbol_key, state, until_ms) VALUES (?1, 'missed', ?2) "
                            "ON CONFLICT (symbol_key) DO UPDATE SET state = 'missed', until_ms = excluded.until_ms";
    Statement record(database_, sql);
    if (!record.valid()) return {errorOf(sqlite3_errcode(database_))};
    record.bind(1, symbolKey);
    // The Found statement has no second parameter.
    if (state != SymbolFetchState::Found) record.bind(2, untilMs);
    int step = sqlite3_step(record.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// The keys this crash lacks whose fetch is still running now, at most 64, in key order.
QueryResult<std::vector<std::string>> SqliteCrashIndex::symbolFetchesOf(const std::string& sha256,
                                                                        std::int64_t nowMs) {
    using Result = QueryResult<std::vector<std::string>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<std::string>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Statement query(database,
                    "SELECT f.symbol_key FROM symbol_fetches f JOIN missing_symbols m ON m.symbol_key = f.symbol_key "
                    "WHERE m.sha256 = ?1 AND f.state = 'fetching' AND f.until_ms > ?2 ORDER BY f.symbol_key LIMIT 64");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, sha256);
    query.bind(2, nowMs);
    std::vector<std::string> keys;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) keys.push_back(query.text(0));
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(keys), {}};
}

} // namespace crashreporter

// ---- Users, sessions and failed sign-ins ----
namespace crashreporter {
namespace {

// The idle expiry is written again only when it has moved by this much: a page
// view is not a write.
constexpr std::int64_t sessionTouchMs = 60'000;

} // namespace

// A known name keeps its creation time; only its role and password hash are replaced.
WriteResult SqliteCrashIndex::putUser(const UserAccount& user) {
    std::lock_guard lock(mutex_);
    Statement put(database_,
                  "INSERT INTO users (name, role, password_hash, created_ms) VALUES (?1, ?2, ?3, ?4) "
                  "ON CONFLICT (name) DO UPDATE SET role = excluded.role, password_hash = excluded.password_hash");
    // A statement that cannot be prepared reports Failed.
    if (!put.valid()) return {IndexError::Failed};
    put.bind(1, user.name);
    put.bind(2, std::string(roleName(user.role)));
    put.bind(3, user.passwordHash);
    put.bind(4, user.createdMs);
    int step = sqlite3_step(put.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// The user and all its sessions go together, so no session outlives its user.
QueryResult<bool> SqliteCrashIndex::removeUser(const std::string& name) {
    std::lock_guard lock(mutex_);
    int step = sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // A busy wait that ran out maps to Unavailable.
    if (step != SQLITE_OK) return QueryResult<bool>::failed(lastError(database_), errorOf(step));
    bool removed = false;
    {
        Statement remove(database_, "DELETE FROM users WHERE name = ?1");
        Statement sessions(database_, "DELETE FROM sessions WHERE user_name = ?1");
        step = remove.valid() && sessions.valid() ? SQLITE_DONE : sqlite3_errcode(database_);
        if (step == SQLITE_DONE) {
            remove.bind(1, name);
            step = sqlite3_step(remove.get());
            // Read right after the user delete, before the session delete changes the count.
            removed = sqlite3_changes(database_) > 0;
        }
        if (step == SQLITE_DONE) {
            sessions.bind(1, name);
            step = sqlite3_step(sessions.get());
        }
    }
    if (step == SQLITE_DONE && sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return {removed, {}};
    // Read before the rollback replaces it.
    std::string error = lastError(database_);
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    return QueryResult<bool>::failed(error, errorOf(step));
}

// An unreadable role reads as Viewer here too; at most 10000 users, by name.
QueryResult<std::vector<UserAccount>> SqliteCrashIndex::users() {
    using Result = QueryResult<std::vector<UserAccount>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<UserAccount>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Statement query(database, "SELECT name, role, password_hash, created_ms FROM users ORDER BY name LIMIT 10000");
    if (!query.valid()) return Result::failed(lastError(database));
    std::vector<UserAccount> users;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
        users.push_back({query.text(0), parseRole(query.text(1)).value_or(UserRole::Viewer), query.text(2),
                         query.number(3)});
    if (step != SQLITE_DONE) return Result::failed(lastError(database));
    return {std::move(users), {}};
}

// An unknown name is an empty answer.
QueryResult<std::optional<UserAccount>> SqliteCrashIndex::user(const std::string& name) {
    using Result = QueryResult<std::optional<UserAccount>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::optional<UserAccount>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Statement query(database, "SELECT name, role, password_hash, created_ms FROM users WHERE name = ?1");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, name);
    int step = sqlite3_step(query.get());
    if (step == SQLITE_DONE) return {std::optional<UserAccount>(), {}};
    if (step != SQLITE_ROW) return Result::failed(lastError(database), errorOf(step));
    // An unknown role text (a hand-edited row) reads as the least one.
    return {UserAccount{query.text(0), parseRole(query.text(1)).value_or(UserRole::Viewer), query.text(2),
                        query.number(3)},
            {}};
}

// Each new session first removes every session already ended at its creation time, by idle or
// absolute expiry, so the table is pruned at each sign-in.
WriteResult SqliteCrashIndex::addSession(const StoredSession& session) {
    std::lock_guard lock(mutex_);
    Statement ended(database_, "DELETE FROM sessions WHERE idle_until_ms <= ?1 OR expires_ms <= ?1");
    Statement add(database_,
                  "INSERT INTO sessions (id_hash, user_name, created_ms, idle_until_ms, expires_ms) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)");
    // Either statement failing to prepare reports Failed.
    if (!ended.valid() || !add.valid()) return {IndexError::Failed};
    ended.bind(1, session.createdMs);
    int step = sqlite3_step(ended.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    add.bind(1, session.idHash);
    add.bind(2, session.userName);
    add.bind(3, session.createdMs);
    add.bind(4, session.idleUntilMs);
    add.bind(5, session.expiresMs);
    step = sqlite3_step(add.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// Runs on the writer connection under mutex_, since finding a session may write its idle time.
QueryResult<std::optional<SessionUser>> SqliteCrashIndex::liveSession(const std::string& idHash, std::int64_t nowMs,
                                                                      std::int64_t idleMs) {
    using Result = QueryResult<std::optional<SessionUser>>;
    std::lock_guard lock(mutex_);
    // A session counts only while both its idle and absolute expiry lie after now, and only while
    // its user still exists.
    Statement query(database_,
                    "SELECT u.name, u.role, s.idle_until_ms, s.expires_ms FROM sessions s "
                    "JOIN users u ON u.name = s.user_name "
                    "WHERE s.id_hash = ?1 AND s.idle_until_ms > ?2 AND s.expires_ms > ?2");
    if (!query.valid()) return Result::failed(lastError(database_));
    query.bind(1, idHash);
    query.bind(2, nowMs);
    int step = sqlite3_step(query.get());
    if (step == SQLITE_DONE) return {std::optional<SessionUser>(), {}};
    if (step != SQLITE_ROW) return Result::failed(lastError(database_), errorOf(step));
    SessionUser found{query.text(0), parseRole(query.text(1)).value_or(UserRole::Viewer)};
    // The new idle limit never passes the absolute expiry.
    const std::int64_t idleUntil = std::min(nowMs + idleMs, query.number(3));
    // For example with a 30-minute idle time, a session touched 30 seconds ago moves by 30
    // seconds, under the minute, so nothing is written; one touched 2 minutes ago is written.
    if (idleUntil - query.number(2) >= sessionTouchMs) {
        Statement touch(database_, "UPDATE sessions SET idle_until_ms = ?2 WHERE id_hash = ?1");
        if (touch.valid()) {
            touch.bind(1, idHash);
            touch.bind(2, idleUntil);
            sqlite3_step(touch.get()); // a missed touch only shortens the idle time by a minute
        }
    }
    return {std::move(found), {}};
}

// Ending a session that does not exist is still success.
WriteResult SqliteCrashIndex::endSession(const std::string& idHash) {
    return deleteSessions("DELETE FROM sessions WHERE id_hash = ?1", idHash);
}

// Ends every session of the user; none is still success.
WriteResult SqliteCrashIndex::endSessionsOf(const std::string& userName) {
    return deleteSessions("DELETE FROM sessions WHERE user_name = ?1", userName);
}

// One statement under mutex_; no matching row is still success.
WriteResult SqliteCrashIndex::deleteSessions(const char* sql, const std::string& value) {
    std::lock_guard lock(mutex_);
    Statement end(database_, sql);
    // A statement that cannot be prepared reports Failed.
    if (!end.valid()) return {IndexError::Failed};
    end.bind(1, value);
    int step = sqlite3_step(end.get());
    if (step != SQLITE_DONE) return {errorOf(step)};
    return {};
}

// One transaction: failures older than forgetBeforeMs are removed, then one row per subject is
// added at now, so two subjects give two rows with the same time.
WriteResult SqliteCrashIndex::addSignInFailure(const std::vector<std::string>& subjects, std::int64_t nowMs,
                                               std::int64_t forgetBeforeMs) {
    std::lock_guard lock(mutex_);
    int step = sqlite3_exec(database_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    // A busy wait that ran out maps to Unavailable.
    if (step != SQLITE_OK) return {errorOf(step)};
    {
        Statement forget(database_, "DELETE FROM sign_in_failures WHERE at_ms < ?1");
        Statement add(database_, "INSERT INTO sign_in_failures (subject, at_ms) VALUES (?1, ?2)");
        // Either statement failing to prepare leaves the connection's error code and skips the
        // rest.
        step = forget.valid() && add.valid() ? SQLITE_DONE : sqlite3_errcode(database_);
        if (step == SQLITE_DONE) {
            forget.bind(1, forgetBeforeMs);
            step = sqlite3_step(forget.get());
        }
        for (const std::string& subject : subjects) {
            if (step != SQLITE_DONE) break;
            add.reset();
            add.bind(1, subject);
            add.bind(2, nowMs);
            step = sqlite3_step(add.get());
        }
    }
    if (step == SQLITE_DONE) {
        step = sqlite3_exec(database_, "COMMIT", nullptr, nullptr, nullptr);
        if (step == SQLITE_OK) return {};
    }
    sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    return {errorOf(step)};
}

// Failures at or after sinceMs, newest first, up to the limit, read through the index on subject
// and time.
QueryResult<std::vector<std::int64_t>> SqliteCrashIndex::signInFailures(const std::string& subject,
                                                                        std::int64_t sinceMs, int limit) {
    using Result = QueryResult<std::vector<std::int64_t>>;
    SqliteReader reader = readers_->borrow();
    // No reader connection: reported as Unavailable.
    if (!reader) return QueryResult<std::vector<std::int64_t>>::failed(reader.error(), IndexError::Unavailable);
    sqlite3* database = reader.get();
    Statement query(database,
                    "SELECT at_ms FROM sign_in_failures WHERE subject = ?1 AND at_ms >= ?2 ORDER BY at_ms DESC LIMIT ?3");
    if (!query.valid()) return Result::failed(lastError(database));
    query.bind(1, subject);
    query.bind(2, sinceMs);
    query.bind(3, std::int64_t{limit});
    std::vector<std::int64_t> times;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW) times.push_back(query.number(0));
    if (step != SQLITE_DONE) return Result::failed(lastError(database), errorOf(step));
    return {std::move(times), {}};
}

} // namespace crashreporter
