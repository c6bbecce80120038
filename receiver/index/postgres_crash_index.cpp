/*
 * Keeps the crash index in PostgreSQL. Opening runs the schema migrations under an advisory lock,
 * then puts stored crashes without a group into groups and re-signs rows flagged for it. Writes
 * borrow from pool_ and run inside inPostgresTransaction; reads borrow from readers_ through
 * withReadConnection, which tries again on another connection when the first turned out dead. An
 * arrival upserts crash rows in SHA-256 order, then runGroupSteps redirects crashes of merged
 * groups, sorts the steps by (product, signature) and joins or counts groups, one statement per
 * group for small batches and a set-based path for larger ones. Group counters change
 * incrementally; recomputeGroup rebuilds them from crash rows after merges.
 */
#include "receiver/index/postgres_crash_index.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

#include "receiver/index/group_rules.h"
#include "receiver/index/group_search.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/processing/search_terms.h"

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
    // Indexes for a large index: the symbol list of one crash (rewritten when
    // it is processed again), and the queue in claim order. The queue index
    // holds only the jobs still waiting or running, so it stays as small as
    // the backlog however many crashes are done.
    R"sql(
CREATE INDEX missing_symbols_by_crash ON missing_symbols (sha256);
CREATE INDEX crashes_waiting ON crashes (processing_state, last_received_ms)
  WHERE processing_state IN ('pending', 'running');
)sql",
    // Crash groups, version counts, refused uploads, group events, purged dumps.
    R"sql(
CREATE TABLE crash_groups (
  id BIGSERIAL PRIMARY KEY,
  product TEXT NOT NULL,
  signature TEXT NOT NULL,
  crashes BIGINT NOT NULL DEFAULT 0,
  arrivals BIGINT NOT NULL DEFAULT 0,
  first_version TEXT NOT NULL DEFAULT '',
  first_seen_ms BIGINT NOT NULL DEFAULT 0,
  last_version TEXT NOT NULL DEFAULT '',
  last_seen_ms BIGINT NOT NULL DEFAULT 0,
  version_count BIGINT NOT NULL DEFAULT 0,
  fixed_in TEXT NOT NULL DEFAULT '',
  regressed_in TEXT NOT NULL DEFAULT '',
  newest_sha256 TEXT NOT NULL DEFAULT '',
  UNIQUE (product, signature)
);
CREATE INDEX crash_groups_by_last_seen ON crash_groups (last_seen_ms, id) WHERE crashes > 0;
CREATE INDEX crash_groups_by_product ON crash_groups (product, last_seen_ms, id) WHERE crashes > 0;
CREATE TABLE group_versions (
  group_id BIGINT NOT NULL,
  version TEXT NOT NULL,
  crashes BIGINT NOT NULL DEFAULT 0,
  arrivals BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, version)
);
CREATE INDEX group_versions_by_version ON group_versions (version, group_id);
ALTER TABLE crashes ADD COLUMN signature TEXT NOT NULL DEFAULT '';
ALTER TABLE crashes ADD COLUMN group_id BIGINT;
ALTER TABLE crashes ADD COLUMN purged BIGINT NOT NULL DEFAULT 0;
CREATE INDEX crashes_by_group_id ON crashes (group_id, last_received_ms);
CREATE INDEX crashes_by_age ON crashes (purged, first_received_ms);
CREATE TABLE refusals (
  day TEXT NOT NULL,
  product TEXT NOT NULL,
  reason TEXT NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (day, product, reason)
);
CREATE TABLE group_events (
  id BIGSERIAL PRIMARY KEY,
  group_id BIGINT NOT NULL,
  kind TEXT NOT NULL,
  product TEXT NOT NULL,
  signature TEXT NOT NULL,
  version TEXT NOT NULL,
  created_ms BIGINT NOT NULL,
  attempts BIGINT NOT NULL DEFAULT 0,
  next_attempt_ms BIGINT NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'queued'
);
CREATE INDEX group_events_by_state ON group_events (state, id);
)sql",
    R"sql(
CREATE TABLE symbol_fetches (
  symbol_key TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  until_ms BIGINT NOT NULL
);
)sql",
    // Symbol files that broke processing, not read again until replaced.
    R"sql(
CREATE TABLE unusable_symbols (
  symbol_key TEXT PRIMARY KEY,
  reason TEXT NOT NULL,
  marked_ms BIGINT NOT NULL
);
)sql",
    // Triage (see the SQLite step).
    R"sql(
ALTER TABLE crash_groups ADD COLUMN ignored BIGINT NOT NULL DEFAULT 0;
ALTER TABLE crash_groups ADD COLUMN merged_into BIGINT NOT NULL DEFAULT 0;
ALTER TABLE crash_groups ADD COLUMN emptied_into BIGINT NOT NULL DEFAULT 0;
CREATE INDEX crash_groups_merged ON crash_groups (merged_into) WHERE merged_into <> 0;
CREATE TABLE group_history (
  id BIGSERIAL PRIMARY KEY,
  group_id BIGINT NOT NULL,
  user_name TEXT NOT NULL,
  action TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  into_id BIGINT NOT NULL DEFAULT 0,
  time_ms BIGINT NOT NULL
);
CREATE INDEX group_history_by_group ON group_history (group_id, id);
CREATE INDEX crashes_by_group_first ON crashes (group_id, first_received_ms);
ALTER TABLE crashes ADD COLUMN signature_rule BIGINT NOT NULL DEFAULT 1;
UPDATE crashes SET signature_rule = 0 WHERE processing_state = 'done' AND processed LIKE '%"inlined":[{%';
CREATE INDEX crashes_to_sign_again ON crashes (sha256) WHERE signature_rule = 0;
)sql",
    // Users, their sessions (by the SHA-256 of the id) and failed sign-ins.
    R"sql(
CREATE TABLE users (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_ms BIGINT NOT NULL
);
CREATE TABLE sessions (
  id_hash TEXT PRIMARY KEY,
  user_name TEXT NOT NULL,
  created_ms BIGINT NOT NULL,
  idle_until_ms BIGINT NOT NULL,
  expires_ms BIGINT NOT NULL
);
CREATE INDEX sessions_by_user ON sessions (user_name);
CREATE TABLE sign_in_failures (
  subject TEXT NOT NULL,
  at_ms BIGINT NOT NULL
);
CREATE INDEX sign_in_failures_by_subject ON sign_in_failures (subject, at_ms);
CREATE INDEX sign_in_failures_by_age ON sign_in_failures (at_ms);
)sql",
    // Search, charts and top crashers: per group its crashes per UTC day and
    // per OS version, kept by a trigger at every change of a crash's group (so
    // after the group's row is locked, as every write takes them), and
    // its search text with a pg_trgm index (the extension ships with the
    // server; it is trusted, so the database's owner may create it). Filled
    // here from the rows already stored.
    R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE TABLE group_days (
  group_id BIGINT NOT NULL,
  day BIGINT NOT NULL,
  crashes BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, day)
);
CREATE INDEX group_days_by_day ON group_days (day, group_id);
CREATE TABLE group_os_versions (
  group_id BIGINT NOT NULL,
  os_version TEXT NOT NULL,
  crashes BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, os_version)
);
CREATE FUNCTION crashes_keep_group_counts() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  IF TG_OP = 'UPDATE' AND NEW.group_id IS NOT DISTINCT FROM OLD.group_id THEN
    RETURN NULL;
  END IF;
  IF TG_OP IN ('UPDATE', 'DELETE') AND OLD.group_id IS NOT NULL THEN
    UPDATE group_days SET crashes = crashes - 1
     WHERE group_id = OLD.group_id AND day = OLD.first_received_ms / 86400000;
    UPDATE group_os_versions SET crashes = crashes - 1
     WHERE group_id = OLD.group_id AND os_version = OLD.os_version;
  END IF;
  IF TG_OP IN ('UPDATE', 'INSERT') AND NEW.group_id IS NOT NULL THEN
    INSERT INTO group_days (group_id, day, crashes) VALUES (NEW.group_id, NEW.first_received_ms / 86400000, 1)
    ON CONFLICT (group_id, day) DO UPDATE SET crashes = group_days.crashes + 1;
    INSERT INTO group_os_versions (group_id, os_version, crashes) VALUES (NEW.group_id, NEW.os_version, 1)
    ON CONFLICT (group_id, os_version) DO UPDATE SET crashes = group_os_versions.crashes + 1;
  END IF;
  RETURN NULL;
END
$body$;
CREATE TRIGGER crashes_group_counts AFTER INSERT OR DELETE OR UPDATE OF group_id ON crashes
FOR EACH ROW EXECUTE FUNCTION crashes_keep_group_counts();
INSERT INTO group_days (group_id, day, crashes)
SELECT group_id, first_received_ms / 86400000, COUNT(*) FROM crashes
 WHERE group_id IS NOT NULL GROUP BY group_id, first_received_ms / 86400000;
INSERT INTO group_os_versions (group_id, os_version, crashes)
SELECT group_id, os_version, COUNT(*) FROM crashes WHERE group_id IS NOT NULL GROUP BY group_id, os_version;
-- ASCII lower case only, as the SQLite index and the search words fold.
CREATE TABLE group_search (
  group_id BIGINT PRIMARY KEY,
  terms TEXT NOT NULL
);
CREATE INDEX group_search_terms ON group_search USING gin (terms gin_trgm_ops);
CREATE FUNCTION crash_groups_searchable() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  INSERT INTO group_search (group_id, terms)
  VALUES (NEW.id, translate(NEW.signature, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz'))
  ON CONFLICT (group_id) DO UPDATE SET terms = EXCLUDED.terms;
  RETURN NULL;
END
$body$;
CREATE TRIGGER crash_groups_searchable AFTER INSERT ON crash_groups
FOR EACH ROW EXECUTE FUNCTION crash_groups_searchable();
CREATE FUNCTION crash_groups_unsearchable() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  DELETE FROM group_search WHERE group_id = OLD.id;
  RETURN NULL;
END
$body$;
CREATE TRIGGER crash_groups_unsearchable AFTER DELETE ON crash_groups
FOR EACH ROW EXECUTE FUNCTION crash_groups_unsearchable();
INSERT INTO group_search (group_id, terms)
SELECT id, translate(signature, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', 'abcdefghijklmnopqrstuvwxyz') FROM crash_groups;
CREATE INDEX crash_groups_by_first_version ON crash_groups (first_version, last_seen_ms) WHERE crashes > 0;
)sql",
    // Search folds case beyond ASCII (see the SQLite step): translate() with
    // the letters of foldSearchCase, placed here by migrationText.
    R"sql(
CREATE OR REPLACE FUNCTION crash_groups_searchable() RETURNS trigger LANGUAGE plpgsql AS $body$
BEGIN
  INSERT INTO group_search (group_id, terms)
  VALUES (NEW.id, translate(NEW.signature, '@FOLD_FROM@', '@FOLD_TO@'))
  ON CONFLICT (group_id) DO UPDATE SET terms = EXCLUDED.terms;
  RETURN NULL;
END
$body$;
UPDATE group_search SET terms = translate(terms, '@FOLD_FROM@', '@FOLD_TO@');
)sql",
};

// A step's SQL with the search's case folding table in place.
std::string migrationText(const char* step) {
    // Each placeholder is replaced wherever it appears; the next search starts after the inserted
    // value, so a value that itself contains the placeholder text is not scanned again.
    std::string text = step;
    // Steps without either placeholder come back unchanged, so only the folding step is affected.
    for (auto [name, value] : {std::pair{std::string_view("@FOLD_FROM@"), searchFoldFrom},
                               std::pair{std::string_view("@FOLD_TO@"), searchFoldTo}}) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    }
    return text;
}

// The advisory lock that migrations hold (any fixed number; per database).
constexpr const char* migrationLockKey = "4851092734215061760";

// Each step runs as a script, then its 1-based number goes into schema_version, so MAX(version) is
// the count of steps applied. Everything runs in one transaction: a failing step leaves neither
// part of its schema nor its version row behind.
StatementOutcome migrate(PostgresConnection& connection, std::string& error) {
    // The number of steps this code knows; a database at that version needs nothing.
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
        // A new database has an empty schema_version, which COALESCE turns into 0, so every step
        // runs. With five steps known and version 3 stored, steps 3 and 4 (0-based) run and
        // versions 4 and 5 are recorded.
        std::int64_t version = current.number(0, 0);
        // An index ahead of this code is refused rather than used, since its later steps are
        // unknown here.
        if (version > known) {
            error = "the index was made by a newer receiver (schema version " + std::to_string(version) + ")";
            return StatementOutcome(IndexError::Failed, error);
        }
        for (std::int64_t next = version; next < known; ++next) {
            // executeScript sends the whole step, several statements without parameters, inside
            // the open transaction.
            StatementOutcome step = connection.executeScript(migrationText(migrations[next]));
            if (step) {
                step = connection.execute("INSERT INTO schema_version (version) VALUES ($1)",
                                          {std::to_string(next + 1)});
            }
            if (!step) return step;
        }
        // Any successful outcome will do for the caller; the version rows are what persist.
        return current;
    });
}

// The column order is the one readCrash reads by position. A crash in no group reads as group 0.
constexpr const char* crashColumns =
    "sha256, product, platform, version, os_version, dump_name, dump_size, has_exception, exception_code, "
    "exception_address, module_name, module_version, first_received_ms, last_received_ms, arrivals, "
    "signature, COALESCE(group_id, 0), purged";

// BIGINT is signed 64-bit: unsigned addresses are kept bit for bit, as in SQLite.
std::string asStored(std::uint64_t value) {
    // Addresses above INT64_MAX are stored as negative numbers with the same bits:
    // 0xFFFFFFFFFFFFFFFF becomes -1, and readCrash casts it back to the same unsigned value.
    return std::to_string(static_cast<std::int64_t>(value));
}

// Positions follow crashColumns. number() gives 0 for a field that is not a whole number, and the
// exception code keeps only its low 32 bits.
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
    crash.signature = rows.text(row, 15);
    crash.groupId = rows.number(row, 16);
    crash.purged = rows.number(row, 17) != 0;
    return crash;
}

// An arrival: its row inserted or counted, returning what its group needs.
constexpr const char* upsertSql =
    "INSERT INTO crashes (sha256, product, platform, version, os_version, dump_name, dump_size, "
    "has_exception, exception_code, exception_address, module_name, module_version, "
    "first_received_ms, last_received_ms, arrivals, signature) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $13, 1, $14) "
    "ON CONFLICT (sha256) DO UPDATE SET arrivals = crashes.arrivals + 1, "
    "last_received_ms = GREATEST(crashes.last_received_ms, EXCLUDED.last_received_ms), "
    // The receiver stores a purged dump's file again when it arrives again.
    "purged = 0 "
    "RETURNING arrivals, COALESCE(group_id, 0), product, version, signature, first_received_ms, last_received_ms, "
    "module_name, exception_address";

// The order fills $1 to $14 of upsertSql. $13 (lastReceivedMs) serves as both first and last time
// of a new row, and arrivals start at 1 there. $14 is the signature the crash is grouped under.
std::vector<std::string> upsertParameters(const StoredCrash& crash) {
    return {crash.sha256, crash.product, crash.platform, crash.version, crash.osVersion, crash.dumpName,
            asStored(crash.dumpSize), crash.hasException ? "1" : "0", std::to_string(crash.exceptionCode),
            asStored(crash.exceptionAddress), crash.moduleName, crash.moduleVersion,
            std::to_string(crash.lastReceivedMs), groupSignature(crash)};
}

// Runs `call` with a connection from the pool; a pool that cannot give one
// makes the call's outcome "unavailable".
template <typename Call>
StatementOutcome withConnection(PostgresConnectionPool& pool, Call call) {
    // The lease is held in `connection` until this returns, then goes back to the pool. A write is
    // not tried again on another connection, because it may already have taken effect.
    std::string error;
    auto connection = pool.borrow(error);
    if (!connection) return StatementOutcome(IndexError::Unavailable, error);
    return call(**connection);
}

// The same for a read, which runs again on another connection when the one it
// had turned out dead (the server restarted while it sat idle in the pool): a
// read changes nothing, so running it again does nothing twice. Every idle
// connection may be dead, hence as many tries as the pool holds, and one more.
template <typename Call>
StatementOutcome withReadConnection(PostgresConnectionPool& pool, Call call) {
    // With a pool of 2, at most three tries are made. A try ends the loop when it succeeds, when
    // its error is anything but Unavailable, or when its connection is still up, since the server
    // then answered (a timeout, for one) and the same read would likely fail again.
    for (int tries = 1;; ++tries) {
        std::string error;
        auto connection = pool.borrow(error);
        if (!connection) return StatementOutcome(IndexError::Unavailable, error);
        StatementOutcome outcome = call(**connection);
        if (outcome || outcome.error() != IndexError::Unavailable || (*connection)->connected() || tries > pool.size())
            return outcome;
    }
}

// A crash's row as its group's counters need it.
struct GroupedCrash {
    std::string sha256;
    std::string product;
    std::string version;
    std::string signature;
    std::int64_t firstReceivedMs = 0;
    std::int64_t lastReceivedMs = 0;
    // The row's total uploads, added to the group's and the version's arrivals when the crash
    // joins.
    std::int64_t arrivals = 0;
};

// One change to a group in an arrival's transaction: a crash joining its group
// (groupId 0), or one more upload of a crash already in group groupId.
struct GroupStep {
    GroupedCrash crash; // product and signature name the group either way
    std::int64_t groupId = 0;
    // The time of this upload. For a repeat step it decides the group's last seen; a joining step
    // uses the row's lastReceivedMs instead.
    std::int64_t receivedMs = 0;
};

std::string number(std::int64_t value) {
    return std::to_string(value);
}

StatementOutcome queueEvent(PostgresConnection& connection, bool queueEvents, std::int64_t groupId, const char* kind,
                            const GroupedCrash& crash, const std::string& version) {
    // Queuing turned off counts as success: an outcome built from an empty result carries no
    // error, so callers go on as if the event were written.
    if (!queueEvents) return StatementOutcome(PostgresResult{});
    const std::int64_t nowMs = unixNowMs();
    return connection.execute(
        "INSERT INTO group_events (group_id, kind, product, signature, version, created_ms, next_attempt_ms) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {number(groupId), kind, crash.product, crash.signature, version, number(nowMs),
         number(firstEventAttemptMs(kind, crash.signature, nowMs))});
}

// PostgreSQL's array text form ({"a","b"}), for a list sent as one parameter.
std::string textArray(const std::vector<std::string>& values) {
    std::string array = "{";
    for (const std::string& value : values) {
        array += array.size() > 1 ? ",\"" : "\"";
        for (char c : value) {
            if (c == '"' || c == '\\') array += '\\';
            array += c;
        }
        array += '"';
    }
    return array + "}";
}

// Plain numbers need no quotes: 4, 7 gives {4,7}.
std::string numberArray(const std::vector<std::int64_t>& values) {
    std::string array = "{";
    for (std::int64_t value : values) array += (array.size() > 1 ? "," : "") + std::to_string(value);
    return array + "}";
}

// How crashes joining a group change it (a group emptied by moves starts
// afresh), shared by the one-group upsert and the batch's.
constexpr std::string_view groupJoinUpdate = R"sql(
ON CONFLICT (product, signature) DO UPDATE SET
  crashes = cg.crashes + EXCLUDED.crashes,
  arrivals = cg.arrivals + EXCLUDED.arrivals,
  first_version = CASE WHEN cg.crashes = 0 OR EXCLUDED.first_seen_ms < cg.first_seen_ms
                       THEN EXCLUDED.first_version ELSE cg.first_version END,
  first_seen_ms = CASE WHEN cg.crashes = 0 OR EXCLUDED.first_seen_ms < cg.first_seen_ms
                       THEN EXCLUDED.first_seen_ms ELSE cg.first_seen_ms END,
  last_version = CASE WHEN cg.crashes = 0 OR EXCLUDED.last_seen_ms >= cg.last_seen_ms
                      THEN EXCLUDED.last_version ELSE cg.last_version END,
  newest_sha256 = CASE WHEN cg.crashes = 0 OR EXCLUDED.last_seen_ms >= cg.last_seen_ms
                       THEN EXCLUDED.newest_sha256 ELSE cg.newest_sha256 END,
  last_seen_ms = CASE WHEN cg.crashes = 0 OR EXCLUDED.last_seen_ms >= cg.last_seen_ms
                      THEN EXCLUDED.last_seen_ms ELSE cg.last_seen_ms END,
  version_count = CASE WHEN cg.crashes = 0 THEN EXCLUDED.version_count ELSE cg.version_count END,
  emptied_into = 0
)sql";

// Crashes in no group yet join the group of their product and signature (the
// same for all), in one statement: the group created or counted (its row
// locked until commit, so two receivers adding to one group take turns and
// each sees the other's count), each version's count, the crashes' group. A
// group at 0 crashes (all moved away) starts afresh. Many crashes of one group
// go in one statement because PostgreSQL keeps every version of a row updated
// again and again in one transaction, and each update would walk them all.
const std::string joinGroupSql = std::string(R"sql(
WITH joined AS (
  INSERT INTO crash_groups AS cg (product, signature, crashes, arrivals, first_version, first_seen_ms, last_version,
                                  last_seen_ms, version_count, newest_sha256)
  VALUES ($1::TEXT, $2::TEXT, $3::BIGINT, $4::BIGINT, $5::TEXT, $6::BIGINT, $7::TEXT, $8::BIGINT, $9::BIGINT,
          $10::TEXT)
)sql") + std::string(groupJoinUpdate) + R"sql(
  RETURNING id, crashes, fixed_in, regressed_in, ignored),
counted AS (
  INSERT INTO group_versions AS gv (group_id, version, crashes, arrivals)
  SELECT joined.id, added.version, added.crashes, added.arrivals
    FROM joined, unnest($11::TEXT[], $12::BIGINT[], $13::BIGINT[]) AS added (version, crashes, arrivals)
  ON CONFLICT (group_id, version) DO UPDATE SET crashes = gv.crashes + EXCLUDED.crashes,
                                                arrivals = gv.arrivals + EXCLUDED.arrivals
  RETURNING version, crashes),
moved AS (
  UPDATE crashes SET group_id = (SELECT id FROM joined),
                     signature = CASE WHEN signature = '' THEN $2::TEXT ELSE signature END
   WHERE sha256 = ANY ($14::TEXT[]))
SELECT joined.id, joined.crashes, joined.fixed_in, joined.regressed_in, counted.version, counted.crashes,
       joined.ignored
  FROM joined, counted)sql";

// `crashes`: one group's new crashes, in the order they came.
StatementOutcome joinGroup(PostgresConnection& connection, bool queueEvents, std::span<const GroupedCrash> crashes) {
    // `crashes` must not be empty. Ties on first time keep the earlier crash in the list (strict
    // <), ties on last time take the later one (>=), as an upload that comes later wins.
    const GroupedCrash* earliest = &crashes.front();
    const GroupedCrash* latest = &crashes.front();
    std::int64_t arrivals = 0;
    // A std::map keeps versions sorted, so the three arrays sent below line up element by element.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> versions; // crashes, arrivals
    std::vector<std::string> sha256s;
    for (const GroupedCrash& crash : crashes) {
        if (crash.firstReceivedMs < earliest->firstReceivedMs) earliest = &crash;
        if (crash.lastReceivedMs >= latest->lastReceivedMs) latest = &crash;
        arrivals += crash.arrivals;
        versions[crash.version].first += 1;
        versions[crash.version].second += crash.arrivals;
        sha256s.push_back(crash.sha256);
    }
    std::vector<std::string> versionNames;
    std::vector<std::int64_t> versionCrashes, versionArrivals;
    for (const auto& [version, counts] : versions) {
        versionNames.push_back(version);
        versionCrashes.push_back(counts.first);
        versionArrivals.push_back(counts.second);
    }
    // Every crash in the span shares product and signature, so the first names the group.
    const GroupedCrash& first = crashes.front();
    const std::int64_t added = static_cast<std::int64_t>(crashes.size());
    // $9 is the number of distinct versions in the batch; groupJoinUpdate uses it only when the
    // group is new or back at 0 crashes.
    StatementOutcome joined = connection.execute(
        joinGroupSql,
        {first.product, first.signature, number(added), number(arrivals), earliest->version,
         number(earliest->firstReceivedMs), latest->version, number(latest->lastReceivedMs),
         number(static_cast<std::int64_t>(versions.size())), latest->sha256, textArray(versionNames),
         numberArray(versionCrashes), numberArray(versionArrivals), textArray(sha256s)});
    if (!joined) return joined;
    // The final SELECT pairs the group's row with each counted version row, so it yields one row
    // per distinct version; fewer means a part of the statement wrote nothing.
    if (joined.rows() != static_cast<int>(versions.size()))
        return StatementOutcome(IndexError::Failed, "the crashes' group was not written");
    // Group fields repeat on every row, so row 0 serves for them.
    std::int64_t groupId = joined.number(0, 0), crashesAfter = joined.number(0, 1);
    std::string fixedIn = joined.text(0, 2), regressedIn = joined.text(0, 3);
    const bool ignored = joined.number(0, 6) != 0;
    // A group that had no crash took its version count from these; otherwise
    // a version row whose count is just what was added is new.
    bool fresh = crashesAfter == added;
    // In an existing group, a version row whose count equals what this batch added is new.
    // Example: a group of five 1.0 crashes gets two 1.1 crashes and one 1.0: crashesAfter 8 is not
    // 3, so not fresh; 1.1 comes back at 2 of 2 added (new), 1.0 at 6 of 1 added (old), so
    // newVersions is 1.
    std::int64_t newVersions = 0;
    for (int row = 0; !fresh && row < joined.rows(); ++row) {
        if (joined.number(row, 5) == versions[joined.text(row, 4)].first) ++newVersions;
    }
    std::string regressedVersion;
    // The first crash in arrival order whose version regresses names the regression; later ones in
    // the same batch add nothing.
    for (const GroupedCrash& crash : crashes) {
        if (regresses(crash.version, fixedIn, regressedIn)) {
            regressedVersion = crash.version;
            break;
        }
    }
    if (newVersions > 0 || !regressedVersion.empty()) {
        // One statement both raises version_count and sets regressed_in, left as it was when $3 is
        // empty.
        StatementOutcome adjusted = connection.execute(
            "UPDATE crash_groups SET version_count = version_count + $2, "
            "regressed_in = CASE WHEN $3 <> '' THEN $3 ELSE regressed_in END WHERE id = $1",
            {number(groupId), number(newVersions), regressedVersion});
        if (!adjusted) return adjusted;
    }
    // Counters and the regression mark are already written when an ignored group returns; only
    // events are skipped.
    if (ignored) return joined; // an ignored group tells nothing
    // A fresh group is told of with its earliest crash's version.
    if (fresh) {
        StatementOutcome told = queueEvent(connection, queueEvents, groupId, "new", first, earliest->version);
        if (!told) return told;
    }
    if (!regressedVersion.empty())
        return queueEvent(connection, queueEvents, groupId, "regressed", first, regressedVersion);
    return joined;
}

// One more upload of a crash already in a group: that group's and its version's uploads.
StatementOutcome countArrival(PostgresConnection& connection, const GroupStep& step) {
    // Only uploads and the newest crash move: crash counts stay. last_version and newest_sha256
    // change when this upload is at or after last_seen_ms, and the version row gains one arrival.
    return connection.execute(R"sql(
WITH counted AS (
  UPDATE crash_groups SET arrivals = arrivals + 1,
    last_version = CASE WHEN $2::BIGINT >= last_seen_ms THEN $3::TEXT ELSE last_version END,
    newest_sha256 = CASE WHEN $2::BIGINT >= last_seen_ms THEN $4::TEXT ELSE newest_sha256 END,
    last_seen_ms = GREATEST(last_seen_ms, $2::BIGINT)
  WHERE id = $1::BIGINT RETURNING id)
UPDATE group_versions SET arrivals = arrivals + 1 WHERE group_id = (SELECT id FROM counted) AND version = $3::TEXT)sql",
                              {number(step.groupId), number(step.receivedMs), step.crash.version, step.crash.sha256});
}

// Group rows are locked in one order, (product, signature) as bytes, by
// every transaction that changes several, so that two never wait for each
// other in a circle.
bool groupOrder(const GroupedCrash& left, const GroupedCrash& right) {
    // std::string compares byte by byte, the same order the steps are sorted in before any group
    // row is touched.
    return std::tie(left.product, left.signature) < std::tie(right.product, right.signature);
}

// Every change one batch makes to one group, for the set-based path.
struct GroupChange {
    std::string product;
    std::string signature;
    std::vector<const GroupedCrash*> joining; // new crashes, in the order they came
    std::int64_t addedArrivals = 0;
    std::string firstVersion;
    // No joining crash keeps INT64_MAX, so groupJoinUpdate's EXCLUDED.first_seen_ms <
    // cg.first_seen_ms never replaces an older first.
    std::int64_t firstSeenMs = INT64_MAX; // stays so when no crash joins: never earlier
    std::string lastVersion;
    std::string newestSha256;
    // INT64_MIN lets the first step, joining or repeat, always set last seen, version and newest
    // crash.
    std::int64_t lastSeenMs = INT64_MIN;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> versions; // crashes, arrivals added
    // What the database answered.
    std::int64_t id = 0;
    std::int64_t crashesAfter = 0;
    std::string fixedIn;
    std::string regressedIn;
    bool ignored = false;
    // Versions the database reports as new to an existing group, counted after the version insert.
    std::int64_t newVersions = 0;
};

// Many steps at once, a few statements for all of them: the groups (created
// or counted, locked in the steps' order), their versions, the crashes'
// groups, version counts and regressions, events. The same outcome as the
// steps one by one.
StatementOutcome runGroupStepsTogether(PostgresConnection& connection, bool queueEvents,
                                       const std::vector<GroupStep>& steps) {
    // Steps come sorted by (product, signature), so one group's steps are adjacent and each
    // GroupChange gathers all of them by comparing with the last one made.
    std::vector<GroupChange> changes;
    for (const GroupStep& step : steps) {
        const GroupedCrash& crash = step.crash;
        if (changes.empty() || changes.back().product != crash.product ||
            changes.back().signature != crash.signature) {
            changes.emplace_back();
            changes.back().product = crash.product;
            changes.back().signature = crash.signature;
        }
        GroupChange& change = changes.back();
        // A joining crash brings its row's last time; a repeat upload brings the time of this
        // upload.
        std::int64_t seenMs = step.groupId == 0 ? crash.lastReceivedMs : step.receivedMs;
        // >= lets a later step win a tie, as in joinGroup.
        if (seenMs >= change.lastSeenMs) {
            change.lastSeenMs = seenMs;
            change.lastVersion = crash.version;
            change.newestSha256 = crash.sha256;
        }
        if (step.groupId == 0) {
            change.joining.push_back(&crash);
            change.addedArrivals += crash.arrivals;
            if (crash.firstReceivedMs < change.firstSeenMs) {
                change.firstSeenMs = crash.firstReceivedMs;
                change.firstVersion = crash.version;
            }
            change.versions[crash.version].first += 1;
            change.versions[crash.version].second += crash.arrivals;
        } else {
            // A repeat adds one upload and one version arrival but no crash, so its version entry
            // may keep 0 crashes and go to the repeat list below.
            change.addedArrivals += 1;
            change.versions[crash.version].second += 1;
        }
    }

    // The groups, in the steps' (product, signature) order.
    std::vector<std::string> products, signatures, firstVersions, lastVersions, newest;
    std::vector<std::int64_t> crashes, arrivals, firstSeen, lastSeen, versionCounts;
    std::map<std::pair<std::string, std::string>, GroupChange*> byKey;
    for (GroupChange& change : changes) {
        products.push_back(change.product);
        signatures.push_back(change.signature);
        // A group with only repeat uploads sends 0 crashes, and the upsert then only adds
        // arrivals.
        crashes.push_back(static_cast<std::int64_t>(change.joining.size()));
        arrivals.push_back(change.addedArrivals);
        firstVersions.push_back(change.firstVersion);
        firstSeen.push_back(change.firstSeenMs);
        lastVersions.push_back(change.lastVersion);
        lastSeen.push_back(change.lastSeenMs);
        std::int64_t joinedVersions = 0;
        // Only versions that gain crashes count; the database uses this only for a group that was
        // new or at 0 crashes.
        for (const auto& [version, counts] : change.versions) joinedVersions += counts.first > 0 ? 1 : 0;
        versionCounts.push_back(joinedVersions);
        newest.push_back(change.newestSha256);
        byKey[{change.product, change.signature}] = &change;
    }
    // ORDER BY position inserts and locks group rows in the steps' (product, signature) order, the
    // same order the one-group path takes them in.
    StatementOutcome grouped = connection.execute(R"sql(
WITH input AS (
  SELECT * FROM unnest($1::TEXT[], $2::TEXT[], $3::BIGINT[], $4::BIGINT[], $5::TEXT[], $6::BIGINT[], $7::TEXT[],
                       $8::BIGINT[], $9::BIGINT[], $10::TEXT[])
    WITH ORDINALITY AS i (product, signature, crashes, arrivals, first_version, first_seen_ms, last_version,
                          last_seen_ms, version_count, newest_sha256, position))
INSERT INTO crash_groups AS cg (product, signature, crashes, arrivals, first_version, first_seen_ms, last_version,
                                last_seen_ms, version_count, newest_sha256)
SELECT product, signature, crashes, arrivals, first_version, first_seen_ms, last_version, last_seen_ms,
       version_count, newest_sha256
  FROM input ORDER BY position
)sql" + std::string(groupJoinUpdate) + R"sql(
RETURNING id, product, signature, crashes, fixed_in, regressed_in, ignored)sql",
                                                  {textArray(products), textArray(signatures), numberArray(crashes),
                                                   numberArray(arrivals), textArray(firstVersions),
                                                   numberArray(firstSeen), textArray(lastVersions),
                                                   numberArray(lastSeen), numberArray(versionCounts),
                                                   textArray(newest)});
    if (!grouped) return grouped;
    for (int row = 0; row < grouped.rows(); ++row) {
        // Returned rows are matched to changes by name, so their order does not matter.
        auto found = byKey.find({grouped.text(row, 1), grouped.text(row, 2)});
        if (found == byKey.end()) return StatementOutcome(IndexError::Failed, "a group came back under another name");
        GroupChange& change = *found->second;
        change.id = grouped.number(row, 0);
        change.crashesAfter = grouped.number(row, 3);
        change.fixedIn = grouped.text(row, 4);
        change.regressedIn = grouped.text(row, 5);
        change.ignored = grouped.number(row, 6) != 0;
    }
    // Checked after the loop so every returned row is matched first; a group missing from
    // RETURNING fails the whole batch.
    if (grouped.rows() != static_cast<int>(changes.size()))
        return StatementOutcome(IndexError::Failed, "not every group was written");

    // Versions: new crashes counted (a row made when the version is new to the
    // group), and uploads of crashes already counted.
    std::vector<std::int64_t> countedGroups, countedCrashes, countedArrivals, repeatGroups, repeatArrivals;
    std::vector<std::string> countedVersions, repeatVersions;
    // How many crashes each (group, version) gained here, compared with the total that comes back.
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> addedPerVersion;
    for (const GroupChange& change : changes) {
        for (const auto& [version, counts] : change.versions) {
            if (counts.first > 0) {
                countedGroups.push_back(change.id);
                countedVersions.push_back(version);
                countedCrashes.push_back(counts.first);
                countedArrivals.push_back(counts.second);
                addedPerVersion[{change.id, version}] = counts.first;
            } else {
                repeatGroups.push_back(change.id);
                repeatVersions.push_back(version);
                repeatArrivals.push_back(counts.second);
            }
        }
    }
    // Built only now, once every change has its id from the database.
    std::map<std::int64_t, GroupChange*> byId;
    for (GroupChange& change : changes) byId[change.id] = &change;
    if (!countedGroups.empty()) {
        StatementOutcome counted = connection.execute(
            "INSERT INTO group_versions AS gv (group_id, version, crashes, arrivals) "
            "SELECT * FROM unnest($1::BIGINT[], $2::TEXT[], $3::BIGINT[], $4::BIGINT[]) "
            "ON CONFLICT (group_id, version) DO UPDATE SET crashes = gv.crashes + EXCLUDED.crashes, "
            "arrivals = gv.arrivals + EXCLUDED.arrivals RETURNING group_id, version, crashes",
            {numberArray(countedGroups), textArray(countedVersions), numberArray(countedCrashes),
             numberArray(countedArrivals)});
        if (!counted) return counted;
        for (int row = 0; row < counted.rows(); ++row) {
            std::int64_t groupId = counted.number(row, 0);
            GroupChange& change = *byId[groupId];
            // A group that had no crash took its version count from these.
            bool fresh = change.crashesAfter == static_cast<std::int64_t>(change.joining.size());
            // Same rule as joinGroup: in a group that was not fresh, a version whose total equals
            // what was just added is new to it.
            if (!fresh && counted.number(row, 2) == addedPerVersion[{groupId, counted.text(row, 1)}])
                ++change.newVersions;
        }
    }
    // Repeat uploads only raise arrivals on version rows that exist already; no row is made for
    // them.
    if (!repeatGroups.empty()) {
        StatementOutcome repeated = connection.execute(
            "UPDATE group_versions AS gv SET arrivals = gv.arrivals + added.arrivals "
            "FROM unnest($1::BIGINT[], $2::TEXT[], $3::BIGINT[]) AS added (group_id, version, arrivals) "
            "WHERE gv.group_id = added.group_id AND gv.version = added.version",
            {numberArray(repeatGroups), textArray(repeatVersions), numberArray(repeatArrivals)});
        if (!repeated) return repeated;
    }

    // The new crashes' group.
    std::vector<std::string> sha256s, crashSignatures;
    std::vector<std::int64_t> crashGroups;
    for (const GroupChange& change : changes) {
        for (const GroupedCrash* crash : change.joining) {
            sha256s.push_back(crash->sha256);
            crashGroups.push_back(change.id);
            crashSignatures.push_back(change.signature);
        }
    }
    // Only crashes joining a group move; repeat uploads are already in theirs.
    if (!sha256s.empty()) {
        // A crash keeps its own signature when it has one (a merged group's
        // crashes are filed under another group's).
        StatementOutcome moved = connection.execute(
            "UPDATE crashes SET group_id = joined.group_id, "
            "signature = CASE WHEN crashes.signature = '' THEN joined.signature ELSE crashes.signature END "
            "FROM unnest($1::TEXT[], $2::BIGINT[], $3::TEXT[]) AS joined (sha256, group_id, signature) "
            "WHERE crashes.sha256 = joined.sha256",
            {textArray(sha256s), numberArray(crashGroups), textArray(crashSignatures)});
        if (!moved) return moved;
    }

    // Version counts, regressions and what to tell.
    std::vector<std::int64_t> adjustedGroups, addedVersions, eventGroups, eventTimes, eventDue;
    std::vector<std::string> regressedVersions, eventKinds, eventProducts, eventSignatures, eventVersions;
    // One time for every event of the batch, as created_ms and as the base of each first attempt.
    const std::int64_t nowMs = unixNowMs();
    for (const GroupChange& change : changes) {
        // Regression is looked for only among joining crashes, in arrival order, as in joinGroup.
        std::string regressedVersion;
        for (const GroupedCrash* crash : change.joining) {
            if (regresses(crash->version, change.fixedIn, change.regressedIn)) {
                regressedVersion = crash->version;
                break;
            }
        }
        // Recorded before the ignored check, so ignored groups still get their version counts and
        // regression mark.
        if (change.newVersions > 0 || !regressedVersion.empty()) {
            adjustedGroups.push_back(change.id);
            addedVersions.push_back(change.newVersions);
            regressedVersions.push_back(regressedVersion);
        }
        auto tell = [&](const char* kind, const std::string& version) {
            eventGroups.push_back(change.id);
            eventKinds.push_back(kind);
            eventProducts.push_back(change.product);
            eventSignatures.push_back(change.signature);
            eventVersions.push_back(version);
            eventTimes.push_back(nowMs);
            eventDue.push_back(firstEventAttemptMs(kind, change.signature, nowMs));
        };
        if (change.ignored) continue; // an ignored group tells nothing
        // A group with only repeat uploads is never fresh, even when crashesAfter happens to equal
        // 0.
        bool fresh = !change.joining.empty() &&
                     change.crashesAfter == static_cast<std::int64_t>(change.joining.size());
        if (fresh) tell("new", change.firstVersion);
        if (!regressedVersion.empty()) tell("regressed", regressedVersion);
    }
    if (!adjustedGroups.empty()) {
        StatementOutcome adjusted = connection.execute(
            "UPDATE crash_groups AS cg SET version_count = cg.version_count + change.added, "
            "regressed_in = CASE WHEN change.regressed <> '' THEN change.regressed ELSE cg.regressed_in END "
            "FROM unnest($1::BIGINT[], $2::BIGINT[], $3::TEXT[]) AS change (id, added, regressed) "
            "WHERE cg.id = change.id",
            {numberArray(adjustedGroups), numberArray(addedVersions), textArray(regressedVersions)});
        if (!adjusted) return adjusted;
    }
    // With queuing off the events gathered above are not written.
    if (queueEvents && !eventGroups.empty()) {
        StatementOutcome told = connection.execute(
            "INSERT INTO group_events (group_id, kind, product, signature, version, created_ms, next_attempt_ms) "
            "SELECT * FROM unnest($1::BIGINT[], $2::TEXT[], $3::TEXT[], $4::TEXT[], $5::TEXT[], $6::BIGINT[], "
            "$7::BIGINT[])",
            {numberArray(eventGroups), textArray(eventKinds), textArray(eventProducts), textArray(eventSignatures),
             textArray(eventVersions), numberArray(eventTimes), numberArray(eventDue)});
        if (!told) return told;
    }
    return grouped;
}

// Steps of more than a few crashes go together (runGroupStepsTogether);
// fewer, the usual upload, one statement per group.
constexpr std::size_t stepsTogether = 8;

// New crashes whose signature's group is merged into another are filed under
// that one's signature (the rows keep their own, for unmerging).
StatementOutcome fileUnderMergeTargets(PostgresConnection& connection, std::vector<GroupStep>& steps) {
    // Only steps joining a group are looked up; repeat uploads stay with the group they are in.
    // The pairs go as two arrays and are matched as row values.
    std::vector<std::string> products, signatures;
    for (const GroupStep& step : steps) {
        if (step.groupId != 0) continue;
        products.push_back(step.crash.product);
        signatures.push_back(step.crash.signature);
    }
    // Nothing to look up: an empty success, no statement sent.
    if (products.empty()) return StatementOutcome(PostgresResult{});
    StatementOutcome merged = connection.execute(
        "SELECT g.product, g.signature, t.signature FROM crash_groups g JOIN crash_groups t ON t.id = g.merged_into "
        "WHERE g.merged_into <> 0 AND (g.product, g.signature) IN "
        "(SELECT * FROM unnest($1::TEXT[], $2::TEXT[]))",
        {textArray(products), textArray(signatures)});
    if (!merged) return merged;
    std::map<std::pair<std::string, std::string>, std::string> targets;
    for (int row = 0; row < merged.rows(); ++row)
        targets[{merged.text(row, 0), merged.text(row, 1)}] = merged.text(row, 2);
    for (GroupStep& step : steps) {
        // One lookup is enough because triageGroup keeps merges one step deep: a target is never
        // merged into another.
        auto found = step.groupId == 0 ? targets.find({step.crash.product, step.crash.signature}) : targets.end();
        if (found != targets.end()) step.crash.signature = found->second;
    }
    return merged;
}

// Reorders and rewrites the caller's steps in place: texts normalized, signatures redirected,
// order sorted.
StatementOutcome runGroupSteps(PostgresConnection& connection, bool queueEvents, std::vector<GroupStep>& steps) {
    // Texts as the database keeps them, so that what comes back matches.
    for (GroupStep& step : steps) {
        // Normalized to what PostgreSQL stores, so names returned by RETURNING match byKey and
        // sort as the steps do.
        for (std::string* text : {&step.crash.product, &step.crash.signature, &step.crash.version})
            *text = postgresText(*text);
    }
    // Redirection comes before sorting, since the sort key is the signature the crash is filed
    // under.
    StatementOutcome redirected = fileUnderMergeTargets(connection, steps);
    if (!redirected) return redirected;
    // stable_sort keeps arrival order within one group, which decides ties for earliest and latest
    // crash.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const GroupStep& left, const GroupStep& right) { return groupOrder(left.crash, right.crash); });
    // More than stepsTogether (8) steps take the set-based path; fewer, one statement per group.
    if (steps.size() > stepsTogether) return runGroupStepsTogether(connection, queueEvents, steps);
    StatementOutcome outcome(PostgresResult{});
    std::vector<GroupedCrash> joining; // new crashes of one group, joined together
    // Joins the new crashes gathered so far, all of one group, in one statement.
    auto join = [&] {
        if (joining.empty()) return true;
        outcome = joinGroup(connection, queueEvents, joining);
        joining.clear();
        return static_cast<bool>(outcome);
    };
    for (const GroupStep& step : steps) {
        // The steps are sorted, so a step sorting after the gathered group starts a new one and
        // the gathered crashes join first. Example: A-new, A-new, A-repeat, B-new joins the two A
        // crashes, counts A's repeat, then joins B at the end.
        if (!joining.empty() && groupOrder(joining.front(), step.crash) && !join()) return outcome;
        if (step.groupId == 0) {
            joining.push_back(step.crash);
            continue;
        }
        // Gathered crashes of this group join before its repeat upload is counted.
        if (!join()) return outcome;
        outcome = countArrival(connection, step);
        if (!outcome) return outcome;
    }
    // The last gathered crashes join here; outcome holds that join's result, or the last count's
    // when nothing was gathered.
    join();
    return outcome;
}

// Arrivals of `crashes` in the open transaction: every row first (in SHA-256
// order, as before groups), then the groups. A crash that arrives twice in
// one batch joins its group once, with both uploads.
StatementOutcome recordInTransaction(PostgresConnection& connection, bool queueEvents,
                                     std::span<const StoredCrash> crashes, std::int64_t* lastArrivals) {
    // Rows are written in SHA-256 order, so two batches lock crash rows in one order before any
    // group row.
    std::vector<const StoredCrash*> ordered;
    for (const StoredCrash& crash : crashes) ordered.push_back(&crash);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const StoredCrash* left, const StoredCrash* right) { return left->sha256 < right->sha256; });
    std::vector<GroupStep> steps;
    std::map<std::string, std::size_t> joining; // SHA-256 -> its step joining a group
    for (const StoredCrash* crash : ordered) {
        StatementOutcome upsert = connection.execute(upsertSql, upsertParameters(*crash));
        if (!upsert) return upsert;
        if (upsert.rows() != 1) return StatementOutcome(IndexError::Failed, "the crash was not written");
        // For a single crash this is the row's arrivals including this upload.
        if (lastArrivals) *lastArrivals = upsert.number(0, 0);
        GroupStep step;
        // The product, version, signature and times come from the stored row, which for a crash
        // seen before may differ from the incoming one.
        step.crash = {crash->sha256,          upsert.text(0, 2),       upsert.text(0, 3), upsert.text(0, 4),
                      upsert.number(0, 5), upsert.number(0, 6), upsert.number(0, 0)};
        // A row written by a receiver that kept no signature.
        if (step.crash.signature.empty())
            step.crash.signature =
                fallbackSignature(upsert.text(0, 7), static_cast<std::uint64_t>(upsert.number(0, 8)));
        // 0 when the row is in no group yet, from the COALESCE in RETURNING.
        step.groupId = upsert.number(0, 1);
        step.receivedMs = crash->lastReceivedMs;
        if (step.groupId != 0) {
            steps.push_back(std::move(step));
            continue;
        }
        // Not in a group yet: the last upsert's row holds every upload of this batch.
        auto [at, inserted] = joining.emplace(crash->sha256, steps.size());
        if (inserted) steps.push_back(std::move(step));
        else steps[at->second] = std::move(step);
    }
    return runGroupSteps(connection, queueEvents, steps);
}

// Counts a group again from its crashes (after a crash moved in or out).
StatementOutcome recomputeGroup(PostgresConnection& connection, std::int64_t id) {
    // Versions are rebuilt from the crash rows first, because version_count below is read from
    // them.
    StatementOutcome cleared = connection.execute("DELETE FROM group_versions WHERE group_id = $1", {number(id)});
    if (!cleared) return cleared;
    StatementOutcome filled = connection.execute(
        "INSERT INTO group_versions (group_id, version, crashes, arrivals) "
        "SELECT $1::BIGINT, version, COUNT(*), SUM(arrivals) FROM crashes WHERE group_id = $1::BIGINT GROUP BY version",
        {number(id)});
    if (!filled) return filled;
    // With no crash left, the COALESCEs keep the old first and last values, while counts fall to
    // 0. Ties on time are broken by SHA-256 as bytes.
    return connection.execute(R"sql(
UPDATE crash_groups SET
  crashes = (SELECT COUNT(*) FROM crashes WHERE group_id = $1::BIGINT),
  arrivals = (SELECT COALESCE(SUM(arrivals), 0) FROM crashes WHERE group_id = $1::BIGINT),
  version_count = (SELECT COUNT(*) FROM group_versions WHERE group_id = $1::BIGINT),
  first_version = COALESCE((SELECT version FROM crashes WHERE group_id = $1::BIGINT
                            ORDER BY first_received_ms, sha256 COLLATE "C" LIMIT 1), first_version),
  first_seen_ms = COALESCE((SELECT MIN(first_received_ms) FROM crashes WHERE group_id = $1::BIGINT), first_seen_ms),
  last_version = COALESCE((SELECT version FROM crashes WHERE group_id = $1::BIGINT
                           ORDER BY last_received_ms DESC, sha256 COLLATE "C" LIMIT 1), last_version),
  newest_sha256 = COALESCE((SELECT sha256 FROM crashes WHERE group_id = $1::BIGINT
                            ORDER BY last_received_ms DESC, sha256 COLLATE "C" LIMIT 1), newest_sha256),
  last_seen_ms = COALESCE((SELECT MAX(last_received_ms) FROM crashes WHERE group_id = $1::BIGINT), last_seen_ms)
WHERE id = $1::BIGINT
RETURNING crashes, fixed_in, regressed_in)sql",
                              {number(id)});
}

// Takes one crash's own share out of group `from` once its row has left it
// (see the SQLite index's subtractFromGroup); the group's crashes after.
StatementOutcome subtractFromGroup(PostgresConnection& connection, const GroupedCrash& crash, std::int64_t from) {
    // Lowers the version row by one crash and by the crash's arrivals; RETURNING tells whether it
    // reached 0.
    StatementOutcome version = connection.execute(
        "UPDATE group_versions SET crashes = crashes - 1, arrivals = arrivals - $3 "
        "WHERE group_id = $1 AND version = $2 RETURNING crashes",
        {number(from), crash.version, number(crash.arrivals)});
    if (!version) return version;
    bool versionEmptied = version.rows() == 1 && version.number(0, 0) == 0;
    // A version emptied is deleted and takes one off the group's version_count below.
    if (versionEmptied) {
        StatementOutcome dropped = connection.execute(
            "DELETE FROM group_versions WHERE group_id = $1 AND version = $2", {number(from), crash.version});
        if (!dropped) return dropped;
    }
    StatementOutcome group = connection.execute(
        "UPDATE crash_groups SET crashes = crashes - 1, arrivals = arrivals - $2, version_count = version_count - $3 "
        "WHERE id = $1 RETURNING crashes, newest_sha256, first_seen_ms",
        {number(from), number(crash.arrivals), versionEmptied ? "1" : "0"});
    // A group left at 0 crashes keeps its old first and last values; groupJoinUpdate starts such a
    // group afresh at its next join.
    if (!group || group.rows() != 1 || group.number(0, 0) <= 0) return group;
    // The newest crash is looked up again only when the one leaving was it.
    if (group.text(0, 1) == crash.sha256) {
        StatementOutcome last = connection.execute(
            "UPDATE crash_groups SET (newest_sha256, last_version, last_seen_ms) = "
            "(SELECT sha256, version, last_received_ms FROM crashes WHERE group_id = $1 "
            "ORDER BY last_received_ms DESC, sha256 COLLATE \"C\" LIMIT 1) WHERE id = $1",
            {number(from)});
        if (!last) return last;
    }
    // <= because a crash tied with the group's first time may be the one recorded as first.
    if (crash.firstReceivedMs <= group.number(0, 2)) {
        StatementOutcome first = connection.execute(
            "UPDATE crash_groups SET (first_version, first_seen_ms) = "
            "(SELECT version, first_received_ms FROM crashes WHERE group_id = $1 "
            "ORDER BY first_received_ms, sha256 COLLATE \"C\" LIMIT 1) WHERE id = $1",
            {number(from)});
        if (!first) return first;
    }
    return group;
}

// Moves a processed crash (its row locked by this transaction) to the group of
// `signature` (made if needed, or the group that one is merged into) when that
// is not its group already: counted in as a new crash is, and out of the old
// group by its own share. A group left with no crash remembers where it went.
StatementOutcome moveToSignature(PostgresConnection& connection, bool queueEvents, const std::string& sha256,
                                 const std::string& signature) {
    // The row is locked by the caller's transaction, so these values hold until commit.
    StatementOutcome current = connection.execute(
        "SELECT product, version, signature, COALESCE(group_id, 0), first_received_ms, last_received_ms, arrivals "
        "FROM crashes WHERE sha256 = $1",
        {sha256});
    // No such crash: an empty success, nothing moved.
    if (!current || current.rows() == 0) return current;
    GroupedCrash crash{sha256,
                       current.text(0, 0),
                       current.text(0, 1),
                       current.text(0, 2),
                       current.number(0, 4),
                       current.number(0, 5),
                       current.number(0, 6)};
    std::int64_t from = current.number(0, 3);
    // In a group under that signature already: nothing changes. An ungrouped crash goes on and
    // joins even with the same signature.
    if (from != 0 && crash.signature == signature) return current;
    // The row takes the new signature as its own; the group it joins may still be a merge
    // target's.
    StatementOutcome renamed =
        connection.execute("UPDATE crashes SET signature = $2 WHERE sha256 = $1", {sha256, signature});
    if (!renamed) return renamed;
    GroupedCrash destination = crash;
    destination.signature = signature;
    StatementOutcome target = connection.execute(
        "SELECT t.signature FROM crash_groups g JOIN crash_groups t ON t.id = g.merged_into "
        "WHERE g.product = $1 AND g.signature = $2 AND g.merged_into <> 0",
        {crash.product, signature});
    if (!target) return target;
    if (target.rows() == 1) destination.signature = target.text(0, 0);
    // Not in a group yet: it only joins, with no group to subtract from.
    if (from == 0) return joinGroup(connection, queueEvents, std::span(&destination, 1));

    // Both groups locked in (product, signature) order.
    std::int64_t to = 0;
    // FOR UPDATE locks the old group until commit.
    auto lockSource = [&] {
        return connection.execute("SELECT id FROM crash_groups WHERE id = $1 FOR UPDATE", {number(from)});
    };
    // The no-op DO UPDATE locks an existing row and still returns its id, which DO NOTHING would
    // not; a new group starts with the column defaults.
    auto lockDestination = [&] {
        StatementOutcome made = connection.execute(
            "INSERT INTO crash_groups (product, signature) VALUES ($1, $2) "
            "ON CONFLICT (product, signature) DO UPDATE SET product = EXCLUDED.product RETURNING id",
            {crash.product, destination.signature});
        if (made) to = made.number(0, 0);
        return made;
    };
    // The two locks are taken in groupOrder, as every multi-group write takes them, so no circle
    // of waits can form.
    bool sourceFirst = groupOrder(crash, destination);
    StatementOutcome locked = sourceFirst ? lockSource() : lockDestination();
    if (locked) locked = sourceFirst ? lockDestination() : lockSource();
    if (!locked) return locked;
    // The crash joins as a new crash, and its row's group_id is changed by the join statement
    // itself.
    StatementOutcome joined = joinGroup(connection, queueEvents, std::span(&destination, 1));
    if (!joined) return joined;
    StatementOutcome left = subtractFromGroup(connection, crash, from);
    // Only a source group left at 0 crashes goes on to record where its crashes went.
    if (!left || left.rows() != 1 || left.number(0, 0) > 0) return left;
    return connection.execute("UPDATE crash_groups SET emptied_into = $2 WHERE id = $1", {number(from), number(to)});
}

// Adds a processed crash's frame names to its group's search text (group_search.h),
// the text's row locked so that two crashes of one group add to each other.
StatementOutcome addSearchTerms(PostgresConnection& connection, const std::string& sha256, const std::string& terms) {
    // FOR UPDATE OF s locks only the search row, so two crashes of one group add their terms one
    // after the other rather than one overwriting the other.
    StatementOutcome current = connection.execute(
        "SELECT s.group_id, s.terms FROM crashes c JOIN group_search s ON s.group_id = c.group_id "
        "WHERE c.sha256 = $1 FOR UPDATE OF s",
        {sha256});
    if (!current || current.rows() == 0) return current;
    std::string existing = current.text(0, 1);
    // Bounded by a signature's size, a separator and maxSearchTextBytes.
    std::string merged = mergeSearchTerms(existing, terms, maxSignatureBytes + 1 + maxSearchTextBytes);
    // Terms already present write nothing.
    if (merged == existing) return current;
    return connection.execute("UPDATE group_search SET terms = $2 WHERE group_id = $1",
                              {std::to_string(current.number(0, 0)), merged});
}

} // namespace

// Writes and reads borrow from separate pools: poolSize 5 gives 5 write and 2 read connections,
// poolSize 1 gives 1 and 1.
PostgresCrashIndex::PostgresCrashIndex(const IndexLocation& location)
    : pool_(location.databaseUri, location.poolSize, location.statementTimeoutMs),
      readers_(location.databaseUri, std::max(1, location.poolSize / 2), location.statementTimeoutMs),
      queueGroupEvents_(location.queueGroupEvents) {}

// Order matters: the schema first, then groups for rows without one, then re-signing, which moves
// crashes between groups that must exist.
std::unique_ptr<PostgresCrashIndex> PostgresCrashIndex::open(const IndexLocation& location, std::string& error) {
    std::unique_ptr<PostgresCrashIndex> index(new PostgresCrashIndex(location));
    std::string migrationError;
    StatementOutcome migrated = withConnection(
        index->pool_, [&](PostgresConnection& connection) { return migrate(connection, migrationError); });
    if (!migrated) {
        // migrationError is set only for a schema newer than this code; other failures carry the
        // database's message.
        error = !migrationError.empty() ? migrationError : "cannot open the index: " + migrated.message();
        return nullptr;
    }
    StatementOutcome grouped = index->groupUngroupedCrashes();
    if (!grouped) {
        error = "cannot put the stored crashes in groups: " + grouped.message();
        return nullptr;
    }
    StatementOutcome signedAgain = index->signStoredCrashesAgain();
    if (!signedAgain) {
        error = "cannot sign the stored crashes again: " + signedAgain.message();
        return nullptr;
    }
    return index;
}

// Loops until a batch finds no row at signature_rule 0. Every row checked is set to 1, even when
// resignedSignature gives nothing, so each batch shrinks the set and the loop ends.
StatementOutcome PostgresCrashIndex::signStoredCrashesAgain() {
    // A batch per transaction, rows another process holds skipped (see groupUngroupedCrashes).
    for (;;) {
        std::size_t signedAgain = 0;
        StatementOutcome batch = withConnection(pool_, [&](PostgresConnection& connection) {
            return inPostgresTransaction(connection, [&] {
                StatementOutcome rows = connection.execute(
                    "SELECT sha256, processed, signature FROM crashes WHERE signature_rule = 0 "
                    "LIMIT 500 FOR UPDATE SKIP LOCKED");
                if (!rows) return rows;
                std::vector<std::string> checked;
                for (int row = 0; row < rows.rows(); ++row) {
                    checked.push_back(rows.text(row, 0));
                    std::string signature = resignedSignature(rows.text(row, 1), rows.text(row, 2));
                    if (signature.empty()) continue;
                    // No events: these crashes were told of under their old groups.
                    StatementOutcome moved = moveToSignature(connection, false, rows.text(row, 0), signature);
                    if (!moved) return moved;
                }
                // Set inside the body, so after a conflict retry it holds the last run's count.
                signedAgain = checked.size();
                if (checked.empty()) return rows;
                return connection.execute("UPDATE crashes SET signature_rule = 1 WHERE sha256 = ANY ($1::TEXT[])",
                                          {textArray(checked)});
            });
        });
        // Rows locked by another process are skipped, so a batch of 0 means none are left unlocked
        // here.
        if (!batch || signedAgain == 0) return batch;
    }
}

// Each batch of up to 1000 rows commits on its own; grouping sets group_id, so the next SELECT
// finds the rest.
StatementOutcome PostgresCrashIndex::groupUngroupedCrashes() {
    // A batch per transaction; rows another process is grouping at the same
    // moment are skipped, not waited for (or counted twice).
    for (;;) {
        std::size_t grouped = 0;
        StatementOutcome batch = withConnection(pool_, [&](PostgresConnection& connection) {
            return inPostgresTransaction(connection, [&] {
                StatementOutcome rows = connection.execute(
                    "SELECT sha256, product, version, signature, processed, module_name, exception_address, "
                    "first_received_ms, last_received_ms, arrivals FROM crashes WHERE group_id IS NULL "
                    "LIMIT 1000 FOR UPDATE SKIP LOCKED");
                if (!rows) return rows;
                std::vector<GroupStep> steps;
                for (int row = 0; row < rows.rows(); ++row) {
                    GroupStep step;
                    step.crash = {rows.text(row, 0),   rows.text(row, 1),   rows.text(row, 2),  rows.text(row, 3),
                                  rows.number(row, 7), rows.number(row, 8), rows.number(row, 9)};
                    // An empty stored signature is worked out from the row's processed text,
                    // module and exception address.
                    if (step.crash.signature.empty())
                        step.crash.signature =
                            signatureOfStoredRow(rows.text(row, 4), rows.text(row, 5),
                                                 static_cast<std::uint64_t>(rows.number(row, 6)));
                    steps.push_back(std::move(step));
                }
                grouped = steps.size();
                // No events: these crashes arrived before anyone was told of groups.
                return runGroupSteps(connection, false, steps);
            });
        });
        if (!batch || grouped == 0) return batch;
    }
}

// The result's count is the row's arrivals after this upload: the third upload of one dump returns
// 3.
ArrivalResult PostgresCrashIndex::recordArrival(const StoredCrash& crash) {
    // The row, its count and its group's counters commit together; when two
    // receivers insert the same dump at once, the second waits for the first's
    // row and counts on it.
    std::int64_t arrivals = 0;
    StatementOutcome recorded = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            return recordInTransaction(connection, queueGroupEvents_, std::span(&crash, 1), &arrivals);
        });
    });
    // A failure reports 0 arrivals with the error.
    if (!recorded) return {0, recorded.error()};
    return {arrivals, std::nullopt};
}

// beforeCommit runs inside the transaction after every row and group is written; false rolls all
// of it back. On a conflict retry the body, beforeCommit included, runs again.
WriteResult PostgresCrashIndex::recordArrivals(std::span<const StoredCrash> crashes,
                                               const std::function<bool()>& beforeCommit) {
    StatementOutcome recorded = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            StatementOutcome written = recordInTransaction(connection, queueGroupEvents_, crashes, nullptr);
            if (written && beforeCommit && !beforeCommit())
                return StatementOutcome(IndexError::Failed, "the step before the commit failed");
            return written;
        });
    });
    if (!recorded) return {recorded.error()};
    return {};
}

// All rows go in with their own arrivals and times, in one transaction. ON CONFLICT DO NOTHING
// returns only rows new to the index, so crashes already present are not counted into their groups
// again.
bool PostgresCrashIndex::addCrashes(const std::vector<StoredCrash>& crashes, std::string& error) {
    // Rows go in many to a statement (a large store is rebuilt in seconds, not
    // minutes), then the new ones join their groups.
    constexpr std::size_t rowsPerStatement = 500;
    constexpr int columns = 16;
    std::vector<const StoredCrash*> ordered;
    for (const StoredCrash& crash : crashes) ordered.push_back(&crash);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const StoredCrash* left, const StoredCrash* right) { return left->sha256 < right->sha256; });
    StatementOutcome added = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            std::vector<GroupStep> steps;
            StatementOutcome inserted(PostgresResult{});
            for (std::size_t first = 0; first < ordered.size(); first += rowsPerStatement) {
                std::size_t end = std::min(ordered.size(), first + rowsPerStatement);
                std::string sql =
                    "INSERT INTO crashes (sha256, product, platform, version, os_version, dump_name, dump_size, "
                    "has_exception, exception_code, exception_address, module_name, module_version, "
                    "first_received_ms, last_received_ms, arrivals, signature) VALUES ";
                std::vector<std::string> parameters;
                for (std::size_t i = first; i < end; ++i) {
                    const StoredCrash& crash = *ordered[i];
                    sql += i == first ? "(" : ", (";
                    // Placeholders number on from the parameters so far: the first row takes $1 to
                    // $16, the second $17 to $32, so a full statement of 500 rows binds 8000
                    // parameters.
                    for (int column = 1; column <= columns; ++column)
                        sql += (column > 1 ? ", $" : "$") + std::to_string(parameters.size() + column);
                    sql += ")";
                    std::vector<std::string> row = {crash.sha256,
                                                    crash.product,
                                                    crash.platform,
                                                    crash.version,
                                                    crash.osVersion,
                                                    crash.dumpName,
                                                    asStored(crash.dumpSize),
                                                    crash.hasException ? "1" : "0",
                                                    std::to_string(crash.exceptionCode),
                                                    asStored(crash.exceptionAddress),
                                                    crash.moduleName,
                                                    crash.moduleVersion,
                                                    std::to_string(crash.firstReceivedMs),
                                                    std::to_string(crash.lastReceivedMs),
                                                    std::to_string(crash.arrivals),
                                                    groupSignature(crash)};
                    parameters.insert(parameters.end(), row.begin(), row.end());
                }
                // A SHA-256 already present is skipped (and counted in its group already).
                sql += " ON CONFLICT (sha256) DO NOTHING RETURNING sha256, product, version, signature, "
                       "first_received_ms, last_received_ms, arrivals";
                // Each chunk's outcome replaces the last, while the steps gathered from all chunks
                // are grouped once at the end.
                inserted = connection.execute(sql, parameters);
                if (!inserted) return inserted;
                for (int row = 0; row < inserted.rows(); ++row) {
                    GroupStep step;
                    step.crash = {inserted.text(row, 0),   inserted.text(row, 1),   inserted.text(row, 2),
                                  inserted.text(row, 3),   inserted.number(row, 4), inserted.number(row, 5),
                                  inserted.number(row, 6)};
                    steps.push_back(std::move(step));
                }
            }
            return runGroupSteps(connection, queueGroupEvents_, steps);
        });
    });
    if (!added) error = added.message();
    return static_cast<bool>(added);
}


// No row gives an empty optional with no error.
QueryResult<std::optional<StoredCrash>> PostgresCrashIndex::find(const std::string& sha256) {
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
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
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        // The correlated subquery finds each line's newest crash, ties broken by SHA-256 as bytes.
        // $1 limits (product, version, module) lines, not crashes.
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
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute(std::string("SELECT ") + crashColumns +
                                      " FROM crashes ORDER BY last_received_ms DESC, sha256 COLLATE \"C\" LIMIT $1",
                                  {std::to_string(limit)});
    });
    if (!rows) return QueryResult<std::vector<StoredCrash>>::failed(rows.message(), rows.error());
    std::vector<StoredCrash> crashes;
    for (int row = 0; row < rows.rows(); ++row) crashes.push_back(readCrash(rows, row));
    return {std::move(crashes), {}};
}

// First marks running jobs whose lease ran out with attempts spent as failed. Then it claims the
// oldest never-tried pending job, or else the oldest pending job whose retry time came or running
// job whose lease ran out; the claim sets running, one more attempt, and a lease of nowMs +
// leaseMs (1000 and 60000 give 61000).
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
            // Jobs never tried first, then those tried before (a failed try, or
            // one whose processor died): a hostile dump retried never holds back
            // fresh ones. A pending job's lease is when it may be tried again
            // (0: at once). Each choice reads crashes_waiting in order (the
            // first condition is its own).
            StatementOutcome claim = connection.execute(
                "UPDATE crashes SET processing_state = 'running', "
                "processing_attempts = processing_attempts + 1, processing_lease_ms = $1::BIGINT + $2::BIGINT "
                "WHERE sha256 = COALESCE("
                "(SELECT sha256 FROM crashes WHERE processing_state IN ('pending', 'running') "
                "AND processing_attempts = 0 AND processing_state = 'pending' AND purged = 0 "
                "ORDER BY processing_state, last_received_ms LIMIT 1 FOR UPDATE SKIP LOCKED), "
                "(SELECT sha256 FROM crashes WHERE processing_state IN ('pending', 'running') "
                "AND (processing_state = 'pending' AND processing_lease_ms <= $1::BIGINT "
                "OR processing_lease_ms < $1::BIGINT) AND purged = 0 "
                "ORDER BY processing_state, last_received_ms LIMIT 1 FOR UPDATE SKIP LOCKED)) "
                "RETURNING sha256, processing_attempts",
                {std::to_string(nowMs), std::to_string(leaseMs)});
            // An empty claim leaves job empty: no work due now.
            if (claim && claim.rows() == 1) job = ProcessingJob{claim.text(0, 0), claim.number(0, 1)};
            return claim;
        });
    });
    // A failure and no job due both come back as nothing.
    if (!claimed) return std::nullopt;
    return job;
}

// Marking done, replacing the missing-symbol list, moving the crash to its signature's group and
// adding search terms commit together or not at all.
bool PostgresCrashIndex::finishProcessingJob(const std::string& sha256, const std::string& processed,
                                             const std::vector<std::string>& missingSymbolKeys,
                                             const std::string& crashModule, const std::string& signature,
                                             const std::string& searchTerms) {
    StatementOutcome finished = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            // The crash's row first: its lock orders two finishes of one crash.
            StatementOutcome done = connection.execute(
                "UPDATE crashes SET processing_state = 'done', processing_reason = '', processed = $2, "
                "filed_module = $3 WHERE sha256 = $1",
                {sha256, processed, crashModule});
            if (!done) return done;
            // The list is replaced, not added to, so symbols found since the last try drop out.
            StatementOutcome forget = connection.execute("DELETE FROM missing_symbols WHERE sha256 = $1", {sha256});
            if (!forget) return forget;
            for (const std::string& key : missingSymbolKeys) {
                StatementOutcome missing = connection.execute(
                    "INSERT INTO missing_symbols (symbol_key, sha256) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                    {key, sha256});
                if (!missing) return missing;
            }
            if (!signature.empty()) {
                StatementOutcome moved = moveToSignature(connection, queueGroupEvents_, sha256, signature);
                if (!moved) return moved;
            }
            if (!searchTerms.empty()) {
                StatementOutcome added = addSearchTerms(connection, sha256, searchTerms);
                if (!added) return added;
            }
            return done;
        });
    });
    return static_cast<bool>(finished);
}

// The lease becomes the retry time, which the claim reads for pending jobs. Attempts were counted
// at the claim, so a job at maxAttempts fails here instead of going back to pending.
bool PostgresCrashIndex::failProcessingJob(const std::string& sha256, const std::string& reason,
                                           std::int64_t maxAttempts, std::int64_t retryAtMs) {
    StatementOutcome failed = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "UPDATE crashes SET processing_reason = $2, processing_lease_ms = $4::BIGINT, "
            "processing_state = CASE WHEN processing_attempts >= $3 THEN 'failed' ELSE 'pending' END "
            "WHERE sha256 = $1",
            {sha256, reason, std::to_string(maxAttempts), std::to_string(retryAtMs)});
    });
    return static_cast<bool>(failed);
}

// Marking again overwrites the reason and time.
WriteResult PostgresCrashIndex::markSymbolFileUnusable(const std::string& symbolKey, const std::string& reason,
                                                       std::int64_t nowMs) {
    StatementOutcome marked = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "INSERT INTO unusable_symbols (symbol_key, reason, marked_ms) VALUES ($1, $2, $3::BIGINT) "
            "ON CONFLICT (symbol_key) DO UPDATE SET reason = excluded.reason, marked_ms = excluded.marked_ms",
            {symbolKey, reason, std::to_string(nowMs)});
    });
    if (!marked) return {marked.error()};
    return {};
}

WriteResult PostgresCrashIndex::clearUnusableSymbolFile(const std::string& symbolKey) {
    StatementOutcome cleared = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute("DELETE FROM unusable_symbols WHERE symbol_key = $1", {symbolKey});
    });
    if (!cleared) return {cleared.error()};
    return {};
}

// No row: an empty optional, the file not marked.
QueryResult<std::optional<std::string>> PostgresCrashIndex::unusableSymbolReason(const std::string& symbolKey) {
    using Result = QueryResult<std::optional<std::string>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute("SELECT reason FROM unusable_symbols WHERE symbol_key = $1", {symbolKey});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::optional<std::string> reason;
    if (rows.rows() > 0) reason = rows.text(0, 0);
    return {std::move(reason), {}};
}

QueryResult<std::vector<UnusableSymbolFile>> PostgresCrashIndex::unusableSymbolFiles(int limit) {
    using Result = QueryResult<std::vector<UnusableSymbolFile>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute("SELECT symbol_key, reason, marked_ms FROM unusable_symbols "
                                  "ORDER BY marked_ms DESC, symbol_key COLLATE \"C\" LIMIT $1",
                                  {std::to_string(limit)});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::vector<UnusableSymbolFile> files;
    for (int row = 0; row < rows.rows(); ++row) files.push_back({rows.text(row, 0), rows.text(row, 1), rows.number(row, 2)});
    return {std::move(files), {}};
}

// Only finished, unpurged crashes that lacked this symbol go back to pending, with attempts and
// lease reset so they count as never tried; the result is how many.
std::optional<std::int64_t> PostgresCrashIndex::requeueCrashesMissing(const std::string& symbolKey) {
    StatementOutcome requeued = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "UPDATE crashes SET processing_state = 'pending', processing_attempts = 0, "
            "processing_lease_ms = 0 WHERE processing_state IN ('done', 'failed') AND purged = 0 AND sha256 IN "
            "(SELECT sha256 FROM missing_symbols WHERE symbol_key = $1)",
            {symbolKey});
    });
    if (!requeued) return std::nullopt;
    return requeued.changedRows();
}

// A failure and an unknown crash both give nothing.
std::optional<ProcessingStatus> PostgresCrashIndex::processingStatus(const std::string& sha256) {
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute(
            "SELECT processing_state, processing_reason, processed, processing_attempts FROM crashes "
            "WHERE sha256 = $1",
            {sha256});
    });
    if (!rows || rows.rows() == 0) return std::nullopt;
    return ProcessingStatus{rows.text(0, 0), rows.text(0, 1), rows.text(0, 2), rows.number(0, 3)};
}


namespace {

// Positions are those readGroup reads; version_count at 12 is read by callers for groupState, not
// into the group.
constexpr const char* groupColumns =
    "g.id, g.product, g.signature, g.crashes, g.arrivals, g.first_version, g.first_seen_ms, g.last_version, "
    "g.last_seen_ms, g.fixed_in, g.regressed_in, g.newest_sha256, g.version_count, g.ignored, g.merged_into, "
    "g.emptied_into";

// Column 12 is skipped here; callers read it as the group's version count.
CrashGroup readGroup(const StatementOutcome& rows, int row) {
    CrashGroup group;
    group.id = rows.number(row, 0);
    group.product = rows.text(row, 1);
    group.signature = rows.text(row, 2);
    group.crashes = rows.number(row, 3);
    group.arrivals = rows.number(row, 4);
    group.firstVersion = rows.text(row, 5);
    group.firstSeenMs = rows.number(row, 6);
    group.lastVersion = rows.text(row, 7);
    group.lastSeenMs = rows.number(row, 8);
    group.fixedIn = rows.text(row, 9);
    group.regressedIn = rows.text(row, 10);
    group.newestSha256 = rows.text(row, 11);
    group.ignored = rows.number(row, 13) != 0;
    group.mergedInto = rows.number(row, 14);
    group.emptiedInto = rows.number(row, 15);
    return group;
}

// A statement's parameters, numbered in the order they were added, with their type.
struct Parameters {
    // Bound in the order added, so $n in the SQL built alongside matches its value.
    std::vector<std::string> values;
    // Each call adds one value and returns its typed placeholder: a first text gives "$1::TEXT",
    // then an integer gives "$2::BIGINT".
    std::string text(std::string value) {
        values.push_back(std::move(value));
        return "$" + std::to_string(values.size()) + "::TEXT";
    }
    std::string integer(std::int64_t value) {
        values.push_back(std::to_string(value));
        return "$" + std::to_string(values.size()) + "::BIGINT";
    }
};

// Distinct products, or versions of a product, stepping through the
// crashes_by_group index one value at a time rather than reading every row.
constexpr const char* distinctProductsSql = R"sql(
WITH RECURSIVE p(product) AS (
  SELECT MIN(product) FROM crashes
  UNION ALL
  SELECT (SELECT MIN(product) FROM crashes WHERE product > p.product) FROM p WHERE p.product IS NOT NULL)
SELECT product FROM p WHERE product IS NOT NULL LIMIT 10000)sql";

// Each recursive step asks for the least version above the last, one index lookup each, and stops
// when MIN gives NULL; at most 10000 come back.
constexpr const char* distinctVersionsSql = R"sql(
WITH RECURSIVE v(version) AS (
  SELECT MIN(version) FROM crashes WHERE product = $1
  UNION ALL
  SELECT (SELECT MIN(version) FROM crashes WHERE product = $1 AND version > v.version) FROM v
   WHERE v.version IS NOT NULL)
SELECT version FROM v WHERE version IS NOT NULL LIMIT 10000)sql";

using NewestVersions = std::map<std::string, std::set<std::string>>;

// The product's newest versions (see newestVersions), looked up once per call.
const std::set<std::string>* newestOf(PostgresConnection& connection, const std::string& product,
                                      NewestVersions& known, StatementOutcome& failure) {
    // Versions are fetched once per product per call; a std::map keeps the set's address stable,
    // so the pointer stays good as more products are added.
    auto found = known.find(product);
    if (found != known.end()) return &found->second;
    StatementOutcome rows = connection.execute(distinctVersionsSql, {product});
    if (!rows) {
        failure = std::move(rows);
        return nullptr;
    }
    std::vector<std::string> versions;
    for (int row = 0; row < rows.rows(); ++row) versions.push_back(rows.text(row, 0));
    return &known.emplace(product, newestVersions(versions)).first->second;
}

// Fills in the groups' versions (one query for all of them) and states.
StatementOutcome completeGroups(PostgresConnection& connection, std::vector<CrashGroup>& groups,
                                const std::vector<std::int64_t>& versionCounts, std::int64_t nowMs,
                                NewestVersions& newest) {
    // No groups: an empty success, no query.
    if (groups.empty()) return StatementOutcome(PostgresResult{});
    Parameters ids;
    std::string list;
    std::map<std::int64_t, CrashGroup*> byId;
    for (CrashGroup& group : groups) {
        list += (list.empty() ? "" : ", ") + ids.integer(group.id);
        byId[group.id] = &group;
    }
    // One query for all groups' versions, the ids bound as BIGINT parameters in an IN list.
    StatementOutcome versions = connection.execute(
        "SELECT group_id, version, crashes, arrivals FROM group_versions WHERE group_id IN (" + list + ")", ids.values);
    if (!versions) return versions;
    for (int row = 0; row < versions.rows(); ++row) {
        byId[versions.number(row, 0)]->versions.push_back(
            {versions.text(row, 1), versions.number(row, 2), versions.number(row, 3)});
    }
    StatementOutcome failure(PostgresResult{});
    for (std::size_t i = 0; i < groups.size(); ++i) {
        orderGroupVersions(groups[i].versions);
        const auto* newestOfProduct = newestOf(connection, groups[i].product, newest, failure);
        if (!newestOfProduct) return failure;
        // versionCounts runs parallel to groups, the i-th count being the i-th group's.
        groups[i].state = groupState(groups[i], versionCounts[i], *newestOfProduct, nowMs);
    }
    return versions;
}

// Pages below 1 read as page 1: page 3 skips 2 × groupPageSize groups, page 0 or -5 skips none.
std::int64_t pageOffset(std::int64_t page) {
    return (std::clamp<std::int64_t>(page, 1, 1'000'000'000) - 1) * groupPageSize;
}

// "WITH a, b " of the common table expressions given; empty when there are none.
std::string withClause(const std::string& first, const std::string& second = {}) {
    // Empty parts are left out: a single CTE gives "WITH a AS (...) ", two give "WITH a, b ", none
    // give "".
    std::string clause;
    for (const std::string* part : {&first, &second})
        if (!part->empty()) clause += (clause.empty() ? "" : ", ") + *part;
    return clause.empty() ? clause : "WITH " + clause + " ";
}

} // namespace

QueryResult<GroupPage> PostgresCrashIndex::groups(const GroupQuery& query) {
    using Result = QueryResult<GroupPage>;
    if (!isGroupStateFilter(query.state)) return Result::failed("unknown group state \"" + query.state + "\"");
    GroupPage page;
    StatementOutcome listed = withReadConnection(readers_, [&](PostgresConnection& connection) {
        NewestVersions newest;
        Parameters parameters;
        // Groups at 0 crashes (all moved away) are never listed, matching the partial indexes'
        // WHERE crashes > 0.
        std::string with, where = " WHERE g.crashes > 0";
        if (!query.product.empty()) where += " AND g.product = " + parameters.text(query.product);
        if (!query.version.empty())
            where += " AND g.id IN (SELECT group_id FROM group_versions WHERE version = " +
                     parameters.text(query.version) + ")";
        if (!query.firstVersion.empty()) where += " AND g.first_version = " + parameters.text(query.firstVersion);
        // Every word must match; one word matches by its text in the search terms or, when it can
        // be a SHA-256 prefix, by any crash of the group in that prefix's range.
        for (const SearchWord& word : searchWords(query.search)) {
            std::string matches = "g.id IN (SELECT group_id FROM group_search WHERE terms LIKE " +
                                  parameters.text(likeContaining(word.text)) + ")";
            if (word.sha256Prefix)
                matches += " OR g.id IN (SELECT group_id FROM crashes WHERE sha256 >= " +
                           parameters.text(*word.sha256Prefix) + " AND sha256 < " +
                           parameters.text(sha256PrefixEnd(*word.sha256Prefix)) + ")";
            where += " AND (" + matches + ")";
        }
        where += query.state == "ignored" ? " AND g.ignored = 1" : " AND g.ignored = 0";
        // States are exclusive in this order: regressed, fixed without regression, then new or
        // open among groups neither fixed nor regressed.
        if (query.state == "regressed") {
            where += " AND g.regressed_in <> ''";
        } else if (query.state == "fixed") {
            where += " AND g.fixed_in <> '' AND g.regressed_in = ''";
        } else if (query.state == "new" || query.state == "open") {
            // "New" needs each product's newest version, which only dotted order finds.
            std::vector<std::string> products;
            // A product filter needs only that product's newest versions; otherwise every
            // product's are gathered.
            if (!query.product.empty()) {
                products.push_back(query.product);
            } else {
                StatementOutcome all = connection.execute(distinctProductsSql);
                if (!all) return all;
                for (int row = 0; row < all.rows(); ++row) products.push_back(all.text(row, 0));
            }
            std::string values;
            // The largest number of version texts that are all newest for one product; above 1,
            // texts that compare equal as versions are present.
            std::size_t mostEqualNewest = 0;
            StatementOutcome failure(PostgresResult{});
            for (const std::string& product : products) {
                const auto* versions = newestOf(connection, product, newest, failure);
                if (!versions) return failure;
                mostEqualNewest = std::max(mostEqualNewest, versions->size());
                for (const std::string& version : *versions)
                    values += (values.empty() ? "VALUES (" : ", (") + parameters.text(product) + ", " +
                              parameters.text(version) + ")";
            }
            // A (product, version) table of each product's newest versions; with none, a typed
            // empty set so the query still parses.
            with = "newest(product, version) AS (" +
                   (values.empty() ? "SELECT ''::TEXT, ''::TEXT WHERE false" : values) + ")";
            // New means first seen within newGroupMs, or seen only in one version and that is its
            // product's newest. Example: newest {"1.2", "1.2.0"} gives mostEqualNewest 2, and a
            // group whose two versions are just those counts as new too.
            std::string isNew = "(g.first_seen_ms >= " + parameters.integer(query.nowMs - newGroupMs) +
                                " OR (g.version_count = 1 AND EXISTS (SELECT 1 FROM newest n WHERE "
                                "n.product = g.product AND n.version = g.first_version))";
            // Texts equal as versions ("1.2", "1.2.0"): the group may have several, all newest.
            if (mostEqualNewest > 1)
                isNew += " OR (g.version_count BETWEEN 2 AND " + std::to_string(mostEqualNewest) +
                         " AND NOT EXISTS (SELECT 1 FROM group_versions v WHERE v.group_id = g.id AND NOT EXISTS "
                         "(SELECT 1 FROM newest n WHERE n.product = g.product AND n.version = v.version)))";
            isNew += ")";
            where += " AND g.fixed_in = '' AND g.regressed_in = '' AND " +
                     std::string(query.state == "open" ? "NOT " : "") + isNew;
        }
        // The page's ids first, from the index alone where no filter needs
        // more, then their rows: a deep page skips index entries, not whole rows.
        std::string pageSql;
        // Ids are paged in a subquery, then only those rows are read; the trailing 0 fills the
        // recent-crashes column the other order uses.
        if (query.order == GroupOrder::LastSeen) {
            pageSql = withClause(with) + "SELECT " + groupColumns +
                      ", 0 FROM crash_groups g WHERE g.id IN (SELECT g.id FROM crash_groups g" + where +
                      " ORDER BY g.last_seen_ms DESC, g.id DESC LIMIT " + std::to_string(groupPageSize) + " OFFSET " +
                      std::to_string(pageOffset(query.page)) + ") ORDER BY g.last_seen_ms DESC, g.id DESC";
        } else {
            // Top crashers: the window's days summed per group from group_days.
            std::string recent = "recent(group_id, crashes) AS (SELECT group_id, SUM(crashes) FROM group_days "
                                 "WHERE day >= " + parameters.integer(orderWindowFirstDay(query.order, query.nowMs)) +
                                 " GROUP BY group_id)";
            // Groups with no crashes in the window join no recent row and sort as 0.
            pageSql = withClause(with, recent) + "SELECT " + groupColumns +
                      ", COALESCE(r.crashes, 0) AS recent_crashes FROM crash_groups g LEFT JOIN recent r "
                      "ON r.group_id = g.id" + where +
                      " ORDER BY recent_crashes DESC, g.last_seen_ms DESC, g.id DESC LIMIT " +
                      std::to_string(groupPageSize) + " OFFSET " + std::to_string(pageOffset(query.page));
        }
        // The window's parameter is last: the count's statement, which lacks it, binds one fewer.
        std::vector<std::string> countParameters = parameters.values;
        // The window's day was the last parameter added, so dropping it leaves the count's $1 to
        // $n matching its text, which has no recent CTE.
        if (query.order != GroupOrder::LastSeen) countParameters.pop_back();
        StatementOutcome rows = connection.execute(pageSql, parameters.values);
        if (!rows) return rows;
        std::vector<std::int64_t> versionCounts;
        for (int row = 0; row < rows.rows(); ++row) {
            page.groups.push_back(readGroup(rows, row));
            // Column 16 is the value appended after groupColumns: 0 or recent_crashes.
            page.groups.back().recentCrashes = rows.number(row, 16); // after groupColumns
            versionCounts.push_back(rows.number(row, 12));
        }
        // The total counts every group matching the filters, not just this page.
        StatementOutcome count =
            connection.execute(withClause(with) + "SELECT COUNT(*) FROM crash_groups g" + where, countParameters);
        if (!count) return count;
        page.total = count.number(0, 0);
        return completeGroups(connection, page.groups, versionCounts, query.nowMs, newest);
    });
    if (!listed) return Result::failed(listed.message(), listed.error());
    return {std::move(page), {}};
}

// An unknown id returns the empty read as success, giving an empty optional.
QueryResult<std::optional<CrashGroup>> PostgresCrashIndex::group(std::int64_t id, std::int64_t nowMs) {
    using Result = QueryResult<std::optional<CrashGroup>>;
    std::vector<CrashGroup> found;
    StatementOutcome read = withReadConnection(readers_, [&](PostgresConnection& connection) {
        StatementOutcome rows = connection.execute(
            std::string("SELECT ") + groupColumns + " FROM crash_groups g WHERE g.id = $1", {std::to_string(id)});
        if (!rows || rows.rows() == 0) return rows;
        found.push_back(readGroup(rows, 0));
        NewestVersions newest;
        return completeGroups(connection, found, {rows.number(0, 12)}, nowMs, newest);
    });
    if (!read) return Result::failed(read.message(), read.error());
    if (found.empty()) return {std::optional<CrashGroup>(), {}};
    return {std::move(found.front()), {}};
}

QueryResult<CrashPage> PostgresCrashIndex::groupCrashes(std::int64_t id, const GroupCrashQuery& query) {
    using Result = QueryResult<CrashPage>;
    CrashPage page;
    StatementOutcome read = withReadConnection(readers_, [&](PostgresConnection& connection) {
        // An empty version or OS version filter matches every crash, through the $2 = '' and $3 =
        // '' tests.
        const std::string where = " FROM crashes WHERE group_id = $1::BIGINT AND ($2::TEXT = '' OR version = $2) "
                                  "AND ($3::TEXT = '' OR os_version = $3)";
        std::vector<std::string> parameters = {std::to_string(id), query.version, query.osVersion};
        StatementOutcome rows = connection.execute(
            std::string("SELECT ") + crashColumns + where + " ORDER BY last_received_ms DESC, sha256 COLLATE \"C\" " +
                "LIMIT " + std::to_string(groupPageSize) + " OFFSET " + std::to_string(pageOffset(query.page)),
            parameters);
        if (!rows) return rows;
        for (int row = 0; row < rows.rows(); ++row) page.crashes.push_back(readCrash(rows, row));
        StatementOutcome count = connection.execute("SELECT COUNT(*)" + where, parameters);
        // A failed count fails the whole read even though the page's crashes were read.
        if (count) page.total = count.number(0, 0);
        return count;
    });
    if (!read) return Result::failed(read.message(), read.error());
    return {std::move(page), {}};
}

QueryResult<std::vector<NamedCount>> PostgresCrashIndex::groupOsVersions(std::int64_t id, int limit) {
    using Result = QueryResult<std::vector<NamedCount>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        // Counts come from group_os_versions, kept by a trigger; rows brought down to 0 are
        // hidden.
        return connection.execute(
            "SELECT os_version, crashes FROM group_os_versions WHERE group_id = $1 AND crashes > 0 "
            "ORDER BY crashes DESC, os_version COLLATE \"C\" LIMIT $2",
            {std::to_string(id), std::to_string(limit)});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::vector<NamedCount> counts;
    for (int row = 0; row < rows.rows(); ++row) counts.push_back({rows.text(row, 0), rows.number(row, 1)});
    return {std::move(counts), {}};
}

QueryResult<std::vector<GroupDays>> PostgresCrashIndex::groupDays(std::span<const std::int64_t> ids,
                                                                   std::int64_t firstDay) {
    using Result = QueryResult<std::vector<GroupDays>>;
    std::vector<GroupDays> found;
    if (ids.empty()) return {std::move(found), {}};
    // At most one page's worth of groups, which also bounds the IN list's parameters.
    if (ids.size() > static_cast<std::size_t>(groupPageSize)) return Result::failed("too many groups asked for");
    Parameters parameters;
    std::string list;
    for (std::int64_t id : ids) list += (list.empty() ? "" : ", ") + parameters.integer(id);
    std::string sql = "SELECT group_id, day, crashes FROM group_days WHERE group_id IN (" + list +
                      ") AND day >= " + parameters.integer(firstDay) + " AND crashes > 0 ORDER BY group_id, day";
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute(sql, parameters.values);
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    for (int row = 0; row < rows.rows(); ++row) {
        // Rows come ordered by group, so a new entry starts whenever the group id changes; groups
        // with no crash since firstDay are absent.
        if (found.empty() || found.back().groupId != rows.number(row, 0)) found.push_back({rows.number(row, 0), {}});
        found.back().days.push_back({rows.number(row, 1), rows.number(row, 2)});
    }
    return {std::move(found), {}};
}

QueryResult<std::vector<DayCount>> PostgresCrashIndex::productDays(const std::string& product, std::int64_t firstDay) {
    using Result = QueryResult<std::vector<DayCount>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        // Sums every group of the product per day, so days with no crash are absent.
        return connection.execute("SELECT d.day, SUM(d.crashes) FROM group_days d "
                                  "JOIN crash_groups g ON g.id = d.group_id WHERE g.product = $1 AND d.day >= $2 "
                                  "GROUP BY d.day HAVING SUM(d.crashes) > 0 ORDER BY d.day",
                                  {product, std::to_string(firstDay)});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::vector<DayCount> days;
    for (int row = 0; row < rows.rows(); ++row)
        days.push_back({rows.number(row, 0), rows.number(row, 1)});
    return {std::move(days), {}};
}

// Marking fixed clears any regression; the answer is whether a group with that id exists.
QueryResult<bool> PostgresCrashIndex::markGroupFixed(std::int64_t id, const std::string& version) {
    StatementOutcome marked = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute("UPDATE crash_groups SET fixed_in = $2, regressed_in = '' WHERE id = $1",
                                  {std::to_string(id), version});
    });
    if (!marked) return QueryResult<bool>::failed(marked.message(), marked.error());
    return {marked.changedRows() > 0, {}};
}

// Counts are added to existing rows; the first failing insert stops the loop and rolls back all of
// them. No counts still make an empty, successful transaction.
WriteResult PostgresCrashIndex::addRefusals(std::span<const RefusalCount> counts) {
    // In key order, so that two receivers' flushes lock the rows in one order.
    std::vector<const RefusalCount*> ordered;
    for (const RefusalCount& count : counts) ordered.push_back(&count);
    std::stable_sort(ordered.begin(), ordered.end(), [](const RefusalCount* left, const RefusalCount* right) {
        return std::tie(left->day, left->product, left->reason) < std::tie(right->day, right->product, right->reason);
    });
    StatementOutcome added = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            StatementOutcome add(PostgresResult{});
            for (const RefusalCount* count : ordered) {
                add = connection.execute(
                    "INSERT INTO refusals AS r (day, product, reason, count) VALUES ($1, $2, $3, $4) "
                    "ON CONFLICT (day, product, reason) DO UPDATE SET count = r.count + EXCLUDED.count",
                    {count->day, count->product, count->reason, std::to_string(count->count)});
                if (!add) break;
            }
            return add;
        });
    });
    if (!added) return {added.error()};
    return {};
}

QueryResult<std::vector<RefusalCount>> PostgresCrashIndex::refusalsSince(const std::string& firstDay) {
    using Result = QueryResult<std::vector<RefusalCount>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        // Days compare as text, both in the filter and in the newest-first order.
        return connection.execute(
            "SELECT day, product, reason, count FROM refusals WHERE day >= $1 "
            "ORDER BY day COLLATE \"C\" DESC, count DESC, product COLLATE \"C\", reason COLLATE \"C\" LIMIT 10000",
            {firstDay});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::vector<RefusalCount> counts;
    for (int row = 0; row < rows.rows(); ++row)
        counts.push_back({rows.text(row, 0), rows.text(row, 1), rows.text(row, 2), rows.number(row, 3)});
    return {std::move(counts), {}};
}

// SUM of BIGINT is NUMERIC in PostgreSQL; the cast keeps the text a whole number for number().
// Purged dumps no longer take space and are left out.
QueryResult<std::int64_t> PostgresCrashIndex::storedDumpBytes() {
    StatementOutcome sum = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute("SELECT COALESCE(SUM(dump_size), 0)::BIGINT FROM crashes WHERE purged = 0");
    });
    if (!sum) return QueryResult<std::int64_t>::failed(sum.message(), sum.error());
    return {sum.number(0, 0), {}};
}

// Only crashes whose processing ended, done or failed, are offered, oldest first.
QueryResult<std::vector<StoredCrash>> PostgresCrashIndex::purgeCandidates(std::int64_t receivedBeforeMs, int limit) {
    using Result = QueryResult<std::vector<StoredCrash>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute(std::string("SELECT ") + crashColumns +
                                      " FROM crashes WHERE purged = 0 AND first_received_ms < $1 "
                                      "AND processing_state IN ('done', 'failed') "
                                      "ORDER BY first_received_ms, sha256 COLLATE \"C\" LIMIT $2",
                                  {std::to_string(receivedBeforeMs), std::to_string(limit)});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::vector<StoredCrash> crashes;
    for (int row = 0; row < rows.rows(); ++row) crashes.push_back(readCrash(rows, row));
    return {std::move(crashes), {}};
}

// An arrival of the same dump sets purged back to 0 in the upsert.
WriteResult PostgresCrashIndex::markPurged(const std::string& sha256) {
    StatementOutcome marked = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute("UPDATE crashes SET purged = 1 WHERE sha256 = $1", {sha256});
    });
    if (!marked) return {marked.error()};
    return {};
}

// Claiming leaves the event queued and moves next_attempt_ms forward by leaseMs, so another sender
// skips it until then; only markGroupEventSent or failGroupEvent end it.
QueryResult<std::optional<GroupEvent>> PostgresCrashIndex::claimGroupEvent(std::int64_t nowMs, std::int64_t leaseMs) {
    using Result = QueryResult<std::optional<GroupEvent>>;
    std::optional<GroupEvent> event;
    StatementOutcome claimed = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            // Every crash of its group moved to other groups: nothing to tell.
            // Events another sender holds are skipped, not waited for.
            StatementOutcome dropped = connection.execute(
                "UPDATE group_events SET state = 'dropped' WHERE id IN (SELECT e.id FROM group_events e "
                "JOIN crash_groups g ON g.id = e.group_id WHERE e.state = 'queued' AND e.next_attempt_ms <= $1 "
                "AND (g.crashes = 0 OR g.ignored = 1) FOR UPDATE OF e SKIP LOCKED)",
                {std::to_string(nowMs)});
            if (!dropped) return dropped;
            // A crash of the group still waiting for processing may move it to
            // another signature; the event waits for it, up to groupEventWaitMs.
            StatementOutcome claim = connection.execute(
                "UPDATE group_events SET attempts = attempts + 1, next_attempt_ms = $1::BIGINT + $2::BIGINT "
                "WHERE id = (SELECT e.id FROM group_events e WHERE e.state = 'queued' "
                "AND e.next_attempt_ms <= $1::BIGINT AND (e.created_ms <= $1::BIGINT - $3::BIGINT OR NOT EXISTS "
                "(SELECT 1 FROM crashes c WHERE c.group_id = e.group_id "
                "AND c.processing_state IN ('pending', 'running'))) ORDER BY e.id LIMIT 1 FOR UPDATE SKIP LOCKED) "
                "RETURNING id, group_id, kind, product, signature, version, attempts",
                {std::to_string(nowMs), std::to_string(leaseMs), std::to_string(groupEventWaitMs)});
            if (claim && claim.rows() == 1) {
                event = GroupEvent{claim.number(0, 0), claim.number(0, 1), claim.text(0, 2), claim.text(0, 3),
                                   claim.text(0, 4),   claim.text(0, 5),   claim.number(0, 6)};
            }
            return claim;
        });
    });
    if (!claimed) return Result::failed(claimed.message(), claimed.error());
    return {event, {}};
}

WriteResult PostgresCrashIndex::markGroupEventSent(std::int64_t id) {
    StatementOutcome sent = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute("UPDATE group_events SET state = 'sent' WHERE id = $1", {std::to_string(id)});
    });
    if (!sent) return {sent.error()};
    return {};
}

// Only a queued event changes. Attempts were counted at the claim, so reaching maxAttempts fails
// it; otherwise it waits until retryAtMs.
WriteResult PostgresCrashIndex::failGroupEvent(std::int64_t id, std::int64_t retryAtMs, std::int64_t maxAttempts) {
    StatementOutcome failed = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "UPDATE group_events SET next_attempt_ms = $2, "
            "state = CASE WHEN attempts >= $3 THEN 'failed' ELSE state END WHERE id = $1 AND state = 'queued'",
            {std::to_string(id), std::to_string(retryAtMs), std::to_string(maxAttempts)});
    });
    if (!failed) return {failed.error()};
    return {};
}

// Every action runs in one transaction with its history row, so a refusal or failure leaves no
// trace.
QueryResult<TriageResult> PostgresCrashIndex::triageGroup(const TriageRequest& request) {
    using Result = QueryResult<TriageResult>;
    TriageResult result;
    const std::int64_t id = request.groupId;
    // A refusal rolls back like a failure; it is told apart by result.outcome.
    auto refuse = [&](TriageOutcome outcome, std::string reason) {
        result.outcome = outcome;
        result.reason = std::move(reason);
        return StatementOutcome(IndexError::Failed, "refused");
    };
    StatementOutcome done = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&]() -> StatementOutcome {
            // Locked in id order: a merge and an unmerge change two groups,
            // the second of an unmerge being the one it is merged into now.
            std::vector<std::int64_t> locking = {id};
            // A merge locks its target too; an unmerge adds the group it is merged into now.
            if (request.action == "merge" && request.into > 0) locking.push_back(request.into);
            std::int64_t unmergingFrom = 0;
            if (request.action == "unmerge") {
                StatementOutcome target =
                    connection.execute("SELECT merged_into FROM crash_groups WHERE id = $1", {number(id)});
                if (!target) return target;
                unmergingFrom = target.rows() == 1 ? target.number(0, 0) : 0;
                if (unmergingFrom != 0) locking.push_back(unmergingFrom);
            }
            // Sorting by id gives one lock order for any pair of groups.
            std::sort(locking.begin(), locking.end());
            // The crashes a merge or an unmerge moves are locked before their
            // groups, in SHA-256 order, as an upload locks its crash and then
            // its group: the two never wait for each other in a circle.
            if (locking.size() > 1) {
                // Only when two groups change; a single-group action moves no crash.
                StatementOutcome crashes = connection.execute(
                    "SELECT sha256 FROM crashes WHERE group_id = ANY ($1::BIGINT[]) "
                    "ORDER BY sha256 COLLATE \"C\" FOR UPDATE",
                    {numberArray(locking)});
                if (!crashes) return crashes;
            }
            StatementOutcome locked = connection.execute(
                "SELECT id FROM crash_groups WHERE id = ANY ($1::BIGINT[]) ORDER BY id FOR UPDATE",
                {numberArray(locking)});
            if (!locked) return locked;
            StatementOutcome group = connection.execute(
                "SELECT product, signature, merged_into FROM crash_groups WHERE id = $1", {number(id)});
            if (!group) return group;
            if (group.rows() == 0) return refuse(TriageOutcome::NoGroup, "no crash group " + std::to_string(id));
            const std::string product = group.text(0, 0), signature = group.text(0, 1);
            // If the target read before locking has changed since, the unmerge returns Unavailable
            // with conflict set, and inPostgresTransaction runs the whole transaction again, up to
            // three tries.
            const std::int64_t mergedInto = group.number(0, 2);
            // Merged elsewhere between the look and the lock: the whole transaction again.
            if (request.action == "unmerge" && mergedInto != unmergingFrom)
                return StatementOutcome(IndexError::Unavailable, "the group was merged meanwhile", true);
            StatementOutcome changed(PostgresResult{});
            // Marking fixed clears a regression, as markGroupFixed does.
            if (request.action == "fixed") {
                changed = connection.execute("UPDATE crash_groups SET fixed_in = $2, regressed_in = '' WHERE id = $1",
                                             {number(id), request.version});
            } else if (request.action == "ignore" || request.action == "unignore") {
                changed = connection.execute("UPDATE crash_groups SET ignored = $2 WHERE id = $1",
                                             {number(id), request.action == "ignore" ? "1" : "0"});
            } else if (request.action == "merge") {
                StatementOutcome failure(PostgresResult{});
                // The callback describes another group: nothing when the read failed (the failure
                // is returned), an empty candidate when the group does not exist.
                auto decision = mergeRefusal(id, product, mergedInto, request.into, [&](std::int64_t other) {
                    StatementOutcome row = connection.execute(
                        "SELECT product, merged_into FROM crash_groups WHERE id = $1", {number(other)});
                    if (!row) {
                        failure = std::move(row);
                        return std::optional<MergeCandidate>();
                    }
                    if (row.rows() == 0) return std::optional<MergeCandidate>(MergeCandidate{});
                    return std::optional<MergeCandidate>(MergeCandidate{true, row.text(0, 0), row.number(0, 1)});
                });
                if (!decision) return failure;
                if (!decision->reason.empty()) return refuse(TriageOutcome::Refused, decision->reason);
                // The group merged into is the one mergeRefusal chose, which the history records.
                result.into = decision->target;
                const std::string from = number(id), to = number(result.into);
                // Groups merged into this one follow it, so that merges stay one step deep.
                changed = connection.execute("UPDATE crash_groups SET merged_into = $2 WHERE merged_into = $1", {from, to});
                if (changed)
                    changed = connection.execute(
                        "UPDATE crash_groups SET merged_into = $2, emptied_into = 0 WHERE id = $1", {from, to});
                // Every crash of the group moves in bulk; the trigger moves their day and OS
                // counts, and both groups' counters are rebuilt from their crash rows.
                if (changed) changed = connection.execute("UPDATE crashes SET group_id = $2 WHERE group_id = $1", {from, to});
                if (changed) changed = recomputeGroup(connection, id);
                if (changed) changed = recomputeGroup(connection, result.into);
            } else if (request.action == "unmerge") {
                if (mergedInto == 0)
                    return refuse(TriageOutcome::Refused, "group " + std::to_string(id) + " is not merged");
                result.into = mergedInto;
                // Only crashes whose own product and signature are this group's return, so crashes
                // the target had on its own stay there.
                changed = connection.execute("UPDATE crash_groups SET merged_into = 0 WHERE id = $1", {number(id)});
                if (changed)
                    changed = connection.execute(
                        "UPDATE crashes SET group_id = $1 WHERE group_id = $2 AND product = $3 AND signature = $4",
                        {number(id), number(mergedInto), product, signature});
                if (changed) changed = recomputeGroup(connection, id);
                if (changed) changed = recomputeGroup(connection, mergedInto);
            } else {
                return refuse(TriageOutcome::Refused, "unknown action");
            }
            if (!changed) return changed;
            // The version is kept only for "fixed"; into_id is 0 unless a merge or unmerge set it.
            return connection.execute(
                "INSERT INTO group_history (group_id, user_name, action, version, into_id, time_ms) "
                "VALUES ($1, $2, $3, $4, $5, $6)",
                {number(id), request.user, request.action, request.action == "fixed" ? request.version : std::string(),
                 number(result.into), number(request.nowMs)});
        });
    });
    // A refusal has set result.outcome, so a failed transaction carrying it comes back as a
    // result; any other failure is an error.
    if (done || result.outcome != TriageOutcome::Done) return {result, {}};
    return Result::failed(done.message(), done.error());
}

QueryResult<std::vector<GroupHistoryEntry>> PostgresCrashIndex::groupHistory(std::int64_t id) {
    using Result = QueryResult<std::vector<GroupHistoryEntry>>;
    std::vector<GroupHistoryEntry> entries;
    StatementOutcome read = withReadConnection(readers_, [&](PostgresConnection& connection) {
        // The newest maxGroupHistory entries, returned oldest first.
        StatementOutcome rows = connection.execute(
            "SELECT user_name, action, version, into_id, time_ms FROM (SELECT * FROM group_history "
            "WHERE group_id = $1 ORDER BY id DESC LIMIT $2) newest ORDER BY id",
            {number(id), std::to_string(maxGroupHistory)});
        for (int row = 0; rows && row < rows.rows(); ++row)
            entries.push_back({rows.text(row, 0), rows.text(row, 1), rows.text(row, 2), rows.number(row, 3),
                               rows.number(row, 4)});
        return rows;
    });
    if (!read) return Result::failed(read.message(), read.error());
    return {std::move(entries), {}};
}

} // namespace crashreporter

namespace crashreporter {

// Claims a key that is new, or whose earlier claim or missed mark ran out (until_ms at or before
// now). Example: until 500 and now 600 takes it; now 400 changes no row and answers false.
QueryResult<bool> PostgresCrashIndex::claimSymbolFetch(const std::string& symbolKey, std::int64_t nowMs,
                                                       std::int64_t untilMs) {
    StatementOutcome claimed = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "INSERT INTO symbol_fetches (symbol_key, state, until_ms) VALUES ($1, 'fetching', $3) "
            "ON CONFLICT (symbol_key) DO UPDATE SET state = 'fetching', until_ms = EXCLUDED.until_ms "
            "WHERE symbol_fetches.until_ms <= $2",
            {symbolKey, std::to_string(nowMs), std::to_string(untilMs)});
    });
    if (!claimed) return QueryResult<bool>::failed(claimed.message(), claimed.error());
    return {claimed.changedRows() == 1, {}};
}

// Found forgets the key; Fetching extends only a claim still fetching; anything else records a
// miss until untilMs.
WriteResult PostgresCrashIndex::recordSymbolFetch(const std::string& symbolKey, SymbolFetchState state,
                                                  std::int64_t untilMs) {
    StatementOutcome recorded = withConnection(pool_, [&](PostgresConnection& connection) {
        if (state == SymbolFetchState::Found)
            return connection.execute("DELETE FROM symbol_fetches WHERE symbol_key = $1", {symbolKey});
        if (state == SymbolFetchState::Fetching)
            return connection.execute(
                "UPDATE symbol_fetches SET until_ms = $2 WHERE symbol_key = $1 AND state = 'fetching'",
                {symbolKey, std::to_string(untilMs)});
        return connection.execute(
            "INSERT INTO symbol_fetches (symbol_key, state, until_ms) VALUES ($1, 'missed', $2) "
            "ON CONFLICT (symbol_key) DO UPDATE SET state = 'missed', until_ms = EXCLUDED.until_ms",
            {symbolKey, std::to_string(untilMs)});
    });
    if (!recorded) return {recorded.error()};
    return {};
}

QueryResult<std::vector<std::string>> PostgresCrashIndex::symbolFetchesOf(const std::string& sha256,
                                                                          std::int64_t nowMs) {
    using Result = QueryResult<std::vector<std::string>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        // Keys this crash lacks that are still being fetched, at most 64, in byte order.
        return connection.execute(
            "SELECT f.symbol_key FROM symbol_fetches f JOIN missing_symbols m ON m.symbol_key = f.symbol_key "
            "WHERE m.sha256 = $1 AND f.state = 'fetching' AND f.until_ms > $2 "
            "ORDER BY f.symbol_key COLLATE \"C\" LIMIT 64",
            {sha256, std::to_string(nowMs)});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::vector<std::string> keys;
    for (int row = 0; row < rows.rows(); ++row) keys.push_back(rows.text(row, 0));
    return {std::move(keys), {}};
}

} // namespace crashreporter

// ---- Users, sessions and failed sign-ins ----
namespace crashreporter {
namespace {

// The idle expiry is written again only when it has moved by this much: a page
// view is not a write.
constexpr std::int64_t sessionTouchMs = 60'000;

// Column order is name, role, hash, creation time.
UserAccount readUser(const StatementOutcome& rows, int row) {
    // An unknown role text (a hand-edited row) reads as the least one.
    return {rows.text(row, 0), parseRole(rows.text(row, 1)).value_or(UserRole::Viewer), rows.text(row, 2),
            rows.number(row, 3)};
}

} // namespace

// Writing a user that exists replaces role and hash but keeps created_ms.
WriteResult PostgresCrashIndex::putUser(const UserAccount& user) {
    StatementOutcome put = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(
            "INSERT INTO users (name, role, password_hash, created_ms) VALUES ($1, $2, $3, $4) "
            "ON CONFLICT (name) DO UPDATE SET role = EXCLUDED.role, password_hash = EXCLUDED.password_hash",
            {user.name, std::string(roleName(user.role)), user.passwordHash, std::to_string(user.createdMs)});
    });
    if (!put) return {put.error()};
    return {};
}

// The user and their sessions go together; the answer says whether the user existed.
QueryResult<bool> PostgresCrashIndex::removeUser(const std::string& name) {
    bool removed = false;
    StatementOutcome outcome = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            StatementOutcome remove = connection.execute("DELETE FROM users WHERE name = $1", {name});
            if (!remove) return remove;
            removed = remove.changedRows() > 0;
            return connection.execute("DELETE FROM sessions WHERE user_name = $1", {name});
        });
    });
    if (!outcome) return QueryResult<bool>::failed(outcome.message(), outcome.error());
    return {removed, {}};
}

QueryResult<std::vector<UserAccount>> PostgresCrashIndex::users() {
    using Result = QueryResult<std::vector<UserAccount>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute(
            "SELECT name, role, password_hash, created_ms FROM users ORDER BY name COLLATE \"C\" LIMIT 10000");
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::vector<UserAccount> users;
    for (int row = 0; row < rows.rows(); ++row) users.push_back(readUser(rows, row));
    return {std::move(users), {}};
}

QueryResult<std::optional<UserAccount>> PostgresCrashIndex::user(const std::string& name) {
    using Result = QueryResult<std::optional<UserAccount>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute("SELECT name, role, password_hash, created_ms FROM users WHERE name = $1", {name});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    if (rows.rows() == 0) return {std::optional<UserAccount>(), {}};
    return {readUser(rows, 0), {}};
}

// Sessions ended by the new session's creation time are removed first; a failed cleanup stops the
// insert. The two statements do not share a transaction.
WriteResult PostgresCrashIndex::addSession(const StoredSession& session) {
    StatementOutcome added = withConnection(pool_, [&](PostgresConnection& connection) {
        StatementOutcome ended =
            connection.execute("DELETE FROM sessions WHERE idle_until_ms <= $1 OR expires_ms <= $1",
                               {std::to_string(session.createdMs)});
        if (!ended) return ended;
        return connection.execute(
            "INSERT INTO sessions (id_hash, user_name, created_ms, idle_until_ms, expires_ms) "
            "VALUES ($1, $2, $3, $4, $5)",
            {session.idHash, session.userName, std::to_string(session.createdMs),
             std::to_string(session.idleUntilMs), std::to_string(session.expiresMs)});
    });
    if (!added) return {added.error()};
    return {};
}

// Borrows from the write pool, since a live session may be written. The idle end moves to now plus
// idleMs, never past expiry. Example: idle 30 min, stored end 10:00, now 09:45: the new end 10:15
// is 15 min later and is written.
QueryResult<std::optional<SessionUser>> PostgresCrashIndex::liveSession(const std::string& idHash, std::int64_t nowMs,
                                                                        std::int64_t idleMs) {
    using Result = QueryResult<std::optional<SessionUser>>;
    StatementOutcome rows = withConnection(pool_, [&](PostgresConnection& connection) {
        StatementOutcome found = connection.execute(
            "SELECT u.name, u.role, s.idle_until_ms, s.expires_ms FROM sessions s "
            "JOIN users u ON u.name = s.user_name "
            "WHERE s.id_hash = $1 AND s.idle_until_ms > $2 AND s.expires_ms > $2",
            {idHash, std::to_string(nowMs)});
        if (!found || found.rows() == 0) return found;
        const std::int64_t idleUntil = std::min(nowMs + idleMs, found.number(0, 3));
        // Written only when the end moves by sessionTouchMs or more.
        if (idleUntil - found.number(0, 2) >= sessionTouchMs)
            // A missed touch only shortens the idle time by a minute.
            connection.execute("UPDATE sessions SET idle_until_ms = $2 WHERE id_hash = $1",
                               {idHash, std::to_string(idleUntil)});
        return found;
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    if (rows.rows() == 0) return {std::optional<SessionUser>(), {}};
    return {SessionUser{rows.text(0, 0), parseRole(rows.text(0, 1)).value_or(UserRole::Viewer)}, {}};
}

WriteResult PostgresCrashIndex::endSession(const std::string& idHash) {
    return deleteSessions("DELETE FROM sessions WHERE id_hash = $1", idHash);
}

WriteResult PostgresCrashIndex::endSessionsOf(const std::string& userName) {
    return deleteSessions("DELETE FROM sessions WHERE user_name = $1", userName);
}

// One statement with one parameter, no transaction.
WriteResult PostgresCrashIndex::deleteSessions(const char* sql, const std::string& value) {
    StatementOutcome ended = withConnection(pool_, [&](PostgresConnection& connection) {
        return connection.execute(sql, {value});
    });
    if (!ended) return {ended.error()};
    return {};
}

// Failures older than forgetBeforeMs are removed, then one row per subject at nowMs; the first
// failing step stops the rest and rolls back. No subjects only removes old rows.
WriteResult PostgresCrashIndex::addSignInFailure(const std::vector<std::string>& subjects, std::int64_t nowMs,
                                                 std::int64_t forgetBeforeMs) {
    StatementOutcome added = withConnection(pool_, [&](PostgresConnection& connection) {
        return inPostgresTransaction(connection, [&] {
            StatementOutcome step =
                connection.execute("DELETE FROM sign_in_failures WHERE at_ms < $1", {std::to_string(forgetBeforeMs)});
            for (const std::string& subject : subjects) {
                if (!step) break;
                step = connection.execute("INSERT INTO sign_in_failures (subject, at_ms) VALUES ($1, $2)",
                                          {subject, std::to_string(nowMs)});
            }
            return step;
        });
    });
    if (!added) return {added.error()};
    return {};
}

// Newest first, at most `limit`, counting only failures at or after sinceMs.
QueryResult<std::vector<std::int64_t>> PostgresCrashIndex::signInFailures(const std::string& subject,
                                                                          std::int64_t sinceMs, int limit) {
    using Result = QueryResult<std::vector<std::int64_t>>;
    StatementOutcome rows = withReadConnection(readers_, [&](PostgresConnection& connection) {
        return connection.execute(
            "SELECT at_ms FROM sign_in_failures WHERE subject = $1 AND at_ms >= $2 ORDER BY at_ms DESC LIMIT $3",
            {subject, std::to_string(sinceMs), std::to_string(limit)});
    });
    if (!rows) return Result::failed(rows.message(), rows.error());
    std::vector<std::int64_t> times;
    for (int row = 0; row < rows.rows(); ++row) times.push_back(rows.number(row, 0));
    return {std::move(times), {}};
}

} // namespace crashreporter
