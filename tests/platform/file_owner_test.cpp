/*
 * Tests the owner checks. isTrustedOwnerSid compares an owner's SID text against a fixed set of
 * administrative accounts plus the running user's SID. fileOwnerTrust turns a real file into
 * Trusted, Untrusted or Unknown. On POSIX a group-writable file of one's own counts as Untrusted.
 * On Windows a file whose owner is set to the ordinary Users group does too, but only once the
 * system is shown to have really kept that owner.
 */
#include <gtest/gtest.h>

#include "platform/file_owner.h"
#include "tests/support/test_paths.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace crashreporter {
namespace {

// Only exact matches count. The case "S-1-5-32-5440" is the Administrators text with one more
// digit and must fail, so matching on a prefix is not enough.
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
    // An empty user SID must not make an empty owner trusted, so two equal strings alone do not
    // earn trust.
    EXPECT_FALSE(isTrustedOwnerSid("", ""));
}

TEST(FileOwner, FilesOfThisUser) {
    std::filesystem::path folder = testing::scratchFolder("owner");
    testing::writeFile(folder / "mine.json", "{}");
    EXPECT_EQ(fileOwnerTrust(folder / "mine.json"), FileTrust::Trusted);
    // A file that cannot be found gives Unknown rather than either verdict.
    EXPECT_EQ(fileOwnerTrust(folder / "missing.json"), FileTrust::Unknown);
#ifndef _WIN32
    ::chmod((folder / "mine.json").c_str(), 0664);
    EXPECT_EQ(fileOwnerTrust(folder / "mine.json"), FileTrust::Untrusted); // the group may rewrite it
#endif
}

#ifdef _WIN32
TEST(FileOwner, AFileGivenToOrdinaryUsersIsNotTrusted) {
    std::filesystem::path file = testing::scratchFolder("owner-win") / "planted.json";
    testing::writeFile(file, "{}");
    PSID users = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &users)); // BUILTIN\Users
    // The Users SID is freed right after the call, and the status is checked only afterwards, so
    // the SID is released on both paths.
    DWORD status = SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION, users, nullptr, nullptr, nullptr);
    LocalFree(users);
    // Changing the owner can need privileges the test run lacks, so a refusal skips instead of
    // failing.
    if (status != ERROR_SUCCESS) GTEST_SKIP() << "this system does not let the owner be changed: " << status;
    // Wine takes the new owner without keeping it: say so rather than pass or fail on it.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    LPWSTR ownerText = nullptr;
    // The owner is read back to confirm the change took. owner points into descriptor, so its text
    // is made before descriptor is freed.
    ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                    nullptr, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(ConvertSidToStringSidW(owner, &ownerText));
    bool kept = std::wstring(ownerText) == L"S-1-5-32-545";
    LocalFree(ownerText);
    LocalFree(descriptor);
    if (!kept) GTEST_SKIP() << "this system does not keep a file's owner";
    // The verdict is checked only when the file really belongs to Users.
    EXPECT_EQ(fileOwnerTrust(file), FileTrust::Untrusted);
}
#endif

} // namespace
} // namespace crashreporter
