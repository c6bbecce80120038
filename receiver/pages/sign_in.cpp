/*
 * Builds the pieces of signing in as plain strings: session ids drawn from libsodium and hashed
 * with SHA-256, Set-Cookie values and Cookie header parsing, a redirect target kept on this
 * server, the failure counters a sign-in is charged to and the wait they impose, and the sign-in
 * and account HTML. A drawn id and one read back by sessionIdFromCookies have the same 64-hex
 * form, so sessionIdHash gives comparable hashes for both. Nothing here reads or writes the index.
 */
#include "receiver/pages/sign_in.h"

#include <sodium.h>

#include <algorithm>

#include "receiver/index/password_hash.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/html_text.h"
#include "receiver/store/sha256.h"

namespace crashreporter {

// sodium_init must succeed before randombytes_buf may be used; a negative result yields no id at
// all.
std::optional<std::string> drawSessionId() {
    if (sodium_init() < 0) return std::nullopt;
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string id;
    // Each byte becomes two hex digits, high nibble first, so 32 bytes give the 64 lower-case
    // digits sessionIdFromCookies checks for; 0xA7 gives "a7".
    for (unsigned char byte : bytes) {
        id += digits[byte >> 4];
        id += digits[byte & 0x0F];
    }
    return id;
}

std::string sessionIdHash(std::string_view sessionId) {
    // The id's characters are hashed as bytes, so the hex text itself is hashed, not the 32 bytes
    // it spells.
    return sha256Hex(std::as_bytes(std::span(sessionId.data(), sessionId.size())));
}

std::string sessionCookie(std::string_view sessionId, bool secure) {
    // Max-Age is the lifetime in seconds: 604800000 / 1000 = 604800, seven days.
    return std::string(sessionCookieName) + "=" + std::string(sessionId) +
           "; Path=/; Max-Age=" + std::to_string(sessionLifetimeMs / 1000) + "; HttpOnly; SameSite=Lax" +
           (secure ? "; Secure" : "");
}

std::string endedSessionCookie(bool secure) {
    // Max-Age=0 under the same name, Path and flags makes the browser drop the session cookie.
    return std::string(sessionCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax" +
           (secure ? "; Secure" : "");
}

std::optional<std::string_view> cookieValue(std::string_view cookieHeader, std::string_view name) {
    // "name=value; name=value" (RFC 6265 4.2.1); the first cookie of the name counts.
    while (!cookieHeader.empty()) {
        // Names match exactly and case-sensitively; only leading spaces of a pair and trailing
        // spaces of its value are dropped. In "a=1; crashreporter-session=ab " the value is "ab",
        // while a name followed by a space before '=' never matches.
        std::size_t end = cookieHeader.find(';');
        std::string_view pair = cookieHeader.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        std::size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
            std::string_view value = pair.substr(equals + 1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            return value;
        }
        if (end == std::string_view::npos) break;
        cookieHeader.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<std::string> sessionIdFromCookies(std::string_view cookieHeader) {
    // Only the first cookie of the name is looked at, so a malformed first one hides a well-formed
    // one later in the header.
    auto value = cookieValue(cookieHeader, sessionCookieName);
    if (!value || !isSha256Hex(*value)) return std::nullopt; // 64 lower-case hex digits, as drawn
    return std::string(*value);
}

std::string localNextPath(std::string_view next) {
    // "//host" and "/\host" are read by browsers as another host.
    if (next.empty() || next.size() > 512 || next[0] != '/' || (next.size() > 1 && (next[1] == '/' || next[1] == '\\')))
        return "/";
    // Any space, control byte, byte above 0x7E or backslash anywhere rejects the whole path:
    // "/group/5?q=1" stays, "/a b" becomes "/".
    for (char c : next)
        if (c < 0x21 || c > 0x7E || c == '\\') return "/";
    return std::string(next);
}

std::vector<SignInLimit> signInLimits(std::string_view typedName, std::string_view addressBlock) {
    // Every name failing acceptableUserName shares one counter, so subjects never carry arbitrary
    // typed text.
    const std::string name = acceptableUserName(typedName) ? std::string(typedName) : std::string("(not a name)");
    const std::string block(addressBlock);
    // Only the user-wide limit is marked perUser; the per-pair and per-address limits apply to
    // every browser.
    return {{"user-address:" + name + " " + block, userAddressFailuresAllowed, false},
            {"user:" + name, userFailuresAllowed, true},
            {"address:" + block, addressFailuresAllowed, false}};
}

std::int64_t signInRetryAfterSeconds(const std::vector<std::int64_t>& newestFailuresMs, int allowed,
                                     std::int64_t windowMs, std::int64_t nowMs) {
    // allowed <= 0 means no limit, and fewer failures than allowed need no wait.
    if (allowed <= 0 || newestFailuresMs.size() < static_cast<std::size_t>(allowed)) return 0;
    // Tries are open again once the oldest of the last `allowed` failures leaves the window.
    const std::int64_t openAtMs = newestFailuresMs[static_cast<std::size_t>(allowed) - 1] + windowMs;
    if (openAtMs <= nowMs) return 0;
    // Rounds up to whole seconds: an opening at 1,900,000 ms seen at 1,499,999 ms leaves 400,001
    // ms, a wait of 401 s.
    return std::max<std::int64_t>(1, (openAtMs - nowMs + 999) / 1000);
}

std::string renderSignInPage(const std::string& next, const std::string& antiForgery, const std::string& notice) {
    // next, the anti-forgery value and the notice are HTML-escaped before they go into attributes
    // or text.
    std::string html = pageStart("Sign in");
    html += "<h1>Sign in</h1>\n";
    if (!notice.empty()) html += "<p id=\"notice\" class=\"mark regressed\">" + escapeHtml(notice) + "</p>\n";
    html += "<form id=\"sign-in\" class=\"filters\" method=\"post\" action=\"/sign-in\">"
            "<label>User <input name=\"" + std::string(userField) +
            "\" autocomplete=\"username\" required maxlength=\"64\"></label>"
            "<label>Password <input name=\"" + std::string(passwordField) +
            "\" type=\"password\" autocomplete=\"current-password\" required></label>"
            "<input type=\"hidden\" name=\"" + std::string(nextField) + "\" value=\"" + escapeHtml(next) + "\">"
            "<input type=\"hidden\" name=\"" + std::string(antiForgeryField) + "\" value=\"" + escapeHtml(antiForgery) +
            "\"><button type=\"submit\">Sign in</button></form>\n</body></html>\n";
    return html;
}

std::string renderAccountLine(const std::string& userName, std::string_view role, const std::string& antiForgery) {
    // Posts to /sign-out with the anti-forgery value; the user name and role are escaped.
    return "<form id=\"account\" class=\"muted\" method=\"post\" action=\"/sign-out\" style=\"text-align: right\">"
           "Signed in as <strong id=\"account-user\">" + escapeHtml(userName) + "</strong> (<span id=\"account-role\">" +
           escapeHtml(std::string(role)) + "</span>) <input type=\"hidden\" name=\"" + std::string(antiForgeryField) +
           "\" value=\"" + escapeHtml(antiForgery) + "\"><button type=\"submit\">Sign out</button></form>\n";
}

} // namespace crashreporter
