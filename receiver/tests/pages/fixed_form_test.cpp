/*
 * Tests the pieces that guard and read a form post carrying a fixed version. antiForgeryValue and
 * antiForgeryValid tie a 64-character value to a secret, page token, group id and time, and
 * drawAntiForgerySecret supplies fresh 32-byte secrets. crossSiteRefusal judges request headers,
 * and urlEncodedField with acceptableFixedVersion read and vet the submitted fields. Each test
 * runs a table of labelled cases and prints the label on failure.
 */
#include "receiver/pages/fixed_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

constexpr std::int64_t hourMs = 3600LL * 1000;

// A value opens only its own group's form, under the same token and secret, for
// one to two hours.
TEST(FixedForm, AnAntiForgeryValueHoldsForItsGroupTokenSecretAndTime) {
    const std::string secret(32, '\x5A'), token = "page-token-0123456789";
    // made sits ten minutes after the base time. Because made + 1 gives the same value, the value
    // follows a coarse time window rather than the exact millisecond.
    const std::int64_t made = 1'765'000'000'000LL + 10 * 60 * 1000;
    const std::string value = antiForgeryValue(secret, token, 42, made);
    EXPECT_EQ(value.size(), 64u);
    EXPECT_EQ(value, antiForgeryValue(secret, token, 42, made + 1));
    struct Case {
        const char* label;
        std::string value, secret, token;
        std::int64_t groupId, nowMs;
        bool valid;
    };
    // Changing any single input must invalidate the value. Drawing a new secret, as after a
    // restart, also voids every earlier value.
    const std::vector<Case> cases = {
        {"the same page", value, secret, token, 42, made, true},
        {"an hour later", value, secret, token, 42, made + hourMs, true},
        {"two hours later", value, secret, token, 42, made + 2 * hourMs, false},
        {"another group", value, secret, token, 43, made, false},
        {"another token", value, secret, token + "x", 42, made, false},
        {"after a restart (another secret)", value, std::string(32, '\x5B'), token, 42, made, false},
        {"missing", "", secret, token, 42, made, false},
        {"one character changed", value.substr(0, 63) + (value[63] == '0' ? "1" : "0"), secret, token, 42, made, false},
        {"upper case", [&] { std::string v = value; for (char& c : v) c = static_cast<char>(std::toupper(c)); return v; }(),
         secret, token, 42, made, value.find_first_of("abcdef") == std::string::npos},
    };
    // The upper-case case expects success only when uppercasing changes nothing, so the comparison
    // is exact rather than case-insensitive.
    for (const Case& c : cases)
        EXPECT_EQ(antiForgeryValid(c.value, c.secret, c.token, c.groupId, c.nowMs), c.valid) << c.label;
    // Group ids that share a leading digit, 42 and 4, must still give different values.
    EXPECT_NE(antiForgeryValue(secret, token, 42, made), antiForgeryValue(secret, token, 4, made));
    // Each draw returns an optional secret of 32 bytes, and two draws must differ.
    auto first = drawAntiForgerySecret(), second = drawAntiForgerySecret();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);
}

TEST(FixedForm, OnlyPostsFromTheReceiversOwnPagesPass) {
    struct Case {
        const char* label;
        // Host, Origin, fetch-site and Referer, in that order; each of the last three may be
        // absent.
        PostHeaders headers;
        bool passes;
    };
    // Origin, when present, decides alone, so a matching Referer cannot rescue another site.
    // Without Origin, any fetch-site other than same-origin refuses, even with a matching Referer.
    // With neither, the Referer's authority must equal the host; the host merely appearing in the
    // path does not count. Host names compare without case, ports must match, and an empty host
    // refuses.
    const std::vector<Case> cases = {
        {"own origin", {"127.0.0.1:8480", "http://127.0.0.1:8480", std::nullopt, std::nullopt}, true},
        {"own origin behind TLS", {"crashes.example.com", "https://crashes.example.com", "same-origin", std::nullopt}, true},
        {"host names compare without case", {"Crashes.Example.com", "https://crashes.example.COM", std::nullopt, std::nullopt}, true},
        {"another port", {"127.0.0.1:8480", "http://127.0.0.1:9999", "same-origin", std::nullopt}, false},
        {"another site", {"crashes.example.com", "https://evil.example", std::nullopt, "https://crashes.example.com/"}, false},
        {"a longer host", {"crashes.example.com", "https://crashes.example.com.evil.example", std::nullopt, std::nullopt}, false},
        {"opaque origin", {"127.0.0.1:8480", "null", "same-origin", std::nullopt}, false},
        {"not http", {"127.0.0.1:8480", "ftp://127.0.0.1:8480", std::nullopt, std::nullopt}, false},
        {"no origin, same-origin fetch", {"127.0.0.1:8480", std::nullopt, "same-origin", std::nullopt}, true},
        {"no origin, cross-site fetch", {"127.0.0.1:8480", std::nullopt, "cross-site", "http://127.0.0.1:8480/"}, false},
        {"no origin, same-site fetch", {"127.0.0.1:8480", std::nullopt, "same-site", std::nullopt}, false},
        {"referer of a group page", {"127.0.0.1:8480", std::nullopt, std::nullopt, "http://127.0.0.1:8480/group/3?token=x"}, true},
        {"referer of another site", {"127.0.0.1:8480", std::nullopt, std::nullopt, "http://127.0.0.1:9999/group/3"}, false},
        {"referer with the host in its path", {"a.example", std::nullopt, std::nullopt, "http://b.example/a.example/"}, false},
        {"nothing at all", {"127.0.0.1:8480", std::nullopt, std::nullopt, std::nullopt}, false},
        {"no host", {"", "http://127.0.0.1:8480", std::nullopt, std::nullopt}, false},
    };
    // An empty result means the post passes; any text is a refusal.
    for (const Case& c : cases) EXPECT_EQ(crossSiteRefusal(c.headers).empty(), c.passes) << c.label;
}

TEST(FixedForm, ReadsUrlEncodedFieldsAndChecksTheVersion) {
    // %2B decodes to a plus and a plus to a space, the malformed %zz is kept as written, a bare
    // key reads as empty, and the first of two version fields wins.
    const std::string body = "version=1.2%2B3+beta&antiForgery=ab%zz&empty=&bare&version=2";
    EXPECT_EQ(urlEncodedField(body, "version"), "1.2+3 beta");
    EXPECT_EQ(urlEncodedField(body, "antiForgery"), "ab%zz");
    EXPECT_EQ(urlEncodedField(body, "empty"), "");
    EXPECT_EQ(urlEncodedField(body, "bare"), "");
    EXPECT_EQ(urlEncodedField(body, "missing"), std::nullopt);
    EXPECT_EQ(urlEncodedField("", "version"), std::nullopt);
    // Empty input, a space, a newline and 65 characters are refused, while dotted numbers with a
    // hyphenated suffix pass.
    for (const char* good : {"1.1", "2.0.0-rc1", "1"}) EXPECT_TRUE(acceptableFixedVersion(good)) << good;
    for (const std::string& bad : {std::string(), std::string("1.2 beta"), std::string(65, '1'), std::string("1\n")})
        EXPECT_FALSE(acceptableFixedVersion(bad)) << bad;
}

} // namespace
} // namespace crashreporter
