// Signing in: the session's id and cookie, the sign-in page, where to go
// after it, and how guessing is slowed. Pure: texts in, texts out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

// A session ends after 12 hours without use, and 7 days after sign-in at most.
inline constexpr std::int64_t sessionIdleMs = 12LL * 3600 * 1000;
inline constexpr std::int64_t sessionLifetimeMs = 7LL * 24 * 3600 * 1000;
// Failed sign-ins are counted in the index under subjects; past a subject's
// allowance within the window, further tries it covers are refused (429)
// until the window has passed.
inline constexpr std::int64_t signInFailureWindowMs = 15LL * 60 * 1000;
// One user from one address: a person mistyping.
inline constexpr int userAddressFailuresAllowed = 5;
// One user from anywhere, and one address for any names: higher, so that
// strangers cannot lock a user out with a few tries from a few addresses, nor
// one colleague's typos everybody behind the same address.
inline constexpr int userFailuresAllowed = 50;
inline constexpr int addressFailuresAllowed = 50;

struct SignInLimit {
    std::string subject; // "user:<name>", "address:<block>", "user-address:<name> <block>"
    int allowed = 0;
    bool perUser = false; // never holds back a browser with the user's device cookie (device_cookie.h)
};
// The counts a sign-in for `typedName` from `addressBlock` (client_address.h:
// the address, or an IPv6 address's /64) is held to. A name that cannot be a
// user's counts as "(not a name)": the index never holds what a guesser typed
// beyond the names' own form.
std::vector<SignInLimit> signInLimits(std::string_view typedName, std::string_view addressBlock);

inline constexpr std::string_view sessionCookieName = "crashreporter-session";
// The sign-in form's fields.
inline constexpr std::string_view userField = "user";
inline constexpr std::string_view passwordField = "password";
inline constexpr std::string_view nextField = "next";

// A new session id: 256 random bits as 64 lower-case hex digits; nothing when
// the system gives no randomness.
std::optional<std::string> drawSessionId();
// What the index keeps of a session id: its SHA-256 (lower-case hex).
std::string sessionIdHash(std::string_view sessionId);

// The Set-Cookie value of a new session (RFC 6265 4.1): HttpOnly,
// SameSite=Lax, Path=/, its Max-Age the session's lifetime, and Secure when
// the pages are reached over HTTPS.
std::string sessionCookie(std::string_view sessionId, bool secure);
// The Set-Cookie value that removes it.
std::string endedSessionCookie(bool secure);
// The value of the first cookie called `name` in a Cookie header (RFC 6265 5.4).
std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name);
// The session id in a Cookie header, when it has the form of one.
std::optional<std::string> sessionIdFromCookies(std::string_view cookieHeader);

// `next` when it is a path on this server ("/..." but not "//..." or "/\...",
// printable ASCII, at most 512 bytes), else "/": never a redirect elsewhere.
std::string localNextPath(std::string_view next);

// How long to wait (whole seconds, at least 1) before a sign-in may be tried
// again, given the newest failures of a subject (newest first) and its
// allowance within `windowMs`, at `nowMs`; 0 when it may be tried now.
std::int64_t signInRetryAfterSeconds(const std::vector<std::int64_t>& newestFailuresMs, int allowed,
                                     std::int64_t windowMs, std::int64_t nowMs);

// The sign-in page: user and password fields, `next` hidden, the anti-forgery
// value, and a line (`notice`) above the form when a try failed.
std::string renderSignInPage(const std::string& next, const std::string& antiForgery, const std::string& notice);

// The line at the top of a signed-in page: who is signed in, with which role,
// and the sign-out form.
std::string renderAccountLine(const std::string& userName, std::string_view role, const std::string& antiForgery);

} // namespace crashreporter
