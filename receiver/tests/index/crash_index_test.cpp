// The index's behaviour, the same tests on each database: SQLite in a file of
// the test's own, and PostgreSQL in a database of the test's own on the server
// named by CRASHREPORTER_TEST_DATABASE (ctest starts one with
// scripts/test-postgres.sh and sets it).
#include "receiver/index/crash_index.h"
#include "receiver/index/dotted_version.h"
#include "receiver/index/group_search.h"
#include "receiver/index/sqlite_crash_index.h"
#include "receiver/processing/crash_report.h"
#include "receiver/processing/search_terms.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

enum class Backend { Sqlite, Postgres };

void PrintTo(Backend backend, std::ostream* out) {
    *out << (backend == Backend::Sqlite ? "SQLite" : "PostgreSQL");
}

constexpr const char* databaseVariable = "CRASHREPORTER_TEST_DATABASE";

// `uri` with its database name (the path after the host part) replaced.
std::string uriWithDatabase(const std::string& uri, const std::string& database) {
    std::size_t authority = uri.find("://") + 3;
    std::size_t query = uri.find('?', authority);
    std::size_t path = uri.find('/', authority);
    if (path == std::string::npos || path > query) path = query == std::string::npos ? uri.size() : query;
    std::string rest = query == std::string::npos ? "" : uri.substr(query);
    return uri.substr(0, path) + "/" + database + rest;
}

// One libpq connection of the test's own, to look at and change the database
// behind the index's back.
class PostgresSession {
public:
    explicit PostgresSession(const std::string& uri) : connection_(PQconnectdb(uri.c_str())) {}
    ~PostgresSession() { PQfinish(connection_); }
    PostgresSession(const PostgresSession&) = delete;
    PostgresSession& operator=(const PostgresSession&) = delete;

    bool connected() const { return PQstatus(connection_) == CONNECTION_OK; }
    // The first field of the first row ("" when none); fails the test on an error.
    std::string run(const std::string& sql) {
        PGresult* result = PQexec(connection_, sql.c_str());
        ExecStatusType status = PQresultStatus(result);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(connection_);
        std::string value = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
        PQclear(result);
        return value;
    }
    // The first field of every row, one a line.
    std::string lines(const std::string& sql) {
        PGresult* result = PQexec(connection_, sql.c_str());
        EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(connection_);
        std::string text;
        for (int row = 0; row < PQntuples(result); ++row) text += std::string(PQgetvalue(result, row, 0)) + "\n";
        PQclear(result);
        return text;
    }

private:
    PGconn* connection_;
};

// A fresh database for one test: a SQLite file, or a PostgreSQL database
// made for it and dropped after it.
class TestDatabase {
public:
    TestDatabase(Backend backend, const std::string& name) : backend_(backend) {
        if (backend_ == Backend::Sqlite) {
            location_.sqliteFile = testing::scratchFolder("index-" + name) / "index.sqlite3";
            return;
        }
        static std::atomic<int> made{0};
        serverUri_ = std::getenv(databaseVariable);
        // A name of our own making (letters and digits), so it may sit in the SQL text.
        database_ = "index_test_" + std::to_string(::getpid()) + "_" + std::to_string(made++);
        PostgresSession server(serverUri_);
        EXPECT_TRUE(server.connected()) << "cannot reach " << serverUri_;
        server.run("DROP DATABASE IF EXISTS " + database_);
        server.run("CREATE DATABASE " + database_);
        location_.databaseUri = uriWithDatabase(serverUri_, database_);
    }
    ~TestDatabase() {
        if (backend_ == Backend::Postgres) PostgresSession(serverUri_).run("DROP DATABASE " + database_ + " WITH (FORCE)");
    }

    const IndexLocation& location() const { return location_; }
    IndexLocation& location() { return location_; }
    const std::string& name() const { return database_; }
    const std::string& serverUri() const { return serverUri_; }

    std::unique_ptr<CrashIndex> open() {
        std::string error;
        auto index = openCrashIndex(location_, error);
        EXPECT_TRUE(index) << error;
        return index;
    }

    // Runs SQL on the database directly; the first field of the first row.
    std::string run(const std::string& sql) {
        if (backend_ == Backend::Postgres) return PostgresSession(location_.databaseUri).run(sql);
        sqlite3* database = nullptr;
        std::string value;
        EXPECT_EQ(sqlite3_open(location_.sqliteFile.c_str(), &database), SQLITE_OK);
        auto first = [](void* output, int columns, char** values, char**) {
            auto& text = *static_cast<std::string*>(output);
            if (text.empty() && columns > 0 && values[0]) text = values[0];
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(database, sql.c_str(), first, &value, nullptr), SQLITE_OK) << sqlite3_errmsg(database);
        sqlite3_close(database);
        return value;
    }

    // How the database would run a query: EXPLAIN QUERY PLAN's details, or
    // PostgreSQL's EXPLAIN with table scans and sorts priced out, so that it
    // shows what the indexes can do (on a test's few rows, reading the table
    // and sorting it costs less, as it does for a short queue).
    std::string plan(const std::string& sql) {
        if (backend_ == Backend::Postgres)
            return PostgresSession(location_.databaseUri)
                .lines("SET enable_seqscan = off; SET enable_bitmapscan = off; SET enable_sort = off; EXPLAIN " + sql);
        sqlite3* database = nullptr;
        std::string text;
        EXPECT_EQ(sqlite3_open(location_.sqliteFile.c_str(), &database), SQLITE_OK);
        auto details = [](void* output, int columns, char** values, char**) {
            if (columns >= 4 && values[3]) *static_cast<std::string*>(output) += std::string(values[3]) + "\n";
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(database, ("EXPLAIN QUERY PLAN " + sql).c_str(), details, &text, nullptr), SQLITE_OK)
            << sqlite3_errmsg(database);
        sqlite3_close(database);
        return text;
    }

private:
    Backend backend_;
    IndexLocation location_;
    std::string serverUri_;
    std::string database_;
};

StoredCrash crashNamed(const std::string& sha256, std::int64_t receivedMs) {
    StoredCrash crash;
    crash.sha256 = sha256;
    crash.product = "Reverb";
    crash.platform = "Windows";
    crash.version = "1.0";
    crash.osVersion = "10.0.19045";
    crash.dumpName = sha256 + ".dmp";
    crash.firstReceivedMs = crash.lastReceivedMs = receivedMs;
    return crash;
}

StoredCrash crashNumber(int number) {
    StoredCrash crash;
    crash.sha256 = std::string(63, 'a') + static_cast<char>('0' + number);
    crash.product = "Reverb";
    crash.version = "1." + std::to_string(number);
    crash.moduleName = "reverb.vst3";
    crash.firstReceivedMs = 1000 + number;
    crash.lastReceivedMs = 2000 + number;
    crash.arrivals = number + 1;
    return crash;
}

// The crash with this SHA-256, from a query that must succeed.
std::optional<StoredCrash> findCrash(CrashIndex& index, const std::string& sha256) {
    auto found = index.find(sha256);
    EXPECT_TRUE(found) << found.error;
    return found ? *found : std::nullopt;
}

class CrashIndexTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Postgres && !std::getenv(databaseVariable))
            GTEST_SKIP() << databaseVariable << " is not set, so there is no PostgreSQL server to test against; "
                         << "ctest starts one (scripts/test-postgres.sh start DIR) and sets it";
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        database_ = std::make_unique<TestDatabase>(GetParam(), test->name() + std::string("-") +
                                                                   std::to_string(static_cast<int>(GetParam())));
    }
    bool onPostgres() const { return GetParam() == Backend::Postgres; }
    TestDatabase& database() { return *database_; }
    // The number of versions kept on each group (what "seen only in the
    // newest version" reads) agrees with its version rows.
    void expectVersionCountsAgree() {
        EXPECT_EQ(database().run("SELECT COUNT(*) FROM crash_groups g WHERE version_count <> "
                                 "(SELECT COUNT(*) FROM group_versions v WHERE v.group_id = g.id)"),
                  "0");
    }

private:
    std::unique_ptr<TestDatabase> database_;
};

// Users: added, replaced, listed, removed (which ends their sessions), and
// shared by every index open on the same database.
TEST_P(CrashIndexTest, UsersAreKeptAndSharedAndRemovingOneEndsItsSessions) {
    auto index = database().open();
    auto other = database().open();
    ASSERT_TRUE(index && other);
    ASSERT_TRUE(index->putUser({"mia", UserRole::Triager, "$argon2id$hash-1", 10}));
    ASSERT_TRUE(index->putUser({"ada", UserRole::Viewer, "$argon2id$hash-2", 20}));
    // Adding a name again replaces its role and password, not its creation time.
    ASSERT_TRUE(other->putUser({"ada", UserRole::Admin, "$argon2id$hash-3", 30}));
    auto users = index->users();
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 2u);
    EXPECT_EQ((*users)[0].name, "ada");
    EXPECT_EQ((*users)[0].role, UserRole::Admin);
    EXPECT_EQ((*users)[0].passwordHash, "$argon2id$hash-3");
    EXPECT_EQ((*users)[0].createdMs, 20);
    EXPECT_EQ((*users)[1].name, "mia");
    auto mia = other->user("mia");
    ASSERT_TRUE(mia && *mia);
    EXPECT_EQ((*mia)->role, UserRole::Triager);
    EXPECT_EQ((*mia)->passwordHash, "$argon2id$hash-1");
    auto nobody = index->user("nobody");
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);

    constexpr std::int64_t hour = 3600'000;
    ASSERT_TRUE(index->addSession({"session-mia", "mia", 0, 12 * hour, 168 * hour}));
    auto live = other->liveSession("session-mia", hour, 12 * hour);
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->name, "mia");
    EXPECT_EQ((*live)->role, UserRole::Triager);
    // A role changed meanwhile is the one the session has.
    ASSERT_TRUE(index->putUser({"mia", UserRole::Viewer, "$argon2id$hash-1", 10}));
    EXPECT_EQ((*other->liveSession("session-mia", hour, 12 * hour))->role, UserRole::Viewer);

    auto removed = other->removeUser("mia");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(*index->removeUser("mia"));
    EXPECT_FALSE(*index->liveSession("session-mia", hour, 12 * hour));
    EXPECT_EQ(database().run("SELECT COUNT(*) FROM sessions"), "0");
}

// Sessions end when idle for the idle time (which each use moves on, never past
// the absolute end), at the absolute end, or when ended; ended ones are removed.
TEST_P(CrashIndexTest, SessionsEndIdleAtTheirEndOrWhenEnded) {
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->putUser({"ada", UserRole::Admin, "hash", 0}));
    constexpr std::int64_t hour = 3600'000;
    constexpr std::int64_t idle = 12 * hour;
    constexpr std::int64_t week = 168 * hour;
    ASSERT_TRUE(index->addSession({"used", "ada", 0, idle, week}));
    ASSERT_TRUE(index->addSession({"idle", "ada", 0, idle, week}));
    ASSERT_TRUE(index->addSession({"ended", "ada", 0, idle, week}));
    // "used" is used every 11 hours: it lives past 12 hours, until the week ends.
    for (std::int64_t at = 11 * hour; at < week; at += 11 * hour)
        ASSERT_TRUE(*index->liveSession("used", at, idle)) << at;
    EXPECT_FALSE(*index->liveSession("used", week, idle));
    EXPECT_TRUE(*index->liveSession("idle", idle - 1, idle));      // moved on to 2 * idle - 1
    EXPECT_FALSE(*index->liveSession("idle", 2 * idle, idle));
    ASSERT_TRUE(index->endSession("ended"));
    EXPECT_FALSE(*index->liveSession("ended", 1, idle));
    // A new session clears the ended ones.
    ASSERT_TRUE(index->addSession({"new", "ada", week, week + idle, 2 * week}));
    EXPECT_EQ(database().run("SELECT COUNT(*) FROM sessions"), "1");
    // A session of a user that does not exist is not live.
    ASSERT_TRUE(index->addSession({"ghost", "nobody", week, week + idle, 2 * week}));
    EXPECT_FALSE(*index->liveSession("ghost", week + 1, idle));
    // A new password ends every session of its user, and no one else's; the user stays.
    ASSERT_TRUE(index->putUser({"bob", UserRole::Viewer, "hash", 0}));
    ASSERT_TRUE(index->addSession({"bob-1", "bob", week, week + idle, 2 * week}));
    ASSERT_TRUE(index->addSession({"bob-2", "bob", week, week + idle, 2 * week}));
    ASSERT_TRUE(index->endSessionsOf("ada"));
    EXPECT_FALSE(*index->liveSession("new", week + 1, idle));
    EXPECT_TRUE(*index->liveSession("bob-1", week + 1, idle));
    EXPECT_TRUE(*index->liveSession("bob-2", week + 1, idle));
    EXPECT_TRUE(*index->user("ada"));
}

// Failed sign-ins are counted by subject, newest first, and forgotten once old.
TEST_P(CrashIndexTest, SignInFailuresAreCountedBySubjectAndForgotten) {
    auto index = database().open();
    auto other = database().open();
    ASSERT_TRUE(index && other);
    for (std::int64_t at = 1; at <= 6; ++at)
        ASSERT_TRUE((at % 2 ? index : other)->addSignInFailure({"user:ada", "address:10.0.0." + std::to_string(at % 2)},
                                                               at * 1000, 0));
    auto ada = index->signInFailures("user:ada", 0, 5);
    ASSERT_TRUE(ada);
    EXPECT_EQ(*ada, (std::vector<std::int64_t>{6000, 5000, 4000, 3000, 2000}));
    EXPECT_EQ(*other->signInFailures("address:10.0.0.1", 2000, 10), (std::vector<std::int64_t>{5000, 3000}));
    EXPECT_TRUE(other->signInFailures("user:mia", 0, 5)->empty());
    // A later failure forgets those before its window.
    ASSERT_TRUE(index->addSignInFailure({"user:mia"}, 10'000, 4500));
    EXPECT_EQ(*index->signInFailures("user:ada", 0, 10), (std::vector<std::int64_t>{6000, 5000}));
    EXPECT_EQ(database().run("SELECT COUNT(*) FROM sign_in_failures"), "5");
}

// An index made before versions were kept: its rows survive and become jobs.
TEST_P(CrashIndexTest, MigratesAnIndexWithoutVersionsAndRefusesANewerOne) {
    database().run(R"sql(
        CREATE TABLE crashes (sha256 TEXT NOT NULL UNIQUE, product TEXT NOT NULL, platform TEXT NOT NULL,
          version TEXT NOT NULL, os_version TEXT NOT NULL, dump_name TEXT NOT NULL, dump_size BIGINT NOT NULL,
          has_exception BIGINT NOT NULL, exception_code BIGINT NOT NULL, exception_address BIGINT NOT NULL,
          module_name TEXT NOT NULL, module_version TEXT NOT NULL, first_received_ms BIGINT NOT NULL,
          last_received_ms BIGINT NOT NULL, arrivals BIGINT NOT NULL);
        INSERT INTO crashes VALUES ('aa', 'Reverb', 'Windows', '1.0', '10', 'a.dmp', 5, 0, 0, 0, '', '', 1, 2, 3);
    )sql");
    {
        auto index = database().open();
        ASSERT_TRUE(index);
        auto crash = findCrash(*index, "aa");
        ASSERT_TRUE(crash);
        EXPECT_EQ(crash->arrivals, 3);
        EXPECT_EQ(index->processingStatus("aa")->state, "pending");
    }
    // Opening again runs nothing twice.
    ASSERT_TRUE(database().open());
    EXPECT_EQ(database().run("SELECT COUNT(*) || ' ' || MAX(version) FROM schema_version"), "11 11");
    database().run("INSERT INTO schema_version VALUES (99)");
    std::string error;
    EXPECT_FALSE(openCrashIndex(database().location(), error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Two receivers starting at once on an empty database: one migrates, the other
// waits and finds the schema current.
TEST_P(CrashIndexTest, ConcurrentStartsMigrateOnce) {
    std::vector<std::unique_ptr<CrashIndex>> indexes(4);
    std::vector<std::string> errors(indexes.size());
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < indexes.size(); ++i)
        starts.emplace_back([&, i] { indexes[i] = openCrashIndex(database().location(), errors[i]); });
    for (auto& start : starts) start.join();
    for (std::size_t i = 0; i < indexes.size(); ++i) EXPECT_TRUE(indexes[i]) << errors[i];
    EXPECT_EQ(database().run("SELECT COUNT(*) || ' ' || COUNT(DISTINCT version) FROM schema_version"), "11 11");
}

// The claim's choice of the next job (its text as in the index) reads the
// waiting jobs' index in order, with no sort over every crash, and a crash's
// symbol list is found by its SHA-256 without a scan.
TEST_P(CrashIndexTest, TheQueueAndTheSymbolListAreReadThroughIndexes) {
    ASSERT_TRUE(database().open());
    // Fresh jobs first, then those tried before, each in order.
    const std::string plus = onPostgres() ? "" : "+";
    const std::string locking = onPostgres() ? " FOR UPDATE SKIP LOCKED" : "";
    for (const std::string& choice :
         {"SELECT sha256 FROM crashes WHERE processing_state IN ('pending', 'running') AND processing_attempts = 0 AND " +
              plus + "processing_state = 'pending' AND " + plus + "purged = 0 "
              "ORDER BY processing_state, last_received_ms LIMIT 1" + locking,
          "SELECT sha256 FROM crashes WHERE processing_state IN ('pending', 'running') AND (" + plus +
              "processing_state = 'pending' AND " + plus + "processing_lease_ms <= 5 OR " + plus +
              "processing_lease_ms < 5) AND " + plus + "purged = 0 "
              "ORDER BY processing_state, last_received_ms LIMIT 1" + locking}) {
        std::string nextJob = database().plan(choice);
        EXPECT_NE(nextJob.find("crashes_waiting"), std::string::npos) << nextJob;
        EXPECT_EQ(nextJob.find(onPostgres() ? "Sort" : "TEMP B-TREE"), std::string::npos) << nextJob;
    }
    std::string symbols = database().plan("DELETE FROM missing_symbols WHERE sha256 = 'aa'");
    EXPECT_NE(symbols.find("missing_symbols_by_crash"), std::string::npos) << symbols;
}

TEST_P(CrashIndexTest, CountsArrivalsAndReadsBackWhatItStored) {
    auto index = database().open();
    ASSERT_TRUE(index);
    StoredCrash crash = crashNamed("c0ffee", 1000);
    crash.dumpSize = 0xFFFF'FFFF'FFFF'FFFFull;
    crash.hasException = true;
    crash.exceptionCode = 0xC000'0005u;
    crash.exceptionAddress = 0xFFFF'F800'0000'1234ull; // past INT64_MAX: kept bit for bit
    crash.moduleName = "plugin.dll";
    crash.moduleVersion = "1.2.3.4";
    crash.osVersion = "10.0 \xC3\xA9"; // UTF-8 text
    EXPECT_EQ(index->recordArrival(crash).arrivals, 1);
    StoredCrash later = crash;
    later.lastReceivedMs = 5000;
    EXPECT_EQ(index->recordArrival(later).arrivals, 2);
    StoredCrash earlier = crash; // a slow upload that ends after a newer one
    earlier.lastReceivedMs = 3000;
    EXPECT_EQ(index->recordArrival(earlier).arrivals, 3);

    auto found = findCrash(*index, "c0ffee");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->dumpSize, crash.dumpSize);
    EXPECT_TRUE(found->hasException);
    EXPECT_EQ(found->exceptionCode, crash.exceptionCode);
    EXPECT_EQ(found->exceptionAddress, crash.exceptionAddress);
    EXPECT_EQ(found->moduleName, "plugin.dll");
    EXPECT_EQ(found->moduleVersion, "1.2.3.4");
    EXPECT_EQ(found->osVersion, crash.osVersion);
    EXPECT_EQ(found->firstReceivedMs, 1000);
    EXPECT_EQ(found->lastReceivedMs, 5000);
    EXPECT_EQ(found->arrivals, 3);
    EXPECT_FALSE(findCrash(*index, "unknown"));

    StoredCrash other = crashNamed("beef", 2000);
    other.moduleName = "plugin.dll";
    ASSERT_TRUE(index->recordArrival(other));
    StoredCrash newer = crashNamed("f00d", 4000);
    newer.version = "1.1";
    ASSERT_TRUE(index->recordArrival(newer));

    auto summaryQuery = index->moduleSummaries(10);
    ASSERT_TRUE(summaryQuery) << summaryQuery.error;
    const auto& summaries = *summaryQuery;
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].version, "1.0"); // its newest crash (5000) is newer than 1.1's (4000)
    EXPECT_EQ(summaries[0].moduleName, "plugin.dll");
    EXPECT_EQ(summaries[0].crashes, 2);
    EXPECT_EQ(summaries[0].arrivals, 4);
    EXPECT_EQ(summaries[0].lastReceivedMs, 5000);
    EXPECT_EQ(summaries[0].newestSha256, "c0ffee");
    EXPECT_EQ(summaries[1].version, "1.1");

    auto newestQuery = index->newestCrashes(2);
    ASSERT_TRUE(newestQuery) << newestQuery.error;
    const auto& newest = *newestQuery;
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_EQ(newest[0].sha256, "c0ffee");
    EXPECT_EQ(newest[1].sha256, "f00d");
}

// PostgreSQL text is UTF-8 without NUL: other bytes from an upload are kept
// as U+FFFD there rather than refused; SQLite keeps them as they came.
TEST_P(CrashIndexTest, KeepsTextThatIsNotUtf8) {
    auto index = database().open();
    ASSERT_TRUE(index);
    StoredCrash crash = crashNamed("bad-text", 1000);
    crash.version = std::string("1.0\xFF\xC3", 5) + "x";
    crash.dumpName = std::string("a\0b.dmp", 7); // PostgreSQL's text cannot hold NUL
    ASSERT_TRUE(index->recordArrival(crash));
    auto found = findCrash(*index, "bad-text");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, onPostgres() ? "1.0\xEF\xBF\xBD\xEF\xBF\xBDx" : crash.version);
    EXPECT_EQ(found->dumpName, onPostgres() ? "a\xEF\xBF\xBD" "b.dmp" : crash.dumpName);
}

// A failing query is an error, never an empty answer that reads as "no crashes".
TEST_P(CrashIndexTest, EveryQueryReportsFailureInsteadOfAnEmptyAnswer) {
    auto index = database().open();
    ASSERT_TRUE(index);
    std::string error;
    ASSERT_TRUE(index->addCrashes({crashNumber(1), crashNumber(2)}, error)) << error;
    ASSERT_TRUE(index->moduleSummaries(10));
    EXPECT_EQ(index->moduleSummaries(10)->size(), 2u);
    EXPECT_EQ(index->moduleSummaries(1)->size(), 1u);
    EXPECT_EQ(index->newestCrashes(10)->size(), 2u);
    EXPECT_TRUE(index->find(crashNumber(1).sha256)->has_value());
    EXPECT_FALSE(index->find(std::string(64, 'f'))->has_value());

    database().run("ALTER TABLE crashes RENAME TO elsewhere");
    struct Case {
        const char* label;
        std::string error;
        IndexError kind;
    };
    auto summaries = index->moduleSummaries(10);
    auto newest = index->newestCrashes(10);
    auto found = index->find(crashNumber(1).sha256);
    const std::vector<Case> cases = {
        {"moduleSummaries", summaries.error, summaries.kind},
        {"newestCrashes", newest.error, newest.kind},
        {"find", found.error, found.kind},
    };
    for (const Case& c : cases) {
        // SQLite: no such table: crashes; PostgreSQL: relation "crashes" does not exist.
        EXPECT_NE(c.error.find("crashes"), std::string::npos) << c.label << ": " << c.error;
        EXPECT_EQ(c.kind, IndexError::Failed) << c.label;
    }
    ArrivalResult arrival = index->recordArrival(crashNumber(3));
    EXPECT_FALSE(arrival);
    EXPECT_EQ(arrival.error, IndexError::Failed);
}

TEST_P(CrashIndexTest, AddedRowsKeepTheirCountsAndTimesAndSkipKnownKeys) {
    auto index = database().open();
    ASSERT_TRUE(index);
    std::string error;
    ASSERT_TRUE(index->addCrashes({crashNumber(4)}, error)) << error;
    StoredCrash again = crashNumber(4);
    again.arrivals = 99;
    ASSERT_TRUE(index->addCrashes({again, crashNumber(5)}, error)) << error;
    auto row = findCrash(*index, crashNumber(4).sha256);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->arrivals, 5);
    EXPECT_EQ(row->firstReceivedMs, 1004);
    EXPECT_EQ(row->lastReceivedMs, 2004);
    EXPECT_EQ(index->recordArrival(crashNumber(5)).arrivals, 7);
}

TEST_P(CrashIndexTest, ClaimsOldestFirstAndEachJobOnce) {
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->recordArrival(crashNamed("new", 200)));
    ASSERT_TRUE(index->recordArrival(crashNamed("old", 100)));
    auto first = index->claimProcessingJob(1000, 60'000, 3);
    auto second = index->claimProcessingJob(1000, 60'000, 3);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sha256, "old");
    EXPECT_EQ(second->sha256, "new");
    EXPECT_EQ(first->attempt, 1);
    auto none = index->claimProcessingJob(1000, 60'000, 3);
    EXPECT_FALSE(none);

    ASSERT_TRUE(index->finishProcessingJob("old", R"({"frames":[]})", {"plugin.pdb/ABC1"}, "plugin.dll"));
    auto status = index->processingStatus("old");
    EXPECT_EQ(status->state, "done");
    EXPECT_EQ(status->processed, R"({"frames":[]})");
    EXPECT_EQ(index->processingStatus("new")->state, "running");
    // The processed crash is filed under its own frame's module, the other
    // under the module holding the address (none here).
    auto summaries = index->moduleSummaries(10);
    ASSERT_TRUE(summaries) << summaries.error;
    ASSERT_EQ(summaries->size(), 2u);
    EXPECT_EQ((*summaries)[0].moduleName, "");
    EXPECT_EQ((*summaries)[0].newestSha256, "new");
    EXPECT_EQ((*summaries)[1].moduleName, "plugin.dll");
    EXPECT_EQ((*summaries)[1].newestSha256, "old");
}

// A processor that dies holds its job only until the lease ends; a job that
// keeps failing ends as failed with its reason after the last try.
TEST_P(CrashIndexTest, LeasesEndAndTriesAreBounded) {
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->recordArrival(crashNamed("dump", 100)));
    ASSERT_TRUE(index->claimProcessingJob(1000, 500, 3));
    EXPECT_FALSE(index->claimProcessingJob(1400, 500, 3)); // still leased
    auto again = index->claimProcessingJob(1600, 500, 3);  // the lease ended
    ASSERT_TRUE(again);
    EXPECT_EQ(again->attempt, 2);

    ASSERT_TRUE(index->failProcessingJob("dump", "walker: killed by signal 11", 3));
    EXPECT_EQ(index->processingStatus("dump")->state, "pending");
    ASSERT_TRUE(index->claimProcessingJob(2000, 500, 3));
    ASSERT_TRUE(index->failProcessingJob("dump", "walker: wall-time limit", 3));
    auto status = index->processingStatus("dump");
    EXPECT_EQ(status->state, "failed");
    EXPECT_EQ(status->reason, "walker: wall-time limit");
    EXPECT_EQ(status->attempts, 3);
    EXPECT_FALSE(index->claimProcessingJob(3000, 500, 3));

    // A lease that ends after the last try fails the job instead.
    ASSERT_TRUE(index->recordArrival(crashNamed("stuck", 100)));
    for (std::int64_t now : {4000, 5000, 6000}) ASSERT_TRUE(index->claimProcessingJob(now, 500, 3));
    EXPECT_FALSE(index->claimProcessingJob(7000, 500, 3));
    EXPECT_EQ(index->processingStatus("stuck")->state, "failed");
}

// A failed try waits out its delay, then goes behind every job not yet tried,
// however much older it is.
TEST_P(CrashIndexTest, RetriesWaitTheirDelayBehindFreshJobs) {
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->recordArrival(crashNamed("hostile", 100)));
    ASSERT_TRUE(index->claimProcessingJob(1000, 60'000, 3));
    ASSERT_TRUE(index->failProcessingJob("hostile", "processor: killed by signal 11", 3, 5000));
    ASSERT_TRUE(index->recordArrival(crashNamed("honest", 200)));
    ASSERT_TRUE(index->recordArrival(crashNamed("later", 300)));

    struct Step {
        std::int64_t nowMs;
        const char* claimed; // nullptr: none
    };
    // Before its delay the retry is not taken even with nothing else to do;
    // after it, only once the fresh jobs are taken.
    const std::vector<Step> steps = {{2000, "honest"}, {4999, "later"}, {4999, nullptr}, {5000, "hostile"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.nowMs);
        auto job = index->claimProcessingJob(step.nowMs, 60'000, 3);
        if (!step.claimed) {
            EXPECT_FALSE(job);
            continue;
        }
        ASSERT_TRUE(job);
        EXPECT_EQ(job->sha256, step.claimed);
    }
    EXPECT_EQ(index->processingStatus("hostile")->attempts, 2);
    EXPECT_EQ(index->processingStatus("hostile")->state, "running");
}

// A symbol file that broke processing is marked with its reason until its
// new upload clears the mark; marking again replaces the reason.
TEST_P(CrashIndexTest, UnusableSymbolFilesAreMarkedUntilCleared) {
    auto index = database().open();
    ASSERT_TRUE(index);
    auto none = index->unusableSymbolFiles(10);
    ASSERT_TRUE(none) << none.error;
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(index->markSymbolFileUnusable("plugin.pdb/AA1", "killed by signal 11", 1000));
    ASSERT_TRUE(index->markSymbolFileUnusable("other.pdb/BB2", "CPU time limit", 2000));
    ASSERT_TRUE(index->markSymbolFileUnusable("plugin.pdb/AA1", "symbol reading past its 5000 ms of CPU time", 3000));

    auto marked = index->unusableSymbolFiles(10);
    ASSERT_TRUE(marked) << marked.error;
    ASSERT_EQ(marked->size(), 2u);
    EXPECT_EQ((*marked)[0].symbolKey, "plugin.pdb/AA1"); // newest first
    EXPECT_EQ((*marked)[0].reason, "symbol reading past its 5000 ms of CPU time");
    EXPECT_EQ((*marked)[0].markedMs, 3000);
    EXPECT_EQ((*marked)[1].symbolKey, "other.pdb/BB2");
    EXPECT_EQ(index->unusableSymbolFiles(1)->size(), 1u);
    EXPECT_EQ(index->unusableSymbolReason("other.pdb/BB2")->value_or(""), "CPU time limit");

    ASSERT_TRUE(index->clearUnusableSymbolFile("plugin.pdb/AA1"));
    EXPECT_FALSE(index->unusableSymbolReason("plugin.pdb/AA1")->has_value());
    ASSERT_TRUE(index->clearUnusableSymbolFile("never.pdb/1"));
    marked = index->unusableSymbolFiles(10);
    ASSERT_EQ(marked->size(), 1u);
    EXPECT_EQ((*marked)[0].symbolKey, "other.pdb/BB2");
}

TEST_P(CrashIndexTest, SymbolsArrivingRequeueTheCrashesThatLackedThem) {
    auto index = database().open();
    ASSERT_TRUE(index);
    for (const char* sha : {"a", "b", "c"}) ASSERT_TRUE(index->recordArrival(crashNamed(sha, 100)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(index->claimProcessingJob(1000, 60'000, 3));
    ASSERT_TRUE(index->finishProcessingJob("a", "{}", {"plugin.pdb/AA1", "plugin.dll/BB"}));
    ASSERT_TRUE(index->finishProcessingJob("b", "{}", {"plugin.dll/BB"}));
    ASSERT_TRUE(index->finishProcessingJob("c", "{}", {}));

    EXPECT_EQ(index->requeueCrashesMissing("plugin.dll/BB"), 2);
    EXPECT_EQ(index->processingStatus("a")->state, "pending");
    EXPECT_EQ(index->processingStatus("c")->state, "done");
    EXPECT_EQ(index->requeueCrashesMissing("other.pdb/1"), 0);

    // Processing again replaces what it lacked.
    ASSERT_TRUE(index->claimProcessingJob(2000, 60'000, 3));
    ASSERT_TRUE(index->finishProcessingJob("a", "{}", {}));
    EXPECT_EQ(index->requeueCrashesMissing("plugin.pdb/AA1"), 0);
}

// Files asked of the symbol servers: one fetch per file across receivers,
// misses remembered until their time, and a crash says which of its files are
// being fetched.
TEST_P(CrashIndexTest, SymbolFetchesAreClaimedOnceAndMissesRemembered) {
    auto first = database().open();
    auto second = database().open();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->recordArrival(crashNamed("a", 100)));
    ASSERT_TRUE(first->claimProcessingJob(1000, 60'000, 3));
    ASSERT_TRUE(first->finishProcessingJob("a", "{}", {"msvcrt.dll/63F14E2B337000", "ntdll.dll/63F14E2B361000"}));

    const std::string msvcrt = "msvcrt.dll/63F14E2B337000";
    EXPECT_TRUE(*first->claimSymbolFetch(msvcrt, 1000, 61'000));
    EXPECT_FALSE(*second->claimSymbolFetch(msvcrt, 2000, 62'000)); // under way elsewhere
    EXPECT_EQ(*second->symbolFetchesOf("a", 2000), std::vector<std::string>{msvcrt});
    EXPECT_TRUE(second->symbolFetchesOf("a", 61'000)->empty()); // its lease ended
    ASSERT_TRUE(first->recordSymbolFetch(msvcrt, SymbolFetchState::Fetching, 90'000));
    EXPECT_FALSE(*second->claimSymbolFetch(msvcrt, 70'000, 130'000)); // renewed
    EXPECT_TRUE(*second->claimSymbolFetch(msvcrt, 90'000, 150'000));  // the first receiver died

    // No server had it: not asked for again until the miss is forgotten.
    ASSERT_TRUE(second->recordSymbolFetch(msvcrt, SymbolFetchState::Missed, 200'000));
    EXPECT_TRUE(first->symbolFetchesOf("a", 100'000)->empty());
    EXPECT_FALSE(*first->claimSymbolFetch(msvcrt, 199'999, 250'000));
    EXPECT_TRUE(*first->claimSymbolFetch(msvcrt, 200'000, 260'000));
    ASSERT_TRUE(first->recordSymbolFetch(msvcrt, SymbolFetchState::Found, 0));
    EXPECT_TRUE(*second->claimSymbolFetch(msvcrt, 200'001, 260'000)); // found files are not remembered
    EXPECT_TRUE(*second->claimSymbolFetch("ntdll.dll/63F14E2B361000", 200'001, 260'000));
    EXPECT_EQ(*first->symbolFetchesOf("a", 200'002),
              (std::vector<std::string>{msvcrt, "ntdll.dll/63F14E2B361000"}));
    EXPECT_TRUE(first->symbolFetchesOf("b", 200'002)->empty());
}

// Two receivers (two index objects, each with its own connections) on one
// database: 8 threads upload 50 dumps 4 times each, then two processors
// empty the queue. Every count is exact and every job is taken once.
TEST_P(CrashIndexTest, TwoIndexesShareArrivalsAndJobsExactly) {
    auto first = database().open();
    auto second = database().open();
    ASSERT_TRUE(first && second);
    CrashIndex* receivers[] = {first.get(), second.get()};
    constexpr int threads = 8, uploadsPerThread = 25, dumps = 50;
    auto dumpName = [](int dump) { return "dump" + std::to_string(dump); };

    std::mutex answersMutex;
    std::map<std::string, std::vector<std::int64_t>> answers; // dump -> the counts its uploads heard
    std::atomic<int> refused{0};
    std::vector<std::thread> uploaders;
    for (int thread = 0; thread < threads; ++thread) {
        uploaders.emplace_back([&, thread] {
            for (int upload = 0; upload < uploadsPerThread; ++upload) {
                std::string sha256 = dumpName((thread * uploadsPerThread + upload) % dumps);
                ArrivalResult arrival = receivers[thread % 2]->recordArrival(crashNamed(sha256, 100 + upload));
                if (!arrival) {
                    ++refused;
                    continue;
                }
                std::lock_guard lock(answersMutex);
                answers[sha256].push_back(arrival.arrivals);
            }
        });
    }
    for (auto& uploader : uploaders) uploader.join();
    EXPECT_EQ(refused, 0);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(dumps));
    for (auto& [sha256, counts] : answers) {
        // The four uploads of a dump heard 1, 2, 3 and 4: no count was lost or given twice.
        std::sort(counts.begin(), counts.end());
        EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 4})) << sha256;
        EXPECT_EQ(findCrash(*first, sha256)->arrivals, 4);
    }

    // 50 more dumps make 100 jobs.
    for (int dump = dumps; dump < 2 * dumps; ++dump) ASSERT_TRUE(first->recordArrival(crashNamed(dumpName(dump), 50)));
    std::vector<std::string> claimed[2];
    std::vector<std::thread> processors;
    for (int processor = 0; processor < 2; ++processor) {
        processors.emplace_back([&, processor] {
            while (auto job = receivers[processor]->claimProcessingJob(1000, 60'000, 3))
                claimed[processor].push_back(job->sha256);
        });
    }
    for (auto& processor : processors) processor.join();
    // A claimer that found every row locked stops early; the other takes the rest.
    EXPECT_FALSE(first->claimProcessingJob(1000, 60'000, 3));
    std::multiset<std::string> all(claimed[0].begin(), claimed[0].end());
    all.insert(claimed[1].begin(), claimed[1].end());
    EXPECT_EQ(all.size(), 2u * dumps);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 2u * dumps) << "a job was claimed twice";
}

// Arrivals in batches (the group commit): all of a batch or none, a dump twice
// in one batch counted twice, and two receivers' batches of the same dumps in
// opposite orders neither deadlock nor lose a count.
TEST_P(CrashIndexTest, BatchesOfArrivalsCountExactlyAndAllOrNothing) {
    auto first = database().open();
    auto second = database().open();
    ASSERT_TRUE(first && second);
    std::vector<StoredCrash> batch = {crashNamed("a", 100), crashNamed("b", 100), crashNamed("a", 200)};
    ASSERT_TRUE(first->recordArrivals(batch));
    EXPECT_EQ(findCrash(*first, "a")->arrivals, 2);
    EXPECT_EQ(findCrash(*first, "a")->lastReceivedMs, 200);
    EXPECT_EQ(findCrash(*first, "b")->arrivals, 1);

    std::vector<StoredCrash> forward, backward;
    for (int dump = 0; dump < 10; ++dump) forward.push_back(crashNamed("dump" + std::to_string(dump), 300));
    backward.assign(forward.rbegin(), forward.rend());
    CrashIndex* receivers[] = {first.get(), second.get()};
    constexpr int threads = 4, batchesPerThread = 20;
    std::atomic<int> refused{0};
    std::vector<std::thread> committers;
    for (int thread = 0; thread < threads; ++thread) {
        committers.emplace_back([&, thread] {
            for (int round = 0; round < batchesPerThread; ++round)
                if (!receivers[thread % 2]->recordArrivals(thread / 2 ? backward : forward)) ++refused;
        });
    }
    for (auto& committer : committers) committer.join();
    EXPECT_EQ(refused, 0);
    for (const StoredCrash& crash : forward)
        EXPECT_EQ(findCrash(*second, crash.sha256)->arrivals, threads * batchesPerThread) << crash.sha256;

    database().run("ALTER TABLE crashes RENAME TO elsewhere");
    WriteResult failed = first->recordArrivals(batch);
    EXPECT_EQ(failed.error, IndexError::Failed);
    database().run("ALTER TABLE elsewhere RENAME TO crashes");
    EXPECT_EQ(findCrash(*first, "a")->arrivals, 2); // nothing of the failed batch
}

// The step a batch waits for before it commits (the receiver's fsync of the
// dumps' folder): asked with the rows written but not yet visible to anyone
// else, and a refusal from it leaves nothing of the batch.
TEST_P(CrashIndexTest, BatchCommitsOnlyAfterTheStepBeforeIt) {
    auto writer = database().open();
    auto reader = database().open();
    ASSERT_TRUE(writer && reader);
    std::vector<StoredCrash> batch = {crashNamed("kept", 100), crashNamed("other", 100)};
    int asked = 0;
    bool visibleWhileAsked = true;
    ASSERT_TRUE(writer->recordArrivals(batch, [&] {
        ++asked;
        visibleWhileAsked = findCrash(*reader, "kept").has_value();
        return true;
    }));
    EXPECT_GE(asked, 1);
    EXPECT_FALSE(visibleWhileAsked) << "the rows committed before the step they wait for";
    EXPECT_EQ(findCrash(*reader, "kept")->arrivals, 1);

    std::vector<StoredCrash> refused = {crashNamed("kept", 200), crashNamed("dropped", 200)};
    WriteResult failed = writer->recordArrivals(refused, [] { return false; });
    EXPECT_EQ(failed.error, IndexError::Failed);
    EXPECT_EQ(findCrash(*reader, "kept")->arrivals, 1);
    EXPECT_FALSE(findCrash(*reader, "dropped"));
    // The index goes on after a refused batch.
    ASSERT_TRUE(writer->recordArrivals(refused));
    EXPECT_EQ(findCrash(*reader, "kept")->arrivals, 2);
}

// A database that cannot be reached gives "unavailable", never a count, and
// the index comes back by itself when the database does.
TEST_P(CrashIndexTest, UnreachableDatabaseIsUnavailableUntilItReturns) {
    if (!onPostgres()) GTEST_SKIP() << "a SQLite file is never out of reach";
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_EQ(index->recordArrival(crashNamed("a", 100)).arrivals, 1);

    // End the index's sessions and refuse new ones, as a server restarting does.
    PostgresSession server(database().serverUri());
    server.run("ALTER DATABASE " + database().name() + " ALLOW_CONNECTIONS false");
    server.run("SELECT COUNT(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE datname = '" +
               database().name() + "'");
    ArrivalResult refused = index->recordArrival(crashNamed("a", 200));
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error, IndexError::Unavailable);
    EXPECT_FALSE(index->claimProcessingJob(1000, 60'000, 3));

    server.run("ALTER DATABASE " + database().name() + " ALLOW_CONNECTIONS true");
    EXPECT_EQ(index->recordArrival(crashNamed("a", 300)).arrivals, 2);
    EXPECT_EQ(findCrash(*index, "a")->lastReceivedMs, 300);

    // A server that is not there at start: no index, and the reason.
    IndexLocation nowhere = database().location();
    nowhere.databaseUri = "postgresql:///postgres?host=/nonexistent-folder&connect_timeout=2";
    std::string error;
    EXPECT_FALSE(openCrashIndex(nowhere, error));
    EXPECT_NE(error.find("nonexistent-folder"), std::string::npos) << error;
}

// A database that holds a statement (here a lock another session keeps) makes
// it end at the statement timeout as "unavailable" instead of hanging the upload.
TEST_P(CrashIndexTest, StalledStatementEndsAsUnavailable) {
    if (!onPostgres()) GTEST_SKIP() << "SQLite waits for its file lock with a busy timeout instead";
    database().location().statementTimeoutMs = 300;
    auto index = database().open();
    ASSERT_TRUE(index);
    PostgresSession holder(database().location().databaseUri);
    holder.run("BEGIN");
    holder.run("LOCK TABLE crashes IN ACCESS EXCLUSIVE MODE");
    ArrivalResult stalled = index->recordArrival(crashNamed("a", 100));
    EXPECT_EQ(stalled.error, IndexError::Unavailable);
    holder.run("ROLLBACK");
    EXPECT_EQ(index->recordArrival(crashNamed("a", 100)).arrivals, 1);
}

// ---- Groups ----

TEST(DottedVersion, ComparesAsNumbersPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int order; // of a against b
    };
    const Case cases[] = {
        {"1.10", "1.9", 1},           // numbers, not text
        {"1.2", "1.2.0", 0},          // a missing part is 0
        {"1.2.0.0", "1.2", 0},
        {"01.2", "1.02", 0},          // leading zeros
        {"2", "10", -1},
        {"1.99999999999999999999999", "1.9", 1}, // longer than any integer
        {"1.2.beta", "1.2", 1},       // a part that is not a number comes after every number
        {"1.2a", "1.3", 1},
        {"1.2.beta", "1.2.alpha", 1}, // then as text
        {"1.2.beta", "1.2.999", 1},
        {"", "0", 0},
        {"1.", "1.0", 0},
        {"", "0.1", -1},
        {"1.0.1", "1.0.0.9", 1},
    };
    for (const Case& c : cases) {
        auto sign = [](int value) { return (value > 0) - (value < 0); };
        EXPECT_EQ(sign(compareDottedVersions(c.a, c.b)), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(compareDottedVersions(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
    }
}

StoredCrash groupCrash(const std::string& sha256, const std::string& version, const std::string& signature,
                       std::int64_t receivedMs) {
    StoredCrash crash = crashNamed(sha256, receivedMs);
    crash.version = version;
    crash.signature = signature;
    crash.moduleName = "reverb.dll";
    return crash;
}

std::vector<std::string> signaturesOf(const GroupPage& page) {
    std::vector<std::string> signatures;
    for (const CrashGroup& group : page.groups) signatures.push_back(group.signature);
    return signatures;
}

std::string versionsText(const CrashGroup& group) {
    std::string text;
    for (const VersionCount& version : group.versions)
        text += (text.empty() ? "" : " ") + version.version + ":" + std::to_string(version.crashes) + "/" +
                std::to_string(version.arrivals);
    return text;
}

const CrashGroup* groupWith(const GroupPage& page, const std::string& signature) {
    for (const CrashGroup& group : page.groups)
        if (group.signature == signature) return &group;
    return nullptr;
}

GroupPage allGroups(CrashIndex& index, std::int64_t nowMs = 0) {
    GroupQuery query;
    query.nowMs = nowMs;
    auto page = index.groups(query);
    EXPECT_TRUE(page) << page.error;
    return page ? *page : GroupPage{};
}

// Every group's counters agree with its crashes, read through the interface.
void expectCountersMatchCrashes(CrashIndex& index) {
    GroupPage page = allGroups(index);
    for (const CrashGroup& group : page.groups) {
        std::int64_t crashes = 0, arrivals = 0;
        std::map<std::string, std::pair<std::int64_t, std::int64_t>> versions;
        for (std::int64_t number = 1;; ++number) {
            GroupCrashQuery query;
            query.page = number;
            auto listed = index.groupCrashes(group.id, query);
            ASSERT_TRUE(listed) << listed.error;
            for (const StoredCrash& crash : listed->crashes) {
                EXPECT_EQ(crash.groupId, group.id);
                EXPECT_EQ(crash.signature, group.signature);
                ++crashes;
                arrivals += crash.arrivals;
                versions[crash.version].first += 1;
                versions[crash.version].second += crash.arrivals;
            }
            if (listed->crashes.size() < static_cast<std::size_t>(groupPageSize)) break;
        }
        EXPECT_EQ(group.crashes, crashes) << group.signature;
        EXPECT_EQ(group.arrivals, arrivals) << group.signature;
        ASSERT_EQ(group.versions.size(), versions.size()) << group.signature;
        for (const VersionCount& version : group.versions) {
            EXPECT_EQ(version.crashes, versions[version.version].first) << group.signature << " " << version.version;
            EXPECT_EQ(version.arrivals, versions[version.version].second) << group.signature << " " << version.version;
        }
    }
}

// Arrivals one by one, in batches and as added rows all count in the group of
// their product and signature, across versions; a crash without a signature
// goes under its module, or its address when no module holds it.
TEST_P(CrashIndexTest, GroupsCountCrashesAndArrivalsAcrossVersions) {
    auto index = database().open();
    ASSERT_TRUE(index);
    enum class Via { One, Batch, Added };
    struct Arrival {
        Via via;
        StoredCrash crash;
    };
    StoredCrash noModule = groupCrash("e1", "1.0", "", 700);
    noModule.moduleName = "";
    noModule.exceptionAddress = 0x7ffe1234;
    StoredCrash otherProduct = groupCrash("p1", "1.0", "reverb.dll!Process", 800);
    otherProduct.product = "Delay";
    StoredCrash added = groupCrash("d1", "1.1", "reverb.dll!Process", 50); // older than all
    added.firstReceivedMs = 40;
    added.arrivals = 3;
    StoredCrash addedToo = groupCrash("d2", "1.0", "reverb.dll!Process", 60);
    addedToo.arrivals = 1;
    const std::vector<Arrival> arrivals = {
        {Via::One, groupCrash("a1", "1.0", "reverb.dll!Process", 100)},
        {Via::One, groupCrash("a1", "1.0", "reverb.dll!Process", 150)}, // the same dump again
        {Via::Batch, groupCrash("a2", "1.10", "reverb.dll!Process", 300)},
        {Via::Batch, groupCrash("a3", "1.9", "reverb.dll!Process", 200)},
        {Via::Batch, groupCrash("a2", "1.10", "reverb.dll!Process", 400)}, // twice in one batch
        {Via::Added, added},
        {Via::Added, addedToo},                                // with d1: one new version, one known
        {Via::Added, groupCrash("a1", "1.0", "reverb.dll!Process", 999)}, // known: skipped
        {Via::One, groupCrash("b1", "1.0", "", 500)},          // no signature: its module
        {Via::One, noModule},                                  // nor a module: its address
        {Via::One, otherProduct},                              // same signature, other product
        {Via::One, groupCrash("a1", "1.0", "ignored!Other", 120)}, // an old arrival: last seen stays
    };
    // Consecutive batch or added arrivals go in one call.
    std::vector<StoredCrash> together;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const Arrival& arrival = arrivals[i];
        if (arrival.via == Via::One) {
            ASSERT_TRUE(index->recordArrival(arrival.crash));
            continue;
        }
        together.push_back(arrival.crash);
        if (i + 1 < arrivals.size() && arrivals[i + 1].via == arrival.via) continue;
        std::string error;
        if (arrival.via == Via::Batch) ASSERT_TRUE(index->recordArrivals(together));
        else ASSERT_TRUE(index->addCrashes(together, error)) << error;
        together.clear();
    }

    struct Expected {
        std::string product;
        std::string signature;
        std::int64_t crashes, arrivals;
        std::string firstVersion;
        std::int64_t firstSeenMs;
        std::string lastVersion;
        std::int64_t lastSeenMs;
        std::string versions; // newest first: version:crashes/arrivals
        std::string newestSha256;
    };
    const Expected expected[] = {
        {"Delay", "reverb.dll!Process", 1, 1, "1.0", 800, "1.0", 800, "1.0:1/1", "p1"},
        {"Reverb", "0x7ffe1234", 1, 1, "1.0", 700, "1.0", 700, "1.0:1/1", "e1"},
        {"Reverb", "reverb.dll", 1, 1, "1.0", 500, "1.0", 500, "1.0:1/1", "b1"},
        {"Reverb", "reverb.dll!Process", 5, 10, "1.1", 40, "1.10", 400, "1.10:1/2 1.9:1/1 1.1:1/3 1.0:2/4", "a2"},
    };
    GroupPage page = allGroups(*index);
    ASSERT_EQ(page.groups.size(), std::size(expected));
    EXPECT_EQ(page.total, 4);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const CrashGroup& group = page.groups[i];
        const Expected& want = expected[i];
        SCOPED_TRACE(want.product + " " + want.signature);
        EXPECT_EQ(group.product, want.product);
        EXPECT_EQ(group.signature, want.signature);
        EXPECT_EQ(group.crashes, want.crashes);
        EXPECT_EQ(group.arrivals, want.arrivals);
        EXPECT_EQ(group.firstVersion, want.firstVersion);
        EXPECT_EQ(group.firstSeenMs, want.firstSeenMs);
        EXPECT_EQ(group.lastVersion, want.lastVersion);
        EXPECT_EQ(group.lastSeenMs, want.lastSeenMs);
        EXPECT_EQ(versionsText(group), want.versions);
        EXPECT_EQ(group.newestSha256, want.newestSha256);
        auto one = index->group(group.id, 0);
        ASSERT_TRUE(one && one->has_value()) << one.error;
        EXPECT_EQ(versionsText(**one), want.versions);
        EXPECT_EQ((*one)->crashes, want.crashes);
    }
    auto crash = findCrash(*index, "b1");
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->signature, "reverb.dll");
    EXPECT_EQ(crash->groupId, groupWith(page, "reverb.dll")->id);
    EXPECT_FALSE(crash->purged);
    EXPECT_FALSE(index->group(987654, 0)->has_value());
    expectCountersMatchCrashes(*index);
    expectVersionCountsAgree();
}

// New, fixed and regressed, and the inbox's filters by product, version and state.
TEST_P(CrashIndexTest, GroupStatesAndFilters) {
    auto index = database().open();
    ASSERT_TRUE(index);
    constexpr std::int64_t day = 24LL * 3600 * 1000;
    const std::int64_t now = 100 * day;
    const std::int64_t old = now - 30 * day;
    struct Seed {
        const char* sha256;
        const char* product;
        const char* version;
        const char* signature;
        std::int64_t receivedMs;
    };
    const Seed seeds[] = {
        {"s1", "Reverb", "1.0", "old-open", old},              // old, seen in 1.0 and 1.1: open
        {"s2", "Reverb", "1.1", "old-open", old + 1},
        {"s3", "Reverb", "1.2.0", "old-newest", old + 2},      // old, only in the newest version: new
        {"s4", "Reverb", "1.0", "recent", now - day},          // first seen this week: new
        {"s5", "Reverb", "1.0", "to-fix", old + 3},
        {"s6", "Reverb", "1.1", "to-regress", old + 4},
        {"s7", "Delay", "3.0", "delay-old", old + 5},          // Delay's newest is 3.0 (s8): new
        {"s8", "Delay", "3.0", "delay-second", old + 6},
        {"s9", "Delay", "2.9", "delay-older", old + 7},        // old and not in Delay's newest: open
        {"s10", "Reverb", "1.2", "old-newest", old + 8},       // "1.2" is "1.2.0": still only the newest
    };
    for (const Seed& seed : seeds) {
        StoredCrash crash = groupCrash(seed.sha256, seed.version, seed.signature, seed.receivedMs);
        crash.product = seed.product;
        ASSERT_TRUE(index->recordArrival(crash));
    }
    GroupPage page = allGroups(*index, now);
    auto idOf = [&](const std::string& signature) { return groupWith(page, signature)->id; };
    ASSERT_TRUE(index->markGroupFixed(idOf("to-fix"), "1.1").value.value_or(false));
    ASSERT_TRUE(index->markGroupFixed(idOf("to-regress"), "1.1").value.value_or(false));
    EXPECT_FALSE(index->markGroupFixed(987654, "1.0").value.value_or(true));
    // An older version's crash is no regression; one at or after the fix is.
    ASSERT_TRUE(index->recordArrival(groupCrash("r1", "1.0.9", "to-regress", old + 9)));
    ASSERT_TRUE(index->recordArrival(groupCrash("r2", "1.1.0", "to-regress", old + 10)));
    ASSERT_TRUE(index->recordArrival(groupCrash("r3", "1.2", "to-regress", old + 11))); // stays regressed in 1.1.0
    ASSERT_TRUE(index->recordArrival(groupCrash("r2", "1.1.0", "to-regress", old + 12))); // a repeat: no change
    page = allGroups(*index, now);
    struct State {
        const char* signature;
        const char* state;
        const char* fixedIn;
        const char* regressedIn;
    };
    const State states[] = {
        {"old-open", "open", "", ""},        {"old-newest", "new", "", ""},
        {"recent", "new", "", ""},           {"to-fix", "fixed", "1.1", ""},
        {"to-regress", "regressed", "1.1", "1.1.0"}, {"delay-old", "new", "", ""},
        {"delay-second", "new", "", ""},     {"delay-older", "open", "", ""},
    };
    for (const State& want : states) {
        const CrashGroup* group = groupWith(page, want.signature);
        ASSERT_TRUE(group) << want.signature;
        EXPECT_EQ(group->state, want.state) << want.signature;
        EXPECT_EQ(group->fixedIn, want.fixedIn) << want.signature;
        EXPECT_EQ(group->regressedIn, want.regressedIn) << want.signature;
    }

    struct Filter {
        const char* product;
        const char* version;
        const char* state;
        std::vector<std::string> signatures; // last seen first
    };
    const Filter filters[] = {
        {"", "", "all",
         {"recent", "to-regress", "old-newest", "delay-older", "delay-second", "delay-old", "to-fix", "old-open"}},
        {"", "", "",
         {"recent", "to-regress", "old-newest", "delay-older", "delay-second", "delay-old", "to-fix", "old-open"}},
        {"", "", "new", {"recent", "old-newest", "delay-second", "delay-old"}},
        {"", "", "open", {"delay-older", "old-open"}},
        {"", "", "fixed", {"to-fix"}},
        {"", "", "regressed", {"to-regress"}},
        {"Reverb", "", "new", {"recent", "old-newest"}},
        {"Delay", "", "", {"delay-older", "delay-second", "delay-old"}},
        {"", "1.1", "", {"to-regress", "old-open"}},
        {"Reverb", "1.0", "fixed", {"to-fix"}},
        {"Reverb", "9.9", "", {}},
        {"Nothing", "", "new", {}},
    };
    for (const Filter& filter : filters) {
        SCOPED_TRACE(std::string(filter.product) + "|" + filter.version + "|" + filter.state);
        GroupQuery query;
        query.product = filter.product;
        query.version = filter.version;
        query.state = filter.state;
        query.nowMs = now;
        auto result = index->groups(query);
        ASSERT_TRUE(result) << result.error;
        EXPECT_EQ(signaturesOf(*result), filter.signatures);
        EXPECT_EQ(result->total, static_cast<std::int64_t>(filter.signatures.size()));
    }
    GroupQuery unknown;
    unknown.state = "sideways";
    EXPECT_FALSE(index->groups(unknown));

    // Marked fixed again, the regression is cleared.
    ASSERT_TRUE(index->markGroupFixed(idOf("to-regress"), "1.3").value.value_or(false));
    auto fixed = index->group(idOf("to-regress"), now);
    ASSERT_TRUE(fixed && fixed->has_value());
    EXPECT_EQ((*fixed)->state, "fixed");
    EXPECT_EQ((*fixed)->regressedIn, "");
    EXPECT_EQ((*fixed)->fixedIn, "1.3");
}

// Pages of 100, newest first, with their totals; a group's crashes filtered by
// version and OS version, and its OS versions counted.
TEST_P(CrashIndexTest, GroupsAndTheirCrashesArePaged) {
    auto index = database().open();
    ASSERT_TRUE(index);
    std::vector<StoredCrash> crashes;
    for (int i = 0; i < 250; ++i) {
        crashes.push_back(groupCrash("g" + std::to_string(i), "1.0", "sig" + std::to_string(i), 1000 + i));
    }
    for (int i = 0; i < 230; ++i) {
        StoredCrash crash = groupCrash("c" + std::to_string(i), i % 2 ? "2.0" : "2.1", "big", 5000 + i);
        crash.osVersion = i % 3 ? "10.0.19045" : "10.0.22631";
        crashes.push_back(crash);
    }
    std::string error;
    ASSERT_TRUE(index->addCrashes(crashes, error)) << error;

    struct PageCase {
        std::int64_t page;
        std::size_t size;
        std::string first, last;
    };
    const PageCase pages[] = {{1, 100, "big", "sig151"}, {2, 100, "sig150", "sig51"}, {3, 51, "sig50", "sig0"},
                              {4, 0, "", ""},            {0, 100, "big", "sig151"}};
    for (const PageCase& want : pages) {
        GroupQuery query;
        query.page = want.page;
        auto page = index->groups(query);
        ASSERT_TRUE(page) << page.error;
        EXPECT_EQ(page->total, 251);
        ASSERT_EQ(page->groups.size(), want.size) << "page " << want.page;
        if (want.size == 0) continue;
        EXPECT_EQ(page->groups.front().signature, want.first) << "page " << want.page;
        EXPECT_EQ(page->groups.back().signature, want.last) << "page " << want.page;
    }

    std::int64_t big = groupWith(allGroups(*index), "big")->id;
    struct CrashCase {
        const char* version;
        const char* osVersion;
        std::int64_t page;
        std::int64_t total;
        std::size_t size;
        std::string first;
    };
    const CrashCase cases[] = {
        {"", "", 1, 230, 100, "c229"},           {"", "", 3, 230, 30, "c29"},
        {"2.0", "", 1, 115, 100, "c229"},        {"2.1", "", 2, 115, 15, "c28"},
        {"", "10.0.22631", 1, 77, 77, "c228"},   {"2.0", "10.0.22631", 1, 38, 38, "c225"},
        {"3.0", "", 1, 0, 0, ""},
    };
    for (const CrashCase& want : cases) {
        SCOPED_TRACE(std::string(want.version) + "|" + want.osVersion + "|" + std::to_string(want.page));
        GroupCrashQuery query;
        query.version = want.version;
        query.osVersion = want.osVersion;
        query.page = want.page;
        auto page = index->groupCrashes(big, query);
        ASSERT_TRUE(page) << page.error;
        EXPECT_EQ(page->total, want.total);
        ASSERT_EQ(page->crashes.size(), want.size);
        if (want.size) {
            EXPECT_EQ(page->crashes.front().sha256, want.first);
        }
        for (std::size_t i = 1; i < page->crashes.size(); ++i)
            EXPECT_GT(page->crashes[i - 1].lastReceivedMs, page->crashes[i].lastReceivedMs);
    }
    auto systems = index->groupOsVersions(big, 10);
    ASSERT_TRUE(systems) << systems.error;
    ASSERT_EQ(systems->size(), 2u);
    EXPECT_EQ((*systems)[0].name, "10.0.19045");
    EXPECT_EQ((*systems)[0].count, 153);
    EXPECT_EQ((*systems)[1].count, 77);
    EXPECT_EQ(index->groupOsVersions(big, 1)->size(), 1u);
}

// A group lists its newest versions, in dotted order, at most maxGroupVersions.
TEST_P(CrashIndexTest, AGroupListsItsNewestVersions) {
    auto index = database().open();
    ASSERT_TRUE(index);
    std::vector<StoredCrash> crashes;
    for (int minor = 0; minor < 60; ++minor)
        crashes.push_back(groupCrash("v" + std::to_string(minor), "1." + std::to_string(minor), "many", 100 + minor));
    std::string error;
    ASSERT_TRUE(index->addCrashes(crashes, error)) << error;
    GroupPage page = allGroups(*index);
    ASSERT_EQ(page.groups.size(), 1u);
    const auto& versions = page.groups[0].versions;
    ASSERT_EQ(versions.size(), maxGroupVersions);
    EXPECT_EQ(versions.front().version, "1.59");
    EXPECT_EQ(versions.back().version, "1.10");
}

std::string reportWithFrames(const std::vector<std::pair<std::string, std::string>>& frames) {
    CrashReport report;
    for (const auto& [module, function] : frames) {
        ReportFrame frame;
        frame.module = module;
        frame.function = function;
        frame.trust = "context";
        report.frames.push_back(frame);
    }
    return crashReportJson(report);
}

// Processing gives a crash its frames' signature: it moves to that group,
// both groups are counted again, an emptied group is no longer listed, and the
// new group is told of once (and its regression checked).
TEST_P(CrashIndexTest, ReprocessingMovesACrashToItsNewGroup) {
    database().location().queueGroupEvents = true;
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->recordArrival(groupCrash("m1", "1.0", "reverb.dll+0x10", 100)));
    ASSERT_TRUE(index->recordArrival(groupCrash("m1", "1.0", "reverb.dll+0x10", 150)));
    ASSERT_TRUE(index->recordArrival(groupCrash("m2", "1.1", "reverb.dll+0x10", 200)));
    ASSERT_TRUE(index->recordArrival(groupCrash("m3", "1.2", "reverb.dll!Known", 300)));
    std::int64_t known = groupWith(allGroups(*index), "reverb.dll!Known")->id;
    ASSERT_TRUE(index->markGroupFixed(known, "1.0").value.value_or(false));

    struct Step {
        const char* sha256;
        const char* signature;
        // Afterwards: every listed group as "signature crashes/arrivals versions".
        std::set<std::string> groups;
    };
    const Step steps[] = {
        {"m1", "", {"reverb.dll+0x10 2/3 1.1:1/1 1.0:1/2", "reverb.dll!Known 1/1 1.2:1/1"}}, // no signature: stays
        {"m1", "reverb.dll+0x10", {"reverb.dll+0x10 2/3 1.1:1/1 1.0:1/2", "reverb.dll!Known 1/1 1.2:1/1"}},
        {"m1", "reverb.dll!Process", // into a new group
         {"reverb.dll+0x10 1/1 1.1:1/1", "reverb.dll!Known 1/1 1.2:1/1", "reverb.dll!Process 1/2 1.0:1/2"}},
        {"m2", "reverb.dll!Known", // into a group fixed in 1.0: regressed in 1.1; the old group is empty
         {"reverb.dll!Known 2/2 1.2:1/1 1.1:1/1", "reverb.dll!Process 1/2 1.0:1/2"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.sha256) + " -> " + step.signature);
        ASSERT_TRUE(index->claimProcessingJob(1000, 60'000, 9) || true);
        ASSERT_TRUE(index->finishProcessingJob(step.sha256, "{}", {}, "", step.signature));
        std::set<std::string> groups;
        for (const CrashGroup& group : allGroups(*index).groups)
            groups.insert(group.signature + " " + std::to_string(group.crashes) + "/" +
                          std::to_string(group.arrivals) + " " + versionsText(group));
        EXPECT_EQ(groups, step.groups);
        expectCountersMatchCrashes(*index);
        expectVersionCountsAgree();
    }
    GroupPage page = allGroups(*index);
    const CrashGroup* regressed = groupWith(page, "reverb.dll!Known");
    EXPECT_EQ(regressed->state, "regressed");
    EXPECT_EQ(regressed->regressedIn, "1.1");
    EXPECT_EQ(regressed->lastVersion, "1.2");
    EXPECT_EQ(regressed->firstVersion, "1.1");
    EXPECT_EQ(findCrash(*index, "m2")->signature, "reverb.dll!Known");

    // Every crash is done now; the events come out oldest first, the emptied
    // group's dropped.
    while (index->claimProcessingJob(1000, 60'000, 9)) {
    }
    for (const char* sha256 : {"m1", "m2", "m3"}) {
        auto status = index->processingStatus(sha256);
        if (status->state != "done") {
            ASSERT_TRUE(index->finishProcessingJob(sha256, "{}", {}, "", ""));
        }
    }
    std::vector<std::string> told;
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    while (true) {
        auto event = index->claimGroupEvent(now, 60'000);
        ASSERT_TRUE(event) << event.error;
        if (!event->has_value()) break;
        told.push_back((*event)->kind + " " + (*event)->signature + " " + (*event)->version);
        ASSERT_TRUE(index->markGroupEventSent((*event)->id));
    }
    EXPECT_EQ(told, (std::vector<std::string>{"new reverb.dll!Known 1.2", "new reverb.dll!Process 1.0",
                                              "regressed reverb.dll!Known 1.1"}));
}

// A database made before groups: its crashes get groups when it is opened,
// from the processor's frames where a report is kept, else the module or the
// address; in batches, whatever their number.
TEST_P(CrashIndexTest, CrashesStoredBeforeGroupsGetTheirGroupsAtOpen) {
    database().run(R"sql(
        CREATE TABLE crashes (sha256 TEXT NOT NULL UNIQUE, product TEXT NOT NULL, platform TEXT NOT NULL,
          version TEXT NOT NULL, os_version TEXT NOT NULL, dump_name TEXT NOT NULL, dump_size BIGINT NOT NULL,
          has_exception BIGINT NOT NULL, exception_code BIGINT NOT NULL, exception_address BIGINT NOT NULL,
          module_name TEXT NOT NULL, module_version TEXT NOT NULL, first_received_ms BIGINT NOT NULL,
          last_received_ms BIGINT NOT NULL, arrivals BIGINT NOT NULL);
        WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500)
        INSERT INTO crashes SELECT 'x' || i, 'Reverb', 'Windows', '1.' || (i % 3), '10', 'x.dmp', 10, 1, 0, 4660,
          'reverb.dll', '', i, i, 2 FROM n;
        INSERT INTO crashes VALUES ('nomodule', 'Reverb', 'Windows', '1.0', '10', 'a.dmp', 5, 1, 0, 4660, '', '',
          1, 3000, 1);
    )sql");
    {
        auto index = database().open();
        ASSERT_TRUE(index);
        std::string processed = reportWithFrames({{"ntdll.dll", "RtlUserThreadStart"}, {"reverb.dll", "Process"}});
        ASSERT_TRUE(index->finishProcessingJob("x7", processed, {}, "reverb.dll"));
    }
    // As a database would be right after the migration, with a report kept.
    database().run("UPDATE crashes SET group_id = NULL, signature = ''");
    database().run("DELETE FROM group_versions");
    database().run("DELETE FROM crash_groups");
    auto index = database().open();
    ASSERT_TRUE(index);
    GroupPage page = allGroups(*index);
    ASSERT_EQ(page.groups.size(), 3u);
    EXPECT_EQ(page.groups[0].signature, "0x1234");
    EXPECT_EQ(page.groups[0].crashes, 1);
    const CrashGroup* byModule = groupWith(page, "reverb.dll");
    ASSERT_TRUE(byModule);
    EXPECT_EQ(byModule->crashes, 2499);
    EXPECT_EQ(byModule->arrivals, 4998);
    EXPECT_EQ(versionsText(*byModule), "1.2:833/1666 1.1:833/1666 1.0:833/1666");
    const CrashGroup* byFrames = groupWith(page, "reverb.dll!Process");
    ASSERT_TRUE(byFrames);
    EXPECT_EQ(byFrames->crashes, 1);
    EXPECT_EQ(findCrash(*index, "x7")->groupId, byFrames->id);
    EXPECT_EQ(database().run("SELECT COUNT(*) FROM crashes WHERE group_id IS NULL"), "0");
    expectVersionCountsAgree();
    // No news of crashes that were there before.
    EXPECT_FALSE(index->claimGroupEvent(INT64_MAX / 2, 1000)->has_value());
}

TEST_P(CrashIndexTest, RefusalsAreCountedPerDayProductAndReason) {
    auto index = database().open();
    ASSERT_TRUE(index);
    const std::vector<RefusalCount> first = {
        {"2026-12-01", "Reverb", "wrong key", 3}, {"2026-12-01", "", "bad form", 1},
        {"2026-12-02", "Reverb", "wrong key", 1}, {"2026-11-20", "Reverb", "too large", 9}};
    const std::vector<RefusalCount> second = {{"2026-12-01", "Reverb", "wrong key", 2},
                                              {"2026-12-02", "Delay", "unknown product", 4}};
    ASSERT_TRUE(index->addRefusals(first));
    ASSERT_TRUE(index->addRefusals(second));
    ASSERT_TRUE(index->addRefusals({}));
    auto counts = index->refusalsSince("2026-11-25");
    ASSERT_TRUE(counts) << counts.error;
    std::vector<std::string> lines;
    for (const RefusalCount& count : *counts)
        lines.push_back(count.day + " " + count.product + " " + count.reason + " " + std::to_string(count.count));
    EXPECT_EQ(lines, (std::vector<std::string>{"2026-12-02 Delay unknown product 4", "2026-12-02 Reverb wrong key 1",
                                               "2026-12-01 Reverb wrong key 5", "2026-12-01  bad form 1"}));
    EXPECT_EQ(index->refusalsSince("2026-12-03")->size(), 0u);
}

// Retention: the bytes of dumps still stored, the oldest processed ones as
// candidates, and a purged crash keeps its row but is never processed again.
TEST_P(CrashIndexTest, PurgedDumpsKeepTheirRowsAndLeaveTheQueue) {
    auto index = database().open();
    ASSERT_TRUE(index);
    struct Seed {
        const char* sha256;
        std::int64_t receivedMs;
        std::uint64_t size;
        const char* end; // "done", "failed" or "" (still pending)
    };
    const Seed seeds[] = {{"p1", 100, 1000, "done"}, {"p2", 200, 2000, "failed"}, {"p3", 50, 4000, ""},
                          {"p4", 300, 8000, "done"}, {"p5", 400, 16000, "done"}};
    for (const Seed& seed : seeds) {
        StoredCrash crash = groupCrash(seed.sha256, "1.0", "sig", seed.receivedMs);
        crash.dumpSize = seed.size;
        ASSERT_TRUE(index->recordArrival(crash));
    }
    for (const Seed& seed : seeds) {
        if (!*seed.end) continue;
        database().run(std::string("UPDATE crashes SET processing_state = '") + seed.end + "' WHERE sha256 = '" +
                       seed.sha256 + "'");
    }
    ASSERT_TRUE(index->finishProcessingJob("p1", "{}", {"reverb.pdb/A1"}));
    EXPECT_EQ(*index->storedDumpBytes(), 31000);

    struct Case {
        std::int64_t before;
        int limit;
        std::vector<std::string> candidates;
    };
    const Case cases[] = {{INT64_MAX, 10, {"p1", "p2", "p4", "p5"}}, // p3 waits for its job
                          {INT64_MAX, 2, {"p1", "p2"}},
                          {300, 10, {"p1", "p2"}}};
    auto candidates = [&](std::int64_t before, int limit) {
        std::vector<std::string> names;
        auto found = index->purgeCandidates(before, limit);
        EXPECT_TRUE(found) << found.error;
        if (found)
            for (const StoredCrash& crash : *found) names.push_back(crash.sha256);
        return names;
    };
    for (const Case& c : cases) EXPECT_EQ(candidates(c.before, c.limit), c.candidates) << c.before << " " << c.limit;

    ASSERT_TRUE(index->markPurged("p1"));
    EXPECT_EQ(*index->storedDumpBytes(), 30000);
    EXPECT_EQ(candidates(INT64_MAX, 10), (std::vector<std::string>{"p2", "p4", "p5"}));
    auto purged = findCrash(*index, "p1");
    ASSERT_TRUE(purged);
    EXPECT_TRUE(purged->purged);
    EXPECT_EQ(purged->arrivals, 1);
    EXPECT_EQ(groupWith(allGroups(*index), "sig")->crashes, 5); // counts stay
    // Its dump is gone: symbols arriving do not requeue it, and no processor gets it.
    EXPECT_EQ(index->requeueCrashesMissing("reverb.pdb/A1"), 0);
    database().run("UPDATE crashes SET processing_state = 'pending' WHERE sha256 = 'p1'");
    auto job = index->claimProcessingJob(1000, 60'000, 3);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->sha256, "p3");
    EXPECT_FALSE(index->claimProcessingJob(1000, 60'000, 3));
}

// The webhook's queue: one event per new group and regression, held while the
// group has a crash waiting for processing (at most 10 minutes), leased, sent
// once, retried and given up; nothing queued when events are off.
TEST_P(CrashIndexTest, GroupEventsAreQueuedLeasedAndRetried) {
    {
        auto quiet = database().open();
        ASSERT_TRUE(quiet);
        ASSERT_TRUE(quiet->recordArrival(groupCrash("q0", "1.0", "quiet", 100)));
        EXPECT_FALSE(quiet->claimGroupEvent(INT64_MAX / 2, 1000)->has_value());
    }
    database().location().queueGroupEvents = true;
    auto index = database().open();
    ASSERT_TRUE(index);
    std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(index->recordArrival(groupCrash("q1", "1.0", "first", 100)));
    ASSERT_TRUE(index->recordArrival(groupCrash("q2", "1.1", "first", 200))); // same group: no event
    ASSERT_TRUE(index->recordArrival(groupCrash("q1", "1.0", "first", 300)));

    // Its crashes are pending: it waits, unless it is older than 10 minutes.
    EXPECT_FALSE(index->claimGroupEvent(now, 1000)->has_value());
    auto late = index->claimGroupEvent(now + 11 * 60 * 1000, 1000);
    ASSERT_TRUE(late && late->has_value()) << late.error;
    EXPECT_EQ((*late)->kind, "new");
    EXPECT_EQ((*late)->signature, "first");
    EXPECT_EQ((*late)->product, "Reverb");
    EXPECT_EQ((*late)->version, "1.0");
    EXPECT_EQ((*late)->attempt, 1);
    std::int64_t id = (*late)->id;

    struct Step {
        const char* action; // "claim", "fail", "sent"
        std::int64_t atMs;  // after now + 11 minutes
        std::int64_t expectAttempt; // 0: nothing to claim
    };
    const std::int64_t base = now + 11 * 60 * 1000;
    const Step steps[] = {
        {"claim", 500, 0},   // leased for 1000 ms
        {"claim", 1001, 2},  // the lease ended: taken again
        {"fail", 5000, 0},   // due again at +5000
        {"claim", 4000, 0},
        {"claim", 5000, 3},
        {"fail", 6000, 0},   // third try failed: given up
        {"claim", 9000, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.action) + " " + std::to_string(step.atMs));
        if (std::string(step.action) == "fail") {
            ASSERT_TRUE(index->failGroupEvent(id, base + step.atMs, 3));
            continue;
        }
        auto claimed = index->claimGroupEvent(base + step.atMs, 1000);
        ASSERT_TRUE(claimed) << claimed.error;
        EXPECT_EQ(claimed->has_value() ? (*claimed)->attempt : 0, step.expectAttempt);
    }

    // Processed crashes free the next event; sent, it is not taken again.
    ASSERT_TRUE(index->recordArrival(groupCrash("q3", "2.0", "second", 400)));
    ASSERT_TRUE(index->claimProcessingJob(1000, 60'000, 3));
    ASSERT_TRUE(index->claimProcessingJob(1000, 60'000, 3));
    ASSERT_TRUE(index->claimProcessingJob(1000, 60'000, 3));
    for (const char* sha256 : {"q1", "q2", "q3"}) ASSERT_TRUE(index->finishProcessingJob(sha256, "{}", {}));
    auto second = index->claimGroupEvent(now, 1000);
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->signature, "second");
    ASSERT_TRUE(index->markGroupEventSent((*second)->id));
    EXPECT_FALSE(index->claimGroupEvent(now + 60'000, 1000)->has_value());
}

// Two receivers recording the same new crashes at once, in batches of
// opposite order: every group is made once, counted exactly, and told of once.
TEST_P(CrashIndexTest, TwoReceiversGroupTheSameCrashesExactly) {
    database().location().queueGroupEvents = true;
    auto first = database().open();
    auto second = database().open();
    ASSERT_TRUE(first && second);
    std::vector<StoredCrash> forward;
    for (int i = 0; i < 40; ++i)
        forward.push_back(groupCrash("t" + std::to_string(i), "1." + std::to_string(i % 4),
                                     "sig" + std::to_string(i % 7), 100 + i));
    std::vector<StoredCrash> backward(forward.rbegin(), forward.rend());
    CrashIndex* receivers[] = {first.get(), second.get()};
    constexpr int threads = 4, rounds = 10;
    std::atomic<int> refused{0};
    std::vector<std::thread> committers;
    for (int thread = 0; thread < threads; ++thread) {
        committers.emplace_back([&, thread] {
            for (int round = 0; round < rounds; ++round) {
                const auto& batch = thread % 2 ? backward : forward;
                bool single = (round + thread) % 3 == 0;
                if (single) {
                    for (const StoredCrash& crash : batch)
                        if (!receivers[thread % 2]->recordArrival(crash)) ++refused;
                } else if (!receivers[thread % 2]->recordArrivals(batch)) {
                    ++refused;
                }
            }
        });
    }
    for (auto& committer : committers) committer.join();
    EXPECT_EQ(refused, 0);
    GroupPage page = allGroups(*first);
    ASSERT_EQ(page.groups.size(), 7u);
    std::int64_t arrivals = 0;
    for (const CrashGroup& group : page.groups) arrivals += group.arrivals;
    EXPECT_EQ(arrivals, 40 * threads * rounds);
    expectCountersMatchCrashes(*first);
    expectVersionCountsAgree();
    // Nothing pending holds them back once processed.
    database().run("UPDATE crashes SET processing_state = 'done'");
    std::set<std::string> told;
    for (;;) {
        auto event = second->claimGroupEvent(INT64_MAX / 2, 1000);
        ASSERT_TRUE(event) << event.error;
        if (!event->has_value()) break;
        EXPECT_TRUE(told.insert((*event)->signature).second) << "told twice: " << (*event)->signature;
        ASSERT_TRUE(second->markGroupEventSent((*event)->id));
    }
    EXPECT_EQ(told.size(), 7u);
}

// ---- Search, first version, top orders, daily and OS counts ----

std::set<std::string> searchedSignatures(CrashIndex& index, const std::string& search,
                                         const std::string& firstVersion = {}) {
    GroupQuery query;
    query.search = search;
    query.firstVersion = firstVersion;
    auto page = index.groups(query);
    EXPECT_TRUE(page) << page.error;
    std::set<std::string> found;
    if (!page) return found;
    for (const CrashGroup& group : page->groups) found.insert(group.signature);
    EXPECT_EQ(page->total, static_cast<std::int64_t>(found.size())) << search;
    return found;
}

// A SHA-256 made of one repeated hex text, so that prefixes are easy to write.
std::string hexSha(const std::string& start) {
    std::string sha = start;
    while (sha.size() < 64) sha += "0";
    return sha.substr(0, 64);
}

// Signatures, frame names (functions, modules, source files; inlined calls
// included) and SHA-256 prefixes of 8 digits or more find their groups;
// words are taken literally and every word must match.
TEST_P(CrashIndexTest, SearchFindsGroupsBySignatureFramesAndSha256Prefix) {
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->recordArrival(groupCrash(hexSha("abcdef12"), "1.0", "Reverb.dll!Reverb::process", 100)));
    ASSERT_TRUE(index->recordArrival(groupCrash(hexSha("1234abcd"), "1.0", "delay.dll+0x20", 200)));
    ASSERT_TRUE(index->recordArrival(groupCrash(hexSha("99887766"), "1.0", "chorus.dll!Chorus::run", 300)));
    ASSERT_TRUE(index->recordArrival(groupCrash(hexSha("55443322"), "1.0", "flanger.dll!ünïcode_ΣΩ_Жук", 400)));
    // The reverb crash's frames: an inlined call inside Reverb::process.
    ReportFrame frame;
    frame.module = "Reverb.dll";
    frame.function = "Reverb::process";
    frame.file = "C:\\src\\Reverb_Engine.cpp";
    frame.inlined.push_back({"apply_diffusion", "C:\\src\\diffusion[1].h", 12});
    ReportFrame caller;
    caller.module = "Host.exe";
    caller.function = "AudioThread*Run";
    ReportFrame outer;
    outer.module = "Host.exe";
    outer.function = "Écho::Résonance";
    std::string terms = frameSearchTerms({frame, caller, outer});
    ASSERT_TRUE(index->claimProcessingJob(1000, 60'000, 9));
    ASSERT_TRUE(index->finishProcessingJob(hexSha("abcdef12"), "{}", {}, "Reverb.dll", "", terms));

    const std::set<std::string> reverb = {"Reverb.dll!Reverb::process"};
    const std::string unicode = "flanger.dll!ünïcode_ΣΩ_Жук";
    const std::set<std::string> none;
    struct Case {
        const char* search;
        std::set<std::string> signatures;
    };
    const Case cases[] = {
        {"reverb::PROCESS", reverb},                // the signature, without regard to case
        {"apply_diffusion", reverb},                // an inlined function
        {"APPLY_DIFF", reverb},                     // any part of a name
        {"applyxdiffusion", none},                  // _ is not a wildcard
        {"apply%diffusion", none},                  // nor is %
        {"reverb_engine.cpp", reverb},              // a source file
        {"diffusion[1].h", reverb},                 // [ taken literally
        {"audiothread*run", reverb},                // * taken literally
        {"audiothread*walk", none},
        {"host.exe", reverb},                       // a module
        {"delay.dll", {"delay.dll+0x20"}},          // a signature never processed
        {".dll", {"Reverb.dll!Reverb::process", "delay.dll+0x20", "chorus.dll!Chorus::run", unicode}},
        {"ÜNÏCODE", {unicode}},                     // case beyond ASCII, both ways
        {"ünïcode", {unicode}},
        {"σω_жУК", {unicode}},
        {"ÉCHO::RÉSONANCE", reverb},                // a frame's name
        {"écho::résonance", reverb},
        {"reverb diffusion", reverb},               // every word
        {"reverb chorus", none},
        {"ABCDEF12", reverb},                       // a SHA-256 prefix of 8 digits
        {"1234abcd00", {"delay.dll+0x20"}},
        {"9988776", none},                          // 7 digits: a name, not a prefix
        {"99887766", {"chorus.dll!Chorus::run"}},
        {"99887767", none},
        {"", {"Reverb.dll!Reverb::process", "delay.dll+0x20", "chorus.dll!Chorus::run", unicode}},
    };
    for (const Case& c : cases) EXPECT_EQ(searchedSignatures(*index, c.search), c.signatures) << c.search;

    // A crash moved to another group takes its names there; the old group keeps what it had.
    ASSERT_TRUE(index->finishProcessingJob(hexSha("99887766"), "{}", {}, "", "chorus.dll!Chorus::mix",
                                           frameSearchTerms({frame})));
    EXPECT_EQ(searchedSignatures(*index, "reverb_engine"),
              (std::set<std::string>{"Reverb.dll!Reverb::process", "chorus.dll!Chorus::mix"}));
    EXPECT_EQ(searchedSignatures(*index, "99887766"), (std::set<std::string>{"chorus.dll!Chorus::mix"}));
}

// A group's search text stays within its cap however many names its crashes bring.
TEST(SearchTerms, AreDistinctFoldedAndCapped) {
    ReportFrame frame;
    frame.module = "Plugin.DLL";
    frame.function = "Voice::Render";
    frame.file = "voice.cpp";
    ReportFrame repeated = frame;
    EXPECT_EQ(frameSearchTerms({frame, repeated}), "voice::render\nplugin.dll\nvoice.cpp");
    std::vector<ReportFrame> many;
    for (int i = 0; i < 500; ++i) {
        ReportFrame f;
        f.function = "function_" + std::to_string(i) + std::string(100, 'x');
        many.push_back(f);
    }
    std::string terms = frameSearchTerms(many);
    EXPECT_LE(terms.size(), maxSearchTextBytes);
    EXPECT_GT(terms.size(), maxSearchTextBytes - 200);
    EXPECT_EQ(mergeSearchTerms("a\nb", "b\nc\nd", 5), "a\nb\nc");
    EXPECT_EQ(mergeSearchTerms("", "line\x01with control", 100), "line\x01with control"); // merge keeps lines as given
    ReportFrame control;
    control.function = std::string("evil\nname");
    EXPECT_EQ(frameSearchTerms({control}), "evil");
}

TEST(GroupSearch, WordsPatternsAndWindows) {
    auto words = searchWords("  Foo_Bar   0123ABCD  abc1234 ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, "foo_bar");
    EXPECT_FALSE(words[0].sha256Prefix);
    EXPECT_EQ(words[1].sha256Prefix.value_or(""), "0123abcd");
    EXPECT_FALSE(words[2].sha256Prefix);
    EXPECT_EQ(searchWords("w a b c d e f g h i j").size(), maxSearchWords);
    EXPECT_EQ(searchWords(std::string(1000, 'w'))[0].text.size(), maxSearchWordBytes);
    EXPECT_FALSE(searchWords(std::string(65, 'a'))[0].sha256Prefix); // longer than a SHA-256
    EXPECT_EQ(globContaining("a*b?c[d"), "*a[*]b[?]c[[]d*");
    EXPECT_EQ(likeContaining("a%b_c\\d"), "%a\\%b\\_c\\\\d%");
    const std::int64_t day = 20'000, nowMs = day * 86'400'000 + 5;
    EXPECT_EQ(utcDayNumber(nowMs), day);
    EXPECT_EQ(orderWindowFirstDay(GroupOrder::Top24h, nowMs), day - 1);
    EXPECT_EQ(orderWindowFirstDay(GroupOrder::Top7d, nowMs), day - 7);
    EXPECT_EQ(orderWindowFirstDay(GroupOrder::Top30d, nowMs), day - 30);
    for (GroupOrder order : {GroupOrder::LastSeen, GroupOrder::Top24h, GroupOrder::Top7d, GroupOrder::Top30d})
        EXPECT_EQ(groupOrderNamed(groupOrderName(order)), order);
    EXPECT_FALSE(groupOrderNamed("top1y"));
}

constexpr std::int64_t dayMs = 86'400'000;

// firstVersion lists the groups whose earliest crash is of that version; the
// top orders rank by crashes first received in their window.
TEST_P(CrashIndexTest, FirstVersionAndTopOrders) {
    auto index = database().open();
    ASSERT_TRUE(index);
    const std::int64_t today = 20'400, nowMs = today * dayMs + 12 * 3600 * 1000;
    int next = 0;
    auto add = [&](const char* signature, const char* version, std::int64_t receivedMs, int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(index->recordArrival(groupCrash("t" + std::to_string(next++), version, signature, receivedMs)));
    };
    add("old", "1.0", nowMs - 20 * dayMs, 5);  // 20 days ago
    add("week", "1.1", nowMs - 3 * dayMs, 3);  // 3 days ago
    add("today", "1.1", nowMs - 3600 * 1000, 2); // an hour ago
    add("today", "1.0", nowMs - 1800 * 1000, 1); // a later crash of an older version
    add("ancient", "0.9", nowMs - 60 * dayMs, 7);

    EXPECT_EQ(searchedSignatures(*index, "", "1.1"), (std::set<std::string>{"week", "today"}));
    EXPECT_EQ(searchedSignatures(*index, "", "1.0"), (std::set<std::string>{"old"}));
    EXPECT_EQ(searchedSignatures(*index, "", "2.0"), (std::set<std::string>{}));

    struct Case {
        GroupOrder order;
        std::vector<std::string> ranked; // "signature:recent crashes"
    };
    const Case cases[] = {
        {GroupOrder::Top24h, {"today:3", "week:0", "old:0", "ancient:0"}},
        {GroupOrder::Top7d, {"today:3", "week:3", "old:0", "ancient:0"}}, // a tie: the latest crash first
        {GroupOrder::Top30d, {"old:5", "today:3", "week:3", "ancient:0"}},
        {GroupOrder::LastSeen, {"today:0", "week:0", "old:0", "ancient:0"}},
    };
    for (const Case& c : cases) {
        GroupQuery query;
        query.order = c.order;
        query.nowMs = nowMs;
        auto page = index->groups(query);
        ASSERT_TRUE(page) << page.error;
        std::vector<std::string> ranked;
        for (const CrashGroup& group : page->groups)
            ranked.push_back(group.signature + ":" + std::to_string(group.recentCrashes));
        EXPECT_EQ(ranked, c.ranked) << groupOrderName(c.order);
        EXPECT_EQ(page->total, 4);
    }
    // Filters and search apply to a top order too.
    GroupQuery query;
    query.order = GroupOrder::Top30d;
    query.nowMs = nowMs;
    query.firstVersion = "1.1";
    query.search = "ee";
    auto page = index->groups(query);
    ASSERT_TRUE(page) << page.error;
    ASSERT_EQ(page->groups.size(), 1u);
    EXPECT_EQ(page->groups[0].signature, "week");
    EXPECT_EQ(page->groups[0].recentCrashes, 3);
    EXPECT_EQ(page->total, 1);
}

std::string daysText(const std::vector<DayCount>& days) {
    std::string text;
    for (const DayCount& day : days)
        text += (text.empty() ? "" : " ") + std::to_string(day.day) + ":" + std::to_string(day.crashes);
    return text;
}

// The stored counts per group and day, and per group and OS version, follow
// arrivals, repeated uploads and moves by one, and agree with the crashes.
TEST_P(CrashIndexTest, DailyAndOsCountsFollowArrivalsAndMoves) {
    auto index = database().open();
    ASSERT_TRUE(index);
    const std::int64_t day = 20'100;
    auto crash = [&](const char* sha256, std::int64_t onDay, const char* os) {
        StoredCrash stored = groupCrash(sha256, "1.0", "reverb.dll+0x10", onDay * dayMs + 1000);
        stored.osVersion = os;
        stored.arrivals = 1;
        return stored;
    };
    ASSERT_TRUE(index->recordArrival(crash("d1", day, "10.0.1")));
    ASSERT_TRUE(index->recordArrival(crash("d2", day, "10.0.2")));
    const StoredCrash third[] = {crash("d3", day + 2, "10.0.1")};
    ASSERT_TRUE(index->recordArrivals(third));
    std::string error;
    ASSERT_TRUE(index->addCrashes({crash("d4", day + 5, "11.0")}, error)) << error;
    // d1 again two days later: one more upload of a crash counted on its first day already.
    StoredCrash again = crash("d1", day + 2, "10.0.1");
    ASSERT_TRUE(index->recordArrival(again));
    std::int64_t from = groupWith(allGroups(*index), "reverb.dll+0x10")->id;

    auto osText = [&](std::int64_t id) {
        auto counts = index->groupOsVersions(id, 10);
        EXPECT_TRUE(counts) << counts.error;
        std::string text;
        for (const NamedCount& count : *counts) text += (text.empty() ? "" : " ") + count.name + ":" + std::to_string(count.count);
        return text;
    };
    auto daysOf = [&](std::int64_t id, std::int64_t firstDay) {
        const std::int64_t ids[] = {id};
        auto days = index->groupDays(ids, firstDay);
        EXPECT_TRUE(days) << days.error;
        return days && !days->empty() ? daysText(days->front().days) : std::string();
    };
    const std::string d = std::to_string(day), d2 = std::to_string(day + 2), d5 = std::to_string(day + 5);
    EXPECT_EQ(daysOf(from, 0), d + ":2 " + d2 + ":1 " + d5 + ":1");
    EXPECT_EQ(daysOf(from, day + 1), d2 + ":1 " + d5 + ":1");
    EXPECT_EQ(osText(from), "10.0.1:2 10.0.2:1 11.0:1");

    // d1 moves to its own group: its day and OS count move with it.
    while (index->claimProcessingJob(1000, 60'000, 9)) {
    }
    ASSERT_TRUE(index->finishProcessingJob("d1", "{}", {}, "", "reverb.dll!Moved"));
    std::int64_t to = groupWith(allGroups(*index), "reverb.dll!Moved")->id;
    EXPECT_EQ(daysOf(from, 0), d + ":1 " + d2 + ":1 " + d5 + ":1");
    EXPECT_EQ(daysOf(to, 0), d + ":1");
    EXPECT_EQ(osText(from), "10.0.1:1 10.0.2:1 11.0:1");
    EXPECT_EQ(osText(to), "10.0.1:1");
    // Every crash moves out: the group's days are gone from the chart.
    for (const char* sha256 : {"d2", "d3", "d4"}) ASSERT_TRUE(index->finishProcessingJob(sha256, "{}", {}, "", "reverb.dll!Moved"));
    EXPECT_EQ(daysOf(from, 0), "");
    EXPECT_EQ(osText(from), "");
    EXPECT_EQ(daysOf(to, 0), d + ":2 " + d2 + ":1 " + d5 + ":1");

    // Both groups at once, and the product's total per day.
    const std::int64_t both[] = {from, to};
    auto days = index->groupDays(both, 0);
    ASSERT_TRUE(days) << days.error;
    ASSERT_EQ(days->size(), 1u);
    auto product = index->productDays("Reverb", day + 1);
    ASSERT_TRUE(product) << product.error;
    EXPECT_EQ(daysText(*product), d2 + ":1 " + d5 + ":1");
    auto other = index->productDays("Delay", 0);
    ASSERT_TRUE(other) << other.error;
    EXPECT_TRUE(other->empty());
    // The stored counts agree with a count over the crashes.
    EXPECT_EQ(database().run("SELECT COUNT(*) FROM (SELECT group_id, first_received_ms / 86400000 AS day, COUNT(*) AS n "
                             "FROM crashes GROUP BY group_id, first_received_ms / 86400000) c "
                             "LEFT JOIN group_days d ON d.group_id = c.group_id AND d.day = c.day "
                             "WHERE d.crashes IS NULL OR d.crashes <> c.n"),
              "0");
    EXPECT_EQ(database().run("SELECT COUNT(*) FROM group_days d WHERE crashes <> (SELECT COUNT(*) FROM crashes c "
                             "WHERE c.group_id = d.group_id AND c.first_received_ms / 86400000 = d.day)"),
              "0");
}

// An index made before the stored day and OS counts and the search text: the
// migration fills them from the crashes already there.
TEST_P(CrashIndexTest, TheSearchAndCountsMigrationFillsFromStoredCrashes) {
    const std::int64_t day = 20'200;
    {
        auto index = database().open();
        ASSERT_TRUE(index);
        for (int i = 0; i < 5; ++i) {
            StoredCrash crash = groupCrash("f" + std::to_string(i), "1.0", i < 3 ? "reverb.dll!Tail" : "reverb.dll!Head",
                                           (day + i % 2) * dayMs + 5);
            crash.osVersion = i < 4 ? "10" : "11";
            ASSERT_TRUE(index->recordArrival(crash));
        }
    }
    // Back to the schema before that step.
    if (onPostgres()) {
        database().run("DROP TABLE group_days; DROP TABLE group_os_versions; DROP TABLE group_search; "
                       "DROP FUNCTION crashes_keep_group_counts CASCADE; DROP FUNCTION crash_groups_searchable CASCADE; "
                       "DROP FUNCTION crash_groups_unsearchable CASCADE; DROP INDEX crash_groups_by_first_version; "
                       "DELETE FROM schema_version WHERE version >= 10");
    } else {
        database().run("DROP TRIGGER crashes_join_group_counts; DROP TRIGGER crashes_insert_counts; "
                       "DROP TRIGGER crashes_delete_counts; DROP TRIGGER crash_groups_searchable; "
                       "DROP TRIGGER crash_groups_unsearchable; DROP TABLE group_days; DROP TABLE group_os_versions; "
                       "DROP TABLE group_search; DROP INDEX crash_groups_by_first_version; "
                       "DELETE FROM schema_version WHERE version >= 10");
    }
    auto index = database().open();
    ASSERT_TRUE(index);
    std::int64_t tail = groupWith(allGroups(*index), "reverb.dll!Tail")->id;
    const std::int64_t ids[] = {tail};
    auto days = index->groupDays(ids, 0);
    ASSERT_TRUE(days) << days.error;
    ASSERT_EQ(days->size(), 1u);
    EXPECT_EQ(daysText(days->front().days), std::to_string(day) + ":2 " + std::to_string(day + 1) + ":1");
    auto os = index->groupOsVersions(groupWith(allGroups(*index), "reverb.dll!Head")->id, 10);
    ASSERT_TRUE(os) << os.error;
    ASSERT_EQ(os->size(), 2u);
    EXPECT_EQ(searchedSignatures(*index, "TAIL"), (std::set<std::string>{"reverb.dll!Tail"}));
}

TEST(SqliteCrashIndex, ADamagedFileIsRefusedAtOpenWithTheWayToRebuildIt) {
    auto file = testing::scratchFolder("index-damaged") / "index.sqlite3";
    {
        std::string error;
        auto index = SqliteCrashIndex::open(file, error);
        ASSERT_TRUE(index);
        std::vector<StoredCrash> many;
        for (int i = 0; i < 200; ++i) {
            StoredCrash crash = crashNumber(0);
            crash.sha256 = std::to_string(100000 + i) + std::string(58, 'b');
            crash.product = std::string(200, 'p');
            // Rows far larger than their index entries and the other tables' first
            // pages, so that the file's middle holds the crashes table's leaves.
            crash.dumpName = std::string(2000, 'd');
            many.push_back(crash);
        }
        ASSERT_TRUE(index->addCrashes(many, error));
    }
    {
        // Two pages in the middle of the file, from its first table leaf there
        // (b-tree page type 0x0D), past the roots at its start; whatever the
        // indexes around it.
        auto middle = std::filesystem::file_size(file) / 2 / 4096 * 4096;
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
        for (char type = 0; bytes.seekg(static_cast<std::streamoff>(middle)) && bytes.get(type) && type != '\x0D';)
            middle += 4096;
        ASSERT_TRUE(bytes) << "no table leaf past the middle";
        bytes.seekp(static_cast<std::streamoff>(middle));
        std::string garbage(8192, '\xA5');
        bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    std::string error;
    EXPECT_FALSE(SqliteCrashIndex::open(file, error));
    EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
    EXPECT_NE(error.find("--reindex"), std::string::npos) << error;
    // What is still readable comes back: the rows on the pages left whole.
    std::vector<std::string> wanted;
    for (int i = 0; i < 200; ++i) wanted.push_back(std::to_string(100000 + i) + std::string(58, 'b'));
    auto rows = SqliteCrashIndex::readableRows(file, wanted);
    EXPECT_GT(rows.size(), 0u);
    EXPECT_LT(rows.size(), 200u);
}

TEST(CrashIndexLocation, ChoosesTheDatabaseByItsUri) {
    EXPECT_TRUE(isPostgresUri("postgresql://user@db.example.com/crashes"));
    EXPECT_TRUE(isPostgresUri("postgres:///crashes?host=/run/postgresql"));
    EXPECT_FALSE(isPostgresUri("mysql://db/crashes"));
    EXPECT_FALSE(isPostgresUri("host=db dbname=crashes")); // key=value strings are not taken
    std::string error;
    EXPECT_FALSE(openCrashIndex({"", "sqlite:///tmp/index"}, error));
    EXPECT_NE(error.find("postgresql://"), std::string::npos) << error;
}

// ---- Triage ----

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TriageResult triage(CrashIndex& index, std::int64_t id, const std::string& action, std::int64_t into = 0,
                    const std::string& version = {}, const std::string& user = "ana") {
    TriageRequest request;
    request.groupId = id;
    request.action = action;
    request.into = into;
    request.version = version;
    request.user = user;
    request.nowMs = 5000;
    auto result = index.triageGroup(request);
    EXPECT_TRUE(result) << result.error;
    return result ? *result : TriageResult{TriageOutcome::Refused, "index failed"};
}

std::optional<CrashGroup> groupById(CrashIndex& index, std::int64_t id) {
    auto group = index.group(id, 0);
    EXPECT_TRUE(group) << group.error;
    return group ? *group : std::nullopt;
}

std::string countsText(const CrashGroup& group) {
    return std::to_string(group.crashes) + "/" + std::to_string(group.arrivals) + " " + versionsText(group);
}

// An index made by the receiver before the last schema step (a SQLite file
// and a PostgreSQL dump, tests/testdata/index/SOURCES.md) opens, upgrades and
// answers as before, its search text folded anew beyond ASCII.
TEST_P(CrashIndexTest, AnIndexMadeByThePreviousReceiverOpensAndUpgrades) {
    if (onPostgres()) {
        std::ifstream dump(testing::testDataPath("index/index-schema-10.postgres.sql"), std::ios::binary);
        std::string sql((std::istreambuf_iterator<char>(dump)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(sql.empty());
        database().run(sql);
    } else {
        std::filesystem::copy_file(testing::testDataPath("index/index-schema-10.sqlite3"),
                                   database().location().sqliteFile);
    }
    auto index = database().open();
    ASSERT_TRUE(index);
    EXPECT_EQ(database().run("SELECT COUNT(*) || ' ' || MAX(version) FROM schema_version"), "11 11");
    auto crash = findCrash(*index, std::string(64, '2'));
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->arrivals, 3);
    EXPECT_EQ(crash->version, "1.1.0");
    const std::string flanger = "flanger.dll!ÜNÏCODE_Voice::render";
    GroupPage page = allGroups(*index);
    EXPECT_EQ(signaturesOf(page), (std::vector<std::string>{flanger, "reverb.dll!Reverb::process"}));
    ASSERT_TRUE(groupWith(page, "reverb.dll!Reverb::process"));
    EXPECT_EQ(countsText(*groupWith(page, "reverb.dll!Reverb::process")), "2/5 1.1.0:1/3 1.0.0:1/2");
    for (const char* search : {"ünïcode_voice", "ÜNÏCODE", "voice::RENDER"})
        EXPECT_EQ(searchedSignatures(*index, search), (std::set<std::string>{flanger})) << search;
    // It goes on taking crashes, into the groups it had.
    StoredCrash later = groupCrash(std::string(64, '4'), "2.1.0", flanger, 1765400000000);
    later.product = "Flanger";
    ASSERT_TRUE(index->recordArrival(later));
    auto group = index->group(groupWith(page, flanger)->id, 0);
    ASSERT_TRUE(group && *group) << group.error;
    EXPECT_EQ((*group)->crashes, 2);
    expectVersionCountsAgree();
}

// Merging files a group's crashes under another (counts combined, the merged
// group no longer listed, its later crashes counted there too); unmerging
// restores it; a merge into another product, into itself or round in a circle
// is refused; ignoring takes a group out of the inbox into state=ignored;
// every action is in the group's history with its user.
TEST_P(CrashIndexTest, MergeUnmergeIgnoreAndTheirHistory) {
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->recordArrival(groupCrash("a1", "1.0", "reverb.dll!apply_diffusion", 100)));
    ASSERT_TRUE(index->recordArrival(groupCrash("a1", "1.0", "reverb.dll!apply_diffusion", 110)));
    ASSERT_TRUE(index->recordArrival(groupCrash("a2", "1.1", "reverb.dll!apply_diffusion", 200)));
    ASSERT_TRUE(index->recordArrival(groupCrash("b1", "1.1", "reverb.dll!store_tail", 300)));
    StoredCrash other = groupCrash("o1", "1.0", "delay.dll!tick", 400);
    other.product = "Delay";
    ASSERT_TRUE(index->recordArrival(other));
    GroupPage page = allGroups(*index);
    const std::int64_t a = groupWith(page, "reverb.dll!apply_diffusion")->id;
    const std::int64_t b = groupWith(page, "reverb.dll!store_tail")->id;
    const std::int64_t o = groupWith(page, "delay.dll!tick")->id;

    EXPECT_EQ(triage(*index, a, "merge", b).into, b);
    page = allGroups(*index);
    EXPECT_EQ(signaturesOf(page), (std::vector<std::string>{"delay.dll!tick", "reverb.dll!store_tail"}));
    EXPECT_EQ(countsText(*groupWith(page, "reverb.dll!store_tail")), "3/4 1.1:2/2 1.0:1/2");
    EXPECT_EQ(groupById(*index, a)->mergedInto, b);
    // A later crash of the merged signature lands in the target, keeping its own signature.
    ASSERT_TRUE(index->recordArrival(groupCrash("a3", "1.2", "reverb.dll!apply_diffusion", 500)));
    ASSERT_TRUE(index->recordArrivals(std::vector<StoredCrash>{groupCrash("a4", "1.2", "reverb.dll!apply_diffusion", 510)}));
    EXPECT_EQ(countsText(*groupById(*index, b)), "5/6 1.2:2/2 1.1:2/2 1.0:1/2");
    EXPECT_EQ(findCrash(*index, "a3")->groupId, b);
    EXPECT_EQ(findCrash(*index, "a3")->signature, "reverb.dll!apply_diffusion");
    EXPECT_EQ(groupById(*index, a)->crashes, 0);

    struct Refusal {
        std::int64_t id;
        std::int64_t into;
        const char* reasonHas;
    };
    const Refusal refusals[] = {
        {b, b, "itself"},          {b, o, "another product"}, {b, a, "cycle"},
        {a, o, "already merged"}, {b, 999999, "no group"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(std::to_string(refusal.id) + " into " + std::to_string(refusal.into));
        TriageResult result = triage(*index, refusal.id, "merge", refusal.into);
        EXPECT_EQ(result.outcome, TriageOutcome::Refused);
        EXPECT_NE(result.reason.find(refusal.reasonHas), std::string::npos) << result.reason;
    }
    EXPECT_EQ(triage(*index, 999999, "ignore").outcome, TriageOutcome::NoGroup);
    EXPECT_EQ(triage(*index, b, "unmerge").outcome, TriageOutcome::Refused);

    EXPECT_EQ(triage(*index, a, "unmerge", 0, {}, "ben").into, b);
    EXPECT_EQ(countsText(*groupById(*index, a)), "4/5 1.2:2/2 1.1:1/1 1.0:1/2");
    EXPECT_EQ(countsText(*groupById(*index, b)), "1/1 1.1:1/1");
    EXPECT_EQ(groupById(*index, a)->mergedInto, 0);
    expectCountersMatchCrashes(*index);
    expectVersionCountsAgree();

    EXPECT_EQ(triage(*index, a, "ignore").outcome, TriageOutcome::Done);
    EXPECT_EQ(signaturesOf(allGroups(*index)), (std::vector<std::string>{"delay.dll!tick", "reverb.dll!store_tail"}));
    GroupQuery ignored;
    ignored.state = "ignored";
    auto ignoredPage = index->groups(ignored);
    ASSERT_TRUE(ignoredPage) << ignoredPage.error;
    EXPECT_EQ(signaturesOf(*ignoredPage), (std::vector<std::string>{"reverb.dll!apply_diffusion"}));
    EXPECT_EQ(ignoredPage->groups[0].state, "ignored");
    EXPECT_EQ(triage(*index, a, "unignore").outcome, TriageOutcome::Done);
    EXPECT_EQ(triage(*index, a, "fixed", 0, "1.1.0").outcome, TriageOutcome::Done);
    EXPECT_EQ(groupById(*index, a)->fixedIn, "1.1.0");

    auto history = index->groupHistory(a);
    ASSERT_TRUE(history) << history.error;
    std::vector<std::string> lines;
    for (const GroupHistoryEntry& entry : *history)
        lines.push_back(entry.user + " " + entry.action + " " + entry.version + " " +
                        (entry.into == b ? "b" : std::to_string(entry.into)) + " " + std::to_string(entry.timeMs));
    EXPECT_EQ(lines, (std::vector<std::string>{"ana merge  b 5000", "ben unmerge  b 5000", "ana ignore  0 5000",
                                               "ana unignore  0 5000", "ana fixed 1.1.0 0 5000"}));
    EXPECT_TRUE(index->groupHistory(b)->empty()); // refusals leave no trace
}

// Uploads of one signature while a triager merges its group away and back:
// both change the same crash and group rows, in opposite orders, and no upload
// is refused for it (PostgreSQL breaks such a deadlock by failing one of them).
TEST_P(CrashIndexTest, ArrivalsAndMergesOfOneGroupNeverRefuseEachOther) {
    // Receivers of their own on PostgreSQL; one SQLite file has one receiver.
    auto receiver = database().open();
    auto other = onPostgres() ? database().open() : nullptr;
    CrashIndex* triager = onPostgres() ? other.get() : receiver.get();
    ASSERT_TRUE(receiver && triager);
    const std::string signature = "reverb.dll!apply_diffusion";
    ASSERT_TRUE(receiver->recordArrival(groupCrash(hexSha("a0"), "1.0", signature, 100)));
    ASSERT_TRUE(receiver->recordArrival(groupCrash(hexSha("b0"), "1.0", "reverb.dll!store_tail", 100)));
    GroupPage page = allGroups(*receiver);
    const std::int64_t a = groupWith(page, signature)->id;
    const std::int64_t b = groupWith(page, "reverb.dll!store_tail")->id;

    constexpr int threads = 6, uploadsPerThread = 5;
    std::atomic<int> refused{0}, uploading{threads};
    std::thread triage([&] {
        for (bool merged = false; uploading > 0 || merged; merged = !merged) {
            TriageRequest request;
            request.groupId = a;
            request.action = merged ? "unmerge" : "merge";
            request.into = b;
            auto result = triager->triageGroup(request);
            EXPECT_TRUE(result && result->outcome == TriageOutcome::Done) << result.error;
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a person's clicks, however quick
        }
    });
    std::vector<std::thread> uploaders;
    for (int thread = 0; thread < threads; ++thread) {
        uploaders.emplace_back([&, thread] {
            // The last upload repeats the first: its row is locked before its group.
            for (int upload = 0; upload <= uploadsPerThread; ++upload) {
                std::string sha256 =
                    hexSha("c" + std::to_string(thread) + "d" + std::to_string(upload % uploadsPerThread));
                std::vector<StoredCrash> one = {groupCrash(sha256, "1.1", signature, 200 + upload)};
                if (!receiver->recordArrivals(one)) ++refused;
            }
            --uploading;
        });
    }
    for (std::thread& uploader : uploaders) uploader.join();
    triage.join();
    EXPECT_EQ(refused, 0);
    auto group = receiver->group(a, 0);
    ASSERT_TRUE(group && *group) << group.error;
    EXPECT_EQ((*group)->crashes, 1 + threads * uploadsPerThread);
    EXPECT_EQ((*group)->arrivals, 1 + threads * (uploadsPerThread + 1));
    expectCountersMatchCrashes(*receiver);
    expectVersionCountsAgree();
}

// Merging into a group that is itself merged follows it to its target, and
// groups merged into a group follow it when it is merged in turn.
TEST_P(CrashIndexTest, MergesStayOneStepDeep) {
    auto index = database().open();
    ASSERT_TRUE(index);
    for (const char* name : {"x", "y", "z"})
        ASSERT_TRUE(index->recordArrival(groupCrash(name, "1.0", std::string("reverb.dll!") + name, 100)));
    GroupPage page = allGroups(*index);
    const std::int64_t x = groupWith(page, "reverb.dll!x")->id, y = groupWith(page, "reverb.dll!y")->id,
                       z = groupWith(page, "reverb.dll!z")->id;
    EXPECT_EQ(triage(*index, x, "merge", y).into, y);
    EXPECT_EQ(triage(*index, z, "merge", x).into, y); // x is merged into y: z goes to y
    EXPECT_EQ(groupById(*index, y)->crashes, 3);
    EXPECT_EQ(triage(*index, z, "unmerge").into, y);
    EXPECT_EQ(triage(*index, y, "merge", z).into, z); // x follows y
    EXPECT_EQ(groupById(*index, x)->mergedInto, z);
    EXPECT_EQ(groupById(*index, z)->crashes, 3);
    EXPECT_EQ(signaturesOf(allGroups(*index)), (std::vector<std::string>{"reverb.dll!z"}));
}

// Moving a crash changes both groups by that crash's own share: its crash, its
// uploads, its version's counts, and the first or newest crash when it was it.
TEST_P(CrashIndexTest, MovingACrashAdjustsBothGroupsByItsShare) {
    auto index = database().open();
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->recordArrival(groupCrash("c1", "1.0", "reverb.dll+0x10", 100)));
    ASSERT_TRUE(index->recordArrival(groupCrash("c1", "1.0", "reverb.dll+0x10", 120)));
    ASSERT_TRUE(index->recordArrival(groupCrash("c2", "1.1", "reverb.dll+0x10", 200)));
    ASSERT_TRUE(index->recordArrival(groupCrash("c3", "1.0", "reverb.dll+0x10", 300)));
    ASSERT_TRUE(index->recordArrival(groupCrash("d1", "1.1", "reverb.dll!Named", 250)));
    GroupPage page = allGroups(*index);
    const std::int64_t from = groupWith(page, "reverb.dll+0x10")->id;
    const std::int64_t to = groupWith(page, "reverb.dll!Named")->id;
    struct Step {
        const char* sha256;
        const char* from;      // the first group afterwards: "crashes/arrivals versions first..last newest"
        const char* to;
    };
    const Step steps[] = {
        {"c3", "2/3 1.1:1/1 1.0:1/2 1.0..1.1 c2", "2/2 1.1:1/1 1.0:1/1 1.1..1.0 c3"},   // its newest
        {"c1", "1/1 1.1:1/1 1.1..1.1 c2", "3/4 1.1:1/1 1.0:2/3 1.0..1.0 c3"},          // its first, and a version
        {"c2", "0/0  1.1..1.1 c2", "4/5 1.1:2/2 1.0:2/3 1.0..1.0 c3"},                  // its last
    };
    auto text = [&](std::int64_t id) {
        auto group = groupById(*index, id);
        return countsText(*group) + " " + group->firstVersion + ".." + group->lastVersion + " " + group->newestSha256;
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.sha256);
        ASSERT_TRUE(index->finishProcessingJob(step.sha256, "{}", {}, "", "reverb.dll!Named"));
        EXPECT_EQ(text(from), step.from);
        EXPECT_EQ(text(to), step.to);
        expectVersionCountsAgree();
    }
    // The emptied group is not listed and says where its crashes went.
    EXPECT_EQ(signaturesOf(allGroups(*index)), (std::vector<std::string>{"reverb.dll!Named"}));
    EXPECT_EQ(groupById(*index, from)->emptiedInto, to);
    EXPECT_EQ(groupById(*index, to)->firstSeenMs, 100);
}

// A group named by an offset (its symbols were missing) is told of only when
// it still has crashes 10 minutes after it was made; one whose crash moved to
// a named group meanwhile is dropped and the named group told of instead. An
// ignored group tells nothing.
TEST_P(CrashIndexTest, OffsetGroupsWaitAndIgnoredGroupsAreQuiet) {
    database().location().queueGroupEvents = true;
    auto index = database().open();
    ASSERT_TRUE(index);
    const std::int64_t now = nowMs();
    ASSERT_TRUE(index->recordArrival(groupCrash("s1", "1.0", "plugin.dll+0x1428", 100)));
    ASSERT_TRUE(index->recordArrival(groupCrash("s2", "1.0", "plugin.dll+0x2000", 100)));
    ASSERT_TRUE(index->recordArrival(groupCrash("s3", "1.0", "plugin.dll!quiet", 100)));
    for (const char* sha256 : {"s1", "s2", "s3"}) ASSERT_TRUE(index->finishProcessingJob(sha256, "{}", {}));
    const std::int64_t quiet = groupWith(allGroups(*index), "plugin.dll!quiet")->id;
    EXPECT_EQ(triage(*index, quiet, "ignore").outcome, TriageOutcome::Done);
    ASSERT_TRUE(index->finishProcessingJob("s2", "{}", {}, "", "plugin.dll!named"));
    ASSERT_TRUE(index->recordArrival(groupCrash("s4", "1.1", "plugin.dll!quiet", 200))); // no event either

    auto claimAll = [&](std::int64_t atMs) {
        std::vector<std::string> told;
        for (;;) {
            auto event = index->claimGroupEvent(atMs, 60'000);
            EXPECT_TRUE(event) << event.error;
            if (!event || !event->has_value()) return told;
            told.push_back((*event)->kind + " " + (*event)->signature);
            EXPECT_TRUE(index->markGroupEventSent((*event)->id));
        }
    };
    EXPECT_EQ(claimAll(now), (std::vector<std::string>{"new plugin.dll!named"}));
    EXPECT_EQ(claimAll(now + 9 * 60 * 1000), std::vector<std::string>{});
    EXPECT_EQ(claimAll(now + 11 * 60 * 1000), (std::vector<std::string>{"new plugin.dll+0x1428"}));
}

// Crashes processed before inlined calls counted as frames are signed again
// from their stored reports when the index is opened: moved to the group of the
// inlined function (following a merge), counted by their share, once.
TEST_P(CrashIndexTest, StoredCrashesAreSignedAgainWithTheirInlinedFrames) {
    auto report = [](bool inlined) {
        CrashReport processed;
        ReportFrame top;
        top.module = "reverb.dll";
        top.function = "apply_diffusion";
        if (inlined) top.inlined = {{"store_tail", "tail.h", 3}};
        processed.frames = {top};
        return crashReportJson(processed);
    };
    {
        auto index = database().open();
        ASSERT_TRUE(index);
        for (const char* name : {"i1", "i2", "p1"})
            ASSERT_TRUE(index->recordArrival(groupCrash(name, "1.0", "reverb.dll+0x10", 100)));
        ASSERT_TRUE(index->recordArrival(groupCrash("t1", "1.1", "reverb.dll!store_tail", 200)));
        ASSERT_TRUE(index->recordArrival(groupCrash("m1", "1.1", "reverb.dll!merged", 300)));
        // As an older processor filed them: under the function the call was inlined into.
        for (const char* name : {"i1", "i2"})
            ASSERT_TRUE(index->finishProcessingJob(name, report(true), {}, "", "reverb.dll!apply_diffusion"));
        ASSERT_TRUE(index->finishProcessingJob("p1", report(false), {}, "", "reverb.dll!apply_diffusion"));
        GroupPage page = allGroups(*index);
        EXPECT_EQ(countsText(*groupWith(page, "reverb.dll!apply_diffusion")), "3/3 1.0:3/3");
        // store_tail is merged into another group: the merge is kept, and followed.
        EXPECT_EQ(triage(*index, groupWith(page, "reverb.dll!store_tail")->id, "merge",
                         groupWith(page, "reverb.dll!merged")->id)
                      .outcome,
                  TriageOutcome::Done);
    }
    // The step that marks them runs with the migration; here the rows are marked as it would.
    database().run("UPDATE crashes SET signature_rule = 0 WHERE sha256 IN ('i1', 'i2', 'p1')");
    auto index = database().open();
    ASSERT_TRUE(index);
    GroupPage page = allGroups(*index);
    EXPECT_EQ(countsText(*groupWith(page, "reverb.dll!apply_diffusion")), "1/1 1.0:1/1");
    EXPECT_EQ(countsText(*groupWith(page, "reverb.dll!merged")), "4/4 1.1:2/2 1.0:2/2");
    EXPECT_EQ(findCrash(*index, "i1")->signature, "reverb.dll!store_tail");
    EXPECT_EQ(findCrash(*index, "p1")->signature, "reverb.dll!apply_diffusion");
    EXPECT_EQ(database().run("SELECT COUNT(*) FROM crashes WHERE signature_rule = 0"), "0");
    expectVersionCountsAgree();
}

// "Fixed in" takes dotted numbers, a leading v dropped; anything that would
// not compare as a version is refused.
TEST(FixedInVersion, TakesDottedNumbersOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.1.0", "1.1.0"},   {"v1.1.0", "1.1.0"},   {"V2", "2"},        {" 1.2 ", "1.2"},
        {"10.0.19045.1", "10.0.19045.1"},          {"v", nullptr},      {"", nullptr},
        {"1.1.0-beta", nullptr}, {"1..2", nullptr}, {".1", nullptr},    {"1.", nullptr},
        {"vv1", nullptr},     {"latest", nullptr},   {"1.2.3.4.5.6.7.8", "1.2.3.4.5.6.7.8"},
        {"1.2.3.4.5.6.7.8.9", nullptr}, {"1 .2", nullptr},
    };
    for (const auto& [typed, expected] : cases) {
        SCOPED_TRACE(typed);
        auto parsed = parseFixedInVersion(typed);
        EXPECT_EQ(parsed.has_value(), expected != nullptr);
        if (parsed && expected) { EXPECT_EQ(*parsed, expected); }
    }
    EXPECT_FALSE(parseFixedInVersion(std::string(65, '1')));
}


INSTANTIATE_TEST_SUITE_P(Databases, CrashIndexTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
                         });

} // namespace
} // namespace crashreporter
