// The index's behaviour, the same tests on each database: SQLite in a file of
// the test's own, and PostgreSQL in a database of the test's own on the server
// named by CRASHREPORTER_TEST_DATABASE (ctest starts one with
// scripts/test-postgres.sh and sets it).
#include "receiver/index/crash_index.h"
#include "receiver/index/sqlite_crash_index.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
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

private:
    std::unique_ptr<TestDatabase> database_;
};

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
    EXPECT_EQ(database().run("SELECT COUNT(*) || ' ' || MAX(version) FROM schema_version"), "4 4");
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
    EXPECT_EQ(database().run("SELECT COUNT(*) || ' ' || COUNT(DISTINCT version) FROM schema_version"), "4 4");
}

// The claim's choice of the next job (its text as in the index) reads the
// waiting jobs' index in order, with no sort over every crash, and a crash's
// symbol list is found by its SHA-256 without a scan.
TEST_P(CrashIndexTest, TheQueueAndTheSymbolListAreReadThroughIndexes) {
    ASSERT_TRUE(database().open());
    std::string nextJob = database().plan(
        "SELECT sha256 FROM crashes WHERE processing_state IN ('pending', 'running') "
        "AND (processing_state = 'pending' OR processing_lease_ms < 5) "
        "ORDER BY processing_state, last_received_ms LIMIT 1" +
        std::string(onPostgres() ? " FOR UPDATE SKIP LOCKED" : ""));
    EXPECT_NE(nextJob.find("crashes_waiting"), std::string::npos) << nextJob;
    EXPECT_EQ(nextJob.find(onPostgres() ? "Sort" : "TEMP B-TREE"), std::string::npos) << nextJob;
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
            many.push_back(crash);
        }
        ASSERT_TRUE(index->addCrashes(many, error));
    }
    {
        // Two pages in the middle of the file: table leaves, past the roots at its start.
        auto middle = std::filesystem::file_size(file) / 2 / 4096 * 4096;
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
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

INSTANTIATE_TEST_SUITE_P(Databases, CrashIndexTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
                         });

} // namespace
} // namespace crashreporter
