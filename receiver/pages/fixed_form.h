// The group page's "fixed in version" form (POST /group/<id>/fixed) and the
// checks that make the page token alone not enough to send it:
//   - an anti-forgery value in the form, an HMAC-SHA256 keyed with the page
//     token over a secret the server drew at start, the group's id and a time
//     slot: only a page the server rendered for that group, lately, holds it;
//   - the request must come from the receiver's own pages (Origin, else
//     Sec-Fetch-Site, else Referer), so another site cannot make a maker's
//     browser send it.
// Pure: texts in, decisions out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crashreporter {

// The form's field names.
inline constexpr std::string_view fixedVersionField = "version";
inline constexpr std::string_view antiForgeryField = "antiForgery";

// A value is made for the current slot and accepted in it and the one after:
// a page's form works for at least one hour and at most two.
inline constexpr std::int64_t antiForgerySlotMs = 3600LL * 1000;

// A new secret: 32 random bytes from the system (the receiver keeps it in its storage folder).
// Nothing when the system gives none.
std::optional<std::string> drawAntiForgerySecret();

// Lower-case hex HMAC-SHA256 (RFC 2104) keyed with `pageToken` over
// "fixed", the group's id, the slot of `nowMs` and `secret`.
std::string antiForgeryValue(std::string_view secret, std::string_view pageToken, std::int64_t groupId,
                             std::int64_t nowMs);

// True when `value` is the group's value of the current slot or the one before,
// compared in constant time.
bool antiForgeryValid(std::string_view value, std::string_view secret, std::string_view pageToken,
                      std::int64_t groupId, std::int64_t nowMs);

// The same for any other form, by its action's path ("/sign-in", "/sign-out"):
// HMAC-SHA256 keyed with `pageToken` over "form", the action, the slot and `secret`.
std::string formAntiForgeryValue(std::string_view secret, std::string_view pageToken, std::string_view action,
                                 std::int64_t nowMs);
bool formAntiForgeryValid(std::string_view value, std::string_view secret, std::string_view pageToken,
                          std::string_view action, std::int64_t nowMs);

// The request's own headers (absent ones empty) and the answer of the check.
struct PostHeaders {
    std::string_view host;          // "Host", as the browser sent it (behind a proxy: its Host)
    std::optional<std::string_view> origin;
    std::optional<std::string_view> secFetchSite;
    std::optional<std::string_view> referer;
};

// Empty when the request came from the receiver's own pages; else why not.
// Origin, when sent, decides: it must be http(s)://<Host> (an opaque "null"
// origin is refused). Without it, Sec-Fetch-Site must be "same-origin"; without
// both, the Referer must start with http(s)://<Host>/. With none, refused.
std::string crossSiteRefusal(const PostHeaders& headers);

// The value of the field `name` in an application/x-www-form-urlencoded body
// (the first one; '+' is a space, %XX a byte); nothing when absent.
std::optional<std::string> urlEncodedField(std::string_view body, std::string_view name);

// A version a maker may type: 1 to 64 bytes of printable ASCII.
bool acceptableFixedVersion(std::string_view version);

} // namespace crashreporter
