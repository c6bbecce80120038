/*
 * Points the home folder at a scratch folder, then checks the three crash-dump folder candidates
 * and that collecting them keeps only the paths that exist, in candidate order.
 */
#include <gtest/gtest.h>

#include "dumps/crash_dump_folders.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

using testing::writeFile;

TEST(CrashDumpFolders, AnythingThatExistsCountsInCandidateOrder) {
    std::filesystem::path profile = testing::scratchFolder("profile");
#ifdef _WIN32
    // The candidates are composed under this variable, so it must be set before asking for them to
    // keep them inside the scratch folder.
    testing::setEnvironment("USERPROFILE", profile.string().c_str());
#else
    testing::setEnvironment("HOME", profile.string().c_str());
#endif
    std::vector<std::filesystem::path> candidates = crashDumpFolderCandidates();
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], profile / "AppData" / "Local" / "CrashDumps");
    EXPECT_EQ(candidates[1], profile / "Documents" / "Steinberg" / "CrashDumps");
    EXPECT_EQ(candidates[2], profile / "AppData" / "Roaming" / "Ableton" / "Live Reports" / "Temp");
    EXPECT_TRUE(collectCrashDumpFolders().empty());
    std::filesystem::create_directories(candidates[2]);
    EXPECT_EQ(collectCrashDumpFolders(), std::vector<std::filesystem::path>{candidates[2]});
    // A regular file, not a folder, still counts, and it is listed ahead of the third candidate.
    writeFile(candidates[0], "a regular file named CrashDumps");
    EXPECT_EQ(collectCrashDumpFolders(), (std::vector<std::filesystem::path>{candidates[0], candidates[2]}));
#ifndef _WIN32
    // Creating the link needs its parent folder to exist.
    std::filesystem::create_directories(candidates[1].parent_path());
    std::filesystem::create_symlink(profile / "gone", candidates[1]);
    EXPECT_EQ(collectCrashDumpFolders().size(), 2u); // a dangling link is left out
    // The link now resolves to a folder, so all three candidates are kept.
    std::filesystem::create_directories(profile / "gone");
    EXPECT_EQ(collectCrashDumpFolders(), candidates); // a link to a folder counts, as composed
#endif
}

} // namespace
} // namespace crashreporter
