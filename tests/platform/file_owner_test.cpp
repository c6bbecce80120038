#include <gtest/gtest.h>

#include "platform/file_owner.h"
#include "tests/support/test_paths.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace crashreporter {
namespace {

TEST(FileOwner, AdministratorClassOrTheUserOnly) {
    const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
    const std::pair<std::string, bool> cases[] = {
        {"S-1-5-32-544", true},  // Administrators
        {"S-1-5-18", true},      // SYSTEM
        {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true}, // TrustedInstaller
        {user, true},
        {"S-1-5-21-1004336348-1177238915-682003330-1002", false}, // another user of the machine
        {"S-1-5-32-545", false}, // Users
        {"S-1-1-0", false},      // Everyone
        {"S-1-5-11", false},     // Authenticated Users
        {"S-1-5-32-5440", false},
        {"", false},
    };
    for (const auto& [owner, trusted] : cases) EXPECT_EQ(isTrustedOwnerSid(owner, user), trusted) << owner;
    EXPECT_FALSE(isTrustedOwnerSid("", ""));
}

TEST(FileOwner, FilesOfThisUser) {
    std::filesystem::path folder = testing::scratchFolder("owner");
    testing::writeFile(folder / "mine.json", "{}");
    EXPECT_EQ(fileOwnerTrust(folder / "mine.json"), FileTrust::Trusted);
    EXPECT_EQ(fileOwnerTrust(folder / "missing.json"), FileTrust::Unknown);
#ifndef _WIN32
    ::chmod((folder / "mine.json").c_str(), 0664);
    EXPECT_EQ(fileOwnerTrust(folder / "mine.json"), FileTrust::Untrusted); // the group may rewrite it
#endif
}

} // namespace
} // namespace crashreporter
