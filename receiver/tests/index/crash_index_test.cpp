#include "receiver/index/crash_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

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

void runSql(const std::filesystem::path& file, const char* sql) {
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &database), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(database, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(database);
}

// A failing query is an error, never an empty answer that reads as "no crashes".
TEST(CrashIndex, EveryQueryReportsFailureInsteadOfAnEmptyAnswer) {
    auto file = testing::scratchFolder("index-fail") / "index.sqlite3";
    std::string error;
    auto index = CrashIndex::open(file, error);
    ASSERT_TRUE(index) << error;
    ASSERT_TRUE(index->addCrashes({crashNumber(1), crashNumber(2)}, error)) << error;
    ASSERT_TRUE(index->moduleSummaries(10));
    EXPECT_EQ(index->moduleSummaries(10)->size(), 2u);
    EXPECT_EQ(index->newestCrashes(10)->size(), 2u);
    EXPECT_TRUE(index->find(crashNumber(1).sha256)->has_value());
    EXPECT_FALSE(index->find(std::string(64, 'f'))->has_value());

    runSql(file, "ALTER TABLE crashes RENAME TO elsewhere");
    struct Case {
        const char* label;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"moduleSummaries", index->moduleSummaries(10).error},
        {"newestCrashes", index->newestCrashes(10).error},
        {"find", index->find(crashNumber(1).sha256).error},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error, "no such table: crashes") << c.label;
    EXPECT_FALSE(index->recordArrival(crashNumber(3)).has_value());
}

TEST(CrashIndex, AddedRowsKeepTheirCountsAndTimesAndSkipKnownKeys) {
    auto file = testing::scratchFolder("index-add") / "index.sqlite3";
    std::string error;
    auto index = CrashIndex::open(file, error);
    ASSERT_TRUE(index);
    ASSERT_TRUE(index->addCrashes({crashNumber(4)}, error));
    StoredCrash again = crashNumber(4);
    again.arrivals = 99;
    ASSERT_TRUE(index->addCrashes({again, crashNumber(5)}, error));
    auto row = index->find(crashNumber(4).sha256);
    ASSERT_TRUE(row && row->has_value());
    EXPECT_EQ((**row).arrivals, 5);
    EXPECT_EQ((**row).firstReceivedMs, 1004);
    EXPECT_EQ((**row).lastReceivedMs, 2004);
    EXPECT_EQ(index->recordArrival(crashNumber(5)), 7);
}

TEST(CrashIndex, ADamagedFileIsRefusedAtOpenWithTheWayToRebuildIt) {
    auto file = testing::scratchFolder("index-damaged") / "index.sqlite3";
    {
        std::string error;
        auto index = CrashIndex::open(file, error);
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
    EXPECT_FALSE(CrashIndex::open(file, error));
    EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
    EXPECT_NE(error.find("--reindex"), std::string::npos) << error;
    // What is still readable comes back: the rows on the pages left whole.
    std::vector<std::string> wanted;
    for (int i = 0; i < 200; ++i) wanted.push_back(std::to_string(100000 + i) + std::string(58, 'b'));
    auto rows = CrashIndex::readableRows(file, wanted);
    EXPECT_GT(rows.size(), 0u);
    EXPECT_LT(rows.size(), 200u);
}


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

std::unique_ptr<CrashIndex> openIndex(const std::filesystem::path& file) {
    std::string error;
    auto index = CrashIndex::open(file, error);
    EXPECT_TRUE(index) << error;
    return index;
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
        ASSERT_TRUE(crash && crash->has_value());
        EXPECT_EQ((*crash)->arrivals, 3);
        EXPECT_EQ(index->processingStatus("aa")->state, "pending");
    }
    // Opening again runs nothing twice.
    ASSERT_TRUE(openIndex(file));
    runSql(file, "INSERT INTO schema_version VALUES (99)");
    std::string error;
    EXPECT_FALSE(CrashIndex::open(file, error));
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
