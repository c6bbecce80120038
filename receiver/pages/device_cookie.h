// The device cookie: a browser that signed in as a user carries it, so that
// failed sign-ins for that user made by anyone else never hold that browser
// back (sign_in.h, the per-user count), nor does the receiver-wide budget.
// Its value is "<user>~<issued, Unix ms>~<HMAC-SHA256 hex>", the HMAC (RFC
// 2104) keyed with a secret the receivers keep over the user and the time it
// was given: only a receiver can make one, and it names one user. Pure: texts
// in, texts out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crashreporter {

inline constexpr std::string_view deviceCookieName = "crashreporter-device";
// Given again at every sign-in; one unused this long is read as no cookie.
inline constexpr std::int64_t deviceCookieLifetimeMs = 180LL * 24 * 3600 * 1000;

// The cookie's value for `userName` given at `issuedMs`.
std::string deviceCookieValue(std::string_view userName, std::int64_t issuedMs, std::string_view secret);

// The Set-Cookie value (RFC 6265 4.1): only sent to /sign-in, HttpOnly,
// SameSite=Strict, Max-Age its lifetime, Secure when the pages are reached over HTTPS.
std::string deviceCookie(std::string_view userName, std::int64_t issuedMs, std::string_view secret, bool secure);

// The user a Cookie header's device cookie was given for, when its HMAC is
// right (compared in constant time) and it was given within its lifetime
// before `nowMs`; nothing otherwise.
std::optional<std::string> deviceCookieUser(std::string_view cookieHeader, std::string_view secret,
                                            std::int64_t nowMs);

} // namespace crashreporter
