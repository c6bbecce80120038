/*
 * Checks the sign-in helpers: cleaning the redirect target, drawing and hashing session ids,
 * building and reading session and device cookies, limiting failed tries, checking name and
 * password rules, hashing passwords with Argon2id, and binding anti-forgery values to their
 * actions. Every helper takes the current time as an argument, so the tests fix the clock and can
 * check exact boundaries. The device cookie and anti-forgery checks use the same secret to make a
 * value and to verify it, and any change to the user, time or action makes verification fail.
 */
#include "receiver/pages/sign_in.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "receiver/index/password_hash.h"
#include "receiver/pages/device_cookie.h"
#include "receiver/pages/fixed_form.h"

namespace crashreporter {
namespace {

// Any target that a browser could treat as another host or scheme falls back to "/". The same
// happens for a target that contains a space, CR or LF, or one that is 601 bytes long.
TEST(SignIn, NextIsOnlyEverALocalPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"},
        {"/group/12?page=2#crashes", "/group/12?page=2#crashes"},
        {"", "/"},
        {"//evil.example/", "/"},
        {"/\\evil.example", "/"},
        {"https://evil.example/", "/"},
        {"javascript:alert(1)", "/"},
        {"/a b", "/"},
        {"/a\r\nSet-Cookie: x=1", "/"},
        {"/" + std::string(600, 'a'), "/"},
    };
    for (const auto& [next, expected] : cases) EXPECT_EQ(localNextPath(next), expected) << next;
}

TEST(SignIn, SessionIdsAreRandomHexAndKeptHashed) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        // Drawing can fail and return nothing, so the test stops before it dereferences the
        // result.
        auto id = drawSessionId();
        ASSERT_TRUE(id);
        EXPECT_EQ(id->size(), 64u);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(*id);
    }
    // 100 distinct values out of 100 draws show that the ids are not repeated.
    EXPECT_EQ(ids.size(), 100u);
    // The SHA-256 of "abc" (FIPS 180-2, B.1).
    EXPECT_EQ(sessionIdHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SignIn, CookiesCarryTheirFlagsAndAreReadBack) {
    const std::string id(64, 'a');
    // 604800 seconds is 7 days. Secure is added only when the second argument is true.
    EXPECT_EQ(sessionCookie(id, false),
              "crashreporter-session=" + id + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
    EXPECT_EQ(sessionCookie(id, true),
              "crashreporter-session=" + id + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax; Secure");
    // Max-Age=0 with an empty value tells the browser to drop the session.
    EXPECT_EQ(endedSessionCookie(true), "crashreporter-session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax; Secure");
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"crashreporter-session=" + id, id},
        {"theme=dark; crashreporter-session=" + id + "; other=1", id},
        {"crashreporter-session=" + std::string(64, 'A'), std::nullopt},
        {"crashreporter-session=" + id.substr(1), std::nullopt},
        {"xcrashreporter-session=" + id, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [header, expected] : cases) EXPECT_EQ(sessionIdFromCookies(header), expected) << header;
}

TEST(SignIn, TriesOpenAgainWhenTheOldestOfTheAllowedFailuresLeavesTheWindow) {
    constexpr std::int64_t minute = 60'000;
    constexpr std::int64_t window = 15 * minute;
    const std::int64_t now = 100 * minute;
    EXPECT_EQ(signInRetryAfterSeconds({}, 5, window, now), 0);
    EXPECT_EQ(signInRetryAfterSeconds({now, now, now, now}, 5, window, now), 0);
    // With 5 tries allowed, the fifth failure, 5 minutes old, leaves the window 10 minutes from
    // now, so the wait is 600 seconds.
    EXPECT_EQ(signInRetryAfterSeconds({now, now, now, now, now - 5 * minute}, 5, window, now), 600);
    // A failure exactly 15 minutes old is already out of the window, so there is no wait.
    EXPECT_EQ(signInRetryAfterSeconds({now, now, now, now, now - 15 * minute}, 5, window, now), 0);
    // A failure one millisecond short of leaving gives a wait rounded up to 1 second, not down to
    // 0.
    EXPECT_EQ(signInRetryAfterSeconds({now, now, now, now, now - 15 * minute + 1}, 5, window, now), 1);
    std::vector<std::int64_t> fortyNine(49, now);
    EXPECT_EQ(signInRetryAfterSeconds(fortyNine, 50, window, now), 0);
    fortyNine.push_back(now - 10 * minute);
    // The fiftieth failure, 10 minutes old, leaves the 15-minute window in 5 minutes, so the wait
    // is 300 seconds.
    EXPECT_EQ(signInRetryAfterSeconds(fortyNine, 50, window, now), 300);
}

TEST(SignIn, FailuresCountByUserAndAddressByUserAndByAddressBlock) {
    // Three limits apply in this order: name with address, name alone, and address alone. Each has
    // its own count.
    auto limits = signInLimits("ada", "2001:db8:1:2::/64");
    ASSERT_EQ(limits.size(), 3u);
    EXPECT_EQ(limits[0].subject, "user-address:ada 2001:db8:1:2::/64");
    EXPECT_EQ(limits[0].allowed, 5);
    EXPECT_FALSE(limits[0].perUser);
    EXPECT_EQ(limits[1].subject, "user:ada");
    EXPECT_EQ(limits[1].allowed, 50);
    EXPECT_TRUE(limits[1].perUser); // the only one a device cookie passes
    EXPECT_EQ(limits[2].subject, "address:2001:db8:1:2::/64");
    EXPECT_EQ(limits[2].allowed, 50);
    EXPECT_FALSE(limits[2].perUser);
    // What is not a name is never stored as typed.
    EXPECT_EQ(signInLimits("<b>x", "10.0.0.1")[0].subject, "user-address:(not a name) 10.0.0.1");
    EXPECT_EQ(signInLimits("", "10.0.0.1")[1].subject, "user:(not a name)");
}

TEST(SignIn, ADeviceCookieNamesItsUserOnlyWithTheRightMacWithinItsLifetime) {
    const std::string secret(32, 's');
    const std::int64_t given = 1'800'000'000'000;
    // The value is the user, the issue time in milliseconds and a MAC, joined by '~'.
    const std::string value = deviceCookieValue("ada.o-neil@example", given, secret);
    EXPECT_EQ(value.rfind("ada.o-neil@example~1800000000000~", 0), 0u);
    const std::string cookie = "theme=dark; crashreporter-device=" + value;
    EXPECT_EQ(deviceCookieUser(cookie, secret, given), "ada.o-neil@example");
    // The cookie still holds at exactly the end of its lifetime. The first refused case shows it
    // fails one millisecond later.
    EXPECT_EQ(deviceCookieUser(cookie, secret, given + deviceCookieLifetimeMs), "ada.o-neil@example");
    const std::string mac = value.substr(value.rfind('~') + 1);
    std::string altered = value;
    altered.back() = altered.back() == 'a' ? 'b' : 'a';
    const std::pair<std::string, std::int64_t> refused[] = {
        {cookie, given + deviceCookieLifetimeMs + 1},                  // too old
        {cookie, given - 120'000},                                     // from the future
        {"crashreporter-device=eve~1800000000000~" + mac, given},      // another user under ada's MAC
        {"crashreporter-device=ada.o-neil@example~1800000000001~" + mac, given}, // another time
        {"crashreporter-device=" + altered, given},
        {"crashreporter-device=ada", given},
        {"crashreporter-device=~~", given},
        {"crashreporter-device=a b~1~" + mac, given},
        {"", given},
    };
    for (const auto& [header, now] : refused) EXPECT_EQ(deviceCookieUser(header, secret, now), std::nullopt) << header;
    EXPECT_EQ(deviceCookieUser(cookie, std::string(32, 't'), given), std::nullopt); // another receiver's secret
    // 15552000 seconds is 180 days. The cookie is sent only to /sign-in, and only on same-site
    // requests.
    EXPECT_EQ(deviceCookie("ada", given, secret, true),
              "crashreporter-device=" + deviceCookieValue("ada", given, secret) +
                  "; Path=/sign-in; Max-Age=15552000; HttpOnly; SameSite=Strict; Secure");
}

TEST(SignIn, NamesAndPasswordsHaveTheirLimits) {
    EXPECT_TRUE(acceptableUserName("tessa.o-neil_2@example"));
    // The empty name, a space, markup, a non-ASCII letter and 65 characters are all rejected.
    for (const std::string& name : {std::string(), std::string("a b"), std::string("<b>"), std::string("ä"), std::string(65, 'a')})
        EXPECT_FALSE(acceptableUserName(name)) << name;
    EXPECT_TRUE(acceptablePassword("twelve chars"));
    EXPECT_FALSE(acceptablePassword("eleven char"));
    // Length is counted in characters: each ä is two bytes, so 11 characters take 21 bytes and
    // still fall short of 12.
    EXPECT_FALSE(acceptablePassword("ääääääääääa")); // 11 characters in 21 bytes
    EXPECT_TRUE(acceptablePassword("äääääääääääa"));
    EXPECT_FALSE(acceptablePassword(std::string(maxPasswordBytes + 1, 'a')));
}

// The hash string begins with the algorithm's name and does not contain the password. Two hashes
// of the same password differ because each has its own salt.
TEST(SignIn, PasswordsAreArgon2idHashesThatOnlyTheirPasswordMatches) {
    auto hash = hashPassword("correct horse battery");
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(hash->find("correct"), std::string::npos);
    EXPECT_TRUE(passwordMatches(*hash, "correct horse battery"));
    EXPECT_FALSE(passwordMatches(*hash, "correct horse batterY"));
    // An empty or malformed stored hash never matches, so a missing user fails like a wrong
    // password.
    EXPECT_FALSE(passwordMatches("", "correct horse battery")); // no such user
    EXPECT_FALSE(passwordMatches("not a hash", "correct horse battery"));
    EXPECT_NE(*hashPassword("correct horse battery"), *hash); // salted
}

TEST(SignIn, EachFormsAntiForgeryValueHoldsForItsOwnAction) {
    const std::int64_t now = 10 * antiForgerySlotMs;
    std::string value = formAntiForgeryValue("secret", "page-token", "/sign-in", now);
    // A value made in one time slot is still accepted in the next slot but not two slots later.
    EXPECT_TRUE(formAntiForgeryValid(value, "secret", "page-token", "/sign-in", now + antiForgerySlotMs));
    EXPECT_FALSE(formAntiForgeryValid(value, "secret", "page-token", "/sign-in", now + 2 * antiForgerySlotMs));
    // A value is bound to its action path and its secret, so the same value fails for /sign-out or
    // under another secret.
    EXPECT_FALSE(formAntiForgeryValid(value, "secret", "page-token", "/sign-out", now));
    EXPECT_FALSE(formAntiForgeryValid(value, "other secret", "page-token", "/sign-in", now));
    EXPECT_FALSE(formAntiForgeryValid("", "secret", "page-token", "/sign-in", now));
}

} // namespace
} // namespace crashreporter
