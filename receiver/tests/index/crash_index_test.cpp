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

} // namespace
} // namespace crashreporter
