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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "receiver/index/user_accounts.h"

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
    // What the crash is grouped by (see crash_signature.h). At arrival the
    // receiver gives the faulting module and offset; processing replaces it
    // with the frames' signature, which may move the crash to another group.
    std::string signature;
    // Filled by the index when read; ignored when written.
    std::int64_t groupId = 0;
    bool purged = false; // the dump file was removed by retention; the row stays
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

// ---- Groups: one per product and signature, across versions ----

struct VersionCount {
    std::string version;
    std::int64_t crashes = 0;  // distinct dumps
    std::int64_t arrivals = 0; // uploads
};

struct NamedCount {
    std::string name;
    std::int64_t count = 0;
};

// A group as the inbox and the API show it.
struct CrashGroup {
    std::int64_t id = 0;
    std::string product;
    std::string signature;
    std::int64_t crashes = 0;
    std::int64_t arrivals = 0;
    std::string firstVersion; // the version of its earliest crash
    std::int64_t firstSeenMs = 0;
    std::string lastVersion; // the version of its latest crash
    std::int64_t lastSeenMs = 0;
    std::vector<VersionCount> versions; // newest version first (dotted order), at most maxGroupVersions
    std::string fixedIn;     // empty until a maker marks it fixed
    std::string regressedIn; // the version that crashed again at or after fixedIn; empty otherwise
    // "ignored" (triaged away), "regressed" (regressedIn set), "fixed" (fixedIn set), "new" (first seen in
    // the last 7 days, or seen only in the product's newest version that has
    // crashes), else "open". The first that holds, in that order.
    std::string state;
    std::string newestSha256; // its latest crash, whose frames the group page shows
    std::int64_t recentCrashes = 0; // in a top order's window (groups() with such an order); else 0
    bool ignored = false;         // triaged away: out of the default inbox, no notices
    std::int64_t mergedInto = 0;  // the group its crashes and signature are filed under; 0 when not merged
    std::int64_t emptiedInto = 0; // its last crash moved to this group (processing); 0 otherwise
};

// One triage action on a group, as its history keeps it (group_triage.h).
struct GroupHistoryEntry {
    std::string user;   // who did it; empty when unknown
    std::string action; // "fixed", "merge", "unmerge", "ignore" or "unignore"
    std::string version; // "fixed": the version
    std::int64_t into = 0; // "merge" and "unmerge": the other group
    std::int64_t timeMs = 0;
};

// What a triage action asks of the index (see triageGroup).
struct TriageRequest {
    std::int64_t groupId = 0;
    std::string action; // as GroupHistoryEntry::action
    std::string version; // "fixed": already checked (parseFixedInVersion)
    std::int64_t into = 0; // "merge": the group to file it under
    std::string user;
    std::int64_t nowMs = 0;
};

enum class TriageOutcome { Done, NoGroup, Refused };

struct TriageResult {
    TriageOutcome outcome = TriageOutcome::Done;
    std::string reason; // why it was refused
    std::int64_t into = 0; // "merge": the group it was filed under (after following merges)
};

// The versions listed per group; a group seen in more lists the newest.
inline constexpr std::size_t maxGroupVersions = 50;
// Groups and crashes per page of the inbox, a group page and the API.
inline constexpr std::int64_t groupPageSize = 100;
// History entries shown per group.
inline constexpr std::size_t maxGroupHistory = 200;
// How long a group counts as new.
inline constexpr std::int64_t newGroupMs = 7LL * 24 * 3600 * 1000;

// How the inbox orders groups: by their latest crash, or by their crashes in
// a recent window (see group_search.h for the windows).
enum class GroupOrder { LastSeen, Top24h, Top7d, Top30d };

struct GroupQuery {
    std::string product; // empty: every product
    std::string version; // empty: any; else groups with a crash of this version
    std::string state;   // "new", "regressed", "fixed", "open", "ignored" or "all" (also empty);
                         // every state but "ignored" leaves ignored groups out
    std::string search;  // empty: any; else words every one of which the group's search text holds (group_search.h)
    std::string firstVersion; // empty: any; else groups whose earliest crash is of this version
    GroupOrder order = GroupOrder::LastSeen;
    std::int64_t page = 1; // 1-based
    std::int64_t nowMs = 0; // what "new" is measured from
};

struct GroupPage {
    std::vector<CrashGroup> groups; // ordered by lastSeenMs, newest first, or by recentCrashes
    std::int64_t total = 0; // groups matching the query, over all pages
};

struct GroupCrashQuery {
    std::string version;   // empty: any
    std::string osVersion; // empty: any
    std::int64_t page = 1;
};

// Crashes (distinct dumps) first received on one UTC day (days since 1970-01-01).
struct DayCount {
    std::int64_t day = 0;
    std::int64_t crashes = 0;
};

struct GroupDays {
    std::int64_t groupId = 0;
    std::vector<DayCount> days; // oldest first; days without crashes are absent
};

struct CrashPage {
    std::vector<StoredCrash> crashes; // newest (last received) first
    std::int64_t total = 0;
};

// Why an upload was refused, counted per day; the bodies are never kept.
struct RefusalCount {
    std::string day;     // "YYYY-MM-DD", UTC
    std::string product; // as sent, cut at 64 bytes; empty when none was sent
    std::string reason;  // "wrong key", "unknown product", "too large", "bad form",
                         // "bad ZIP", "not a minidump", "could not store"
    std::int64_t count = 0;
};

// A notice for the maker's webhook: a group was created or regressed. Queued
// in the same transaction as the change it tells of.
struct GroupEvent {
    std::int64_t id = 0;
    std::int64_t groupId = 0;
    std::string kind; // "new" or "regressed"
    std::string product;
    std::string signature;
    std::string version; // the group's first version, or the version it regressed in
    std::int64_t attempt = 0; // 1 for the first try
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

enum class SymbolFetchState { Fetching, Missed, Found };

// A symbol file that broke processing (crashed it, ran it past a limit, or its
// reader refused it): jobs read no more of it until a new upload replaces it.
struct UnusableSymbolFile {
    std::string symbolKey; // "name/identifier", as missing_symbols keys it
    std::string reason;
    std::int64_t markedMs = 0;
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
    // `beforeCommit`, when given, is asked once the rows are written and before
    // they commit; false from it rolls them back (IndexError::Failed). It lets
    // a caller overlap a step that must be durable before the rows (the dump
    // files' folder) with writing them. It may be asked more than once.
    virtual WriteResult recordArrivals(std::span<const StoredCrash> crashes,
                                       const std::function<bool()>& beforeCommit = {}) = 0;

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
    // (finishProcessingJob) A `signature` that is not empty and differs from the
    // crash's moves it to that group (created if needed), in the same transaction.
    // The job's report, and the symbol files it lacked (each "name/identifier"),
    // so that their upload can put the crash back in the queue. The inbox files
    // the crash under `crashModule` (from its frames) when it is not empty,
    // else under the module that holds the exception address. `searchTerms`
    // (frameSearchTerms) join the search text of the crash's group, capped.
    virtual bool finishProcessingJob(const std::string& sha256, const std::string& processed,
                                     const std::vector<std::string>& missingSymbolKeys,
                                     const std::string& crashModule = {},
                                     const std::string& signature = {},
                                     const std::string& searchTerms = {}) = 0;
    // A try that failed: pending again while tries are left, else failed with the reason.
    // A pending job is not claimed before `retryAtMs`, and a job that has been
    // tried is claimed only when no job that has not is waiting.
    virtual bool failProcessingJob(const std::string& sha256, const std::string& reason,
                                   std::int64_t maxAttempts, std::int64_t retryAtMs = 0) = 0;
    // Puts every crash that lacked this symbol file back in the queue with fresh
    // tries; the number of crashes, nothing when the index could not be changed.
    virtual std::optional<std::int64_t> requeueCrashesMissing(const std::string& symbolKey) = 0;
    virtual std::optional<ProcessingStatus> processingStatus(const std::string& sha256) = 0;
    // Symbol files processing must not read (see UnusableSymbolFile): marking
    // one again replaces its reason; a new upload of it clears the mark.
    virtual WriteResult markSymbolFileUnusable(const std::string& symbolKey, const std::string& reason,
                                               std::int64_t nowMs) = 0;
    virtual WriteResult clearUnusableSymbolFile(const std::string& symbolKey) = 0;
    // The reason of one file's mark; an empty optional when it has none.
    virtual QueryResult<std::optional<std::string>> unusableSymbolReason(const std::string& symbolKey) = 0;
    // The newest `limit` marks, newest first.
    virtual QueryResult<std::vector<UnusableSymbolFile>> unusableSymbolFiles(int limit) = 0;

    // ---- Groups ----
    // Every crash is in exactly one group: recordArrival(s) and addCrashes put a
    // new crash in the group of (product, signature), creating it, and count
    // each arrival in it and in its version's count. A new crash from a version
    // at or after the group's fixedIn marks it regressed in that version.
    // Creating a group or its regression queues a GroupEvent (when events are
    // on, see IndexLocation).
    virtual QueryResult<GroupPage> groups(const GroupQuery& query) = 0;
    virtual QueryResult<std::optional<CrashGroup>> group(std::int64_t id, std::int64_t nowMs) = 0;
    virtual QueryResult<CrashPage> groupCrashes(std::int64_t id, const GroupCrashQuery& query) = 0;
    // The OS versions of a group's crashes with their counts, most first (a
    // stored count per group and OS version, kept as crashes arrive and move).
    virtual QueryResult<std::vector<NamedCount>> groupOsVersions(std::int64_t id, int limit) = 0;
    // Per group, its crashes per day from `firstDay` on (a stored count per
    // group and day, kept as crashes arrive and move). At most groupPageSize ids.
    virtual QueryResult<std::vector<GroupDays>> groupDays(std::span<const std::int64_t> ids, std::int64_t firstDay) = 0;
    // The product's crashes per day from `firstDay` on, every group summed; oldest first.
    virtual QueryResult<std::vector<DayCount>> productDays(const std::string& product, std::int64_t firstDay) = 0;
    // Marks the group fixed in `version` and clears a regression; false result
    // when there is no such group.
    virtual QueryResult<bool> markGroupFixed(std::int64_t id, const std::string& version) = 0;
    // A triage action, kept in the group's history with its user and time, in
    // one transaction:
    //   "fixed": as markGroupFixed;
    //   "ignore" / "unignore": in or out of the ignored list (no notices while in);
    //   "merge": the group's crashes and signature filed under `into` (a merged
    //     target is followed to its own target; groups merged into this one
    //     follow it). Refused for another product, the group itself, a group
    //     already merged, or when following leads back to it;
    //   "unmerge": the crashes of its signature (and its later ones) back from
    //     the group it was merged into.
    virtual QueryResult<TriageResult> triageGroup(const TriageRequest& request) = 0;
    // The group's history, oldest first, at most maxGroupHistory entries (the newest).
    virtual QueryResult<std::vector<GroupHistoryEntry>> groupHistory(std::int64_t id) = 0;

    // ---- Refused uploads ----
    // Adds the counts (one transaction), summing with what the day already has.
    virtual WriteResult addRefusals(std::span<const RefusalCount> counts) = 0;
    // The counts of the days from `firstDay` ("YYYY-MM-DD") on, newest day first.
    virtual QueryResult<std::vector<RefusalCount>> refusalsSince(const std::string& firstDay) = 0;

    // ---- Retention ----
    // Bytes of the dumps not yet purged (the sum of their sizes).
    virtual QueryResult<std::int64_t> storedDumpBytes() = 0;
    // The oldest (first received) crashes whose dump is not purged and whose
    // processing has ended (done or failed): a dump still waiting for its job
    // is never a candidate. At most `limit`; only those first received before
    // `receivedBeforeMs` (pass INT64_MAX for any).
    virtual QueryResult<std::vector<StoredCrash>> purgeCandidates(std::int64_t receivedBeforeMs, int limit) = 0;
    virtual WriteResult markPurged(const std::string& sha256) = 0;

    // ---- Group events, for the webhook ----
    // Takes the oldest event due, for `leaseMs`. An event waits while its group
    // still has a crash pending processing (its signature may yet change), for
    // at most 10 minutes from its creation; an event whose group has no crash
    // left (they all moved) is dropped, not sent.
    virtual QueryResult<std::optional<GroupEvent>> claimGroupEvent(std::int64_t nowMs, std::int64_t leaseMs) = 0;
    virtual WriteResult markGroupEventSent(std::int64_t id) = 0;
    // A failed try: due again at `retryAtMs` while tries are left (attempt < maxAttempts), else given up.
    virtual WriteResult failGroupEvent(std::int64_t id, std::int64_t retryAtMs, std::int64_t maxAttempts) = 0;

    // ---- Files asked of the symbol servers ----
    // Shared by every receiver on the index: a file being fetched (until its
    // lease ends) or remembered as missing (until then) is not asked for again.
    // Takes `symbolKey` ("name/identifier") for fetching until `untilMs`; false
    // when a fetch of it is under way or its miss is remembered past `nowMs`.
    virtual QueryResult<bool> claimSymbolFetch(const std::string& symbolKey, std::int64_t nowMs,
                                               std::int64_t untilMs) = 0;
    // Fetching: the lease renewed to `untilMs`; Missed: remembered until
    // `untilMs`; Found: forgotten.
    virtual WriteResult recordSymbolFetch(const std::string& symbolKey, SymbolFetchState state,
                                          std::int64_t untilMs) = 0;
    // The crash's missing files being fetched now (their keys, sorted).
    virtual QueryResult<std::vector<std::string>> symbolFetchesOf(const std::string& sha256, std::int64_t nowMs) = 0;

    // ---- Users, sessions and failed sign-ins (user_accounts.h) ----
    // Adds the user, or replaces its role and password when the name exists.
    virtual WriteResult putUser(const UserAccount& user) = 0;
    // Removes the user and ends its sessions; false result when there is no such user.
    virtual QueryResult<bool> removeUser(const std::string& name) = 0;
    // Every user by name (at most 10,000).
    virtual QueryResult<std::vector<UserAccount>> users() = 0;
    virtual QueryResult<std::optional<UserAccount>> user(const std::string& name) = 0;
    // Stores a new session; sessions that have ended by its creation time are removed.
    virtual WriteResult addSession(const StoredSession& session) = 0;
    // The session's user and current role when it is live at `nowMs` (and its
    // user still exists); its idle expiry moves to nowMs + idleMs (never past
    // its absolute expiry), written at most once a minute.
    virtual QueryResult<std::optional<SessionUser>> liveSession(const std::string& idHash, std::int64_t nowMs,
                                                                std::int64_t idleMs) = 0;
    virtual WriteResult endSession(const std::string& idHash) = 0;
    // Ends every session of the user (a new password), leaving the user as it is.
    virtual WriteResult endSessionsOf(const std::string& userName) = 0;
    // Records one failed sign-in under each subject ("user:<name>",
    // "address:<client>"); failures older than `forgetBeforeMs` are removed.
    virtual WriteResult addSignInFailure(const std::vector<std::string>& subjects, std::int64_t nowMs,
                                         std::int64_t forgetBeforeMs) = 0;
    // The times of the subject's failures since `sinceMs`, newest first, at most `limit`.
    virtual QueryResult<std::vector<std::int64_t>> signInFailures(const std::string& subject, std::int64_t sinceMs,
                                                                  int limit) = 0;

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
    // Queue a GroupEvent when a group is created or regresses (a webhook is set).
    bool queueGroupEvents = false;
};

// True when `database` names a PostgreSQL server (a libpq connection URI).
bool isPostgresUri(const std::string& database);

// Opens the index and creates or migrates its schema; nothing and a reason
// on failure (no database server, a schema made by a newer receiver).
std::unique_ptr<CrashIndex> openCrashIndex(const IndexLocation& location, std::string& error);

} // namespace crashreporter
