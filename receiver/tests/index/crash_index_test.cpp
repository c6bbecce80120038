#include "receiver/index/crash_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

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

IndexLocation sqliteAt(const std::filesystem::path& file) {
    IndexLocation location;
    location.sqliteFile = file;
    return location;
}

std::unique_ptr<CrashIndex> openIndex(const std::filesystem::path& file) {
    std::string error;
    auto index = openCrashIndex(sqliteAt(file), error);
    EXPECT_TRUE(index) << error;
    return index;
}

void runSql(const std::filesystem::path& file, const char* sql) {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(database);
    sqlite3_close(database);
}

// An index made before versions were kept: its rows survive and become jobs.
TEST(CrashIndexSchema, MigratesAnIndexWithoutVersionsAndRefusesANewerOne) {
    auto file = testing::scratchFolder("schema") / "index.sqlite3";
    runSql(file, R"sql(
        CREATE TABLE crashes (sha256 TEXT NOT NULL UNIQUE, product TEXT NOT NULL, platform TEXT NOT NULL,
          version TEXT NOT NULL, os_version TEXT NOT NULL, dump_name TEXT NOT NULL, dump_size INTEGER NOT NULL,
          has_exception INTEGER NOT NULL, exception_code INTEGER NOT NULL, exception_address INTEGER NOT NULL,
          module_name TEXT NOT NULL, module_version TEXT NOT NULL, first_received_ms INTEGER NOT NULL,
          last_received_ms INTEGER NOT NULL, arrivals INTEGER NOT NULL);
        INSERT INTO crashes VALUES ('aa', 'Reverb', 'Windows', '1.0', '10', 'a.dmp', 5, 0, 0, 0, '', '', 1, 2, 3);
    )sql");
    {
        auto index = openIndex(file);
        auto crash = index->find("aa");
        ASSERT_TRUE(crash);
        EXPECT_EQ(crash->arrivals, 3);
        EXPECT_EQ(index->processingStatus("aa")->state, "pending");
    }
    // Opening again runs nothing twice.
    ASSERT_TRUE(openIndex(file));
    runSql(file, "INSERT INTO schema_version VALUES (99)");
    std::string error;
    EXPECT_FALSE(openCrashIndex(sqliteAt(file), error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST(CrashIndexQueue, ClaimsOldestFirstAndEachJobOnce) {
    auto index = openIndex(testing::scratchFolder("queue") / "index.sqlite3");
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

    ASSERT_TRUE(index->finishProcessingJob("old", R"({"frames":[]})", {"plugin.pdb/ABC1"}));
    auto status = index->processingStatus("old");
    EXPECT_EQ(status->state, "done");
    EXPECT_EQ(status->processed, R"({"frames":[]})");
}

// A processor that dies holds its job only until the lease ends; a job that
// keeps failing ends as failed with its reason after the last try.
TEST(CrashIndexQueue, LeasesEndAndTriesAreBounded) {
    auto index = openIndex(testing::scratchFolder("leases") / "index.sqlite3");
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

TEST(CrashIndexQueue, SymbolsArrivingRequeueTheCrashesThatLackedThem) {
    auto index = openIndex(testing::scratchFolder("requeue") / "index.sqlite3");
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

} // namespace
} // namespace crashreporter
