// Text placed into the receiver's HTML pages. Everything shown there came from
// an upload (form fields, ZIP entry names) or a dump (module names), so every
// piece goes through escapeHtml, in element text and in quoted attributes alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace crashreporter {

// & < > " ' become character references; NUL and the other C0 controls except
// tab, line feed and carriage return become U+FFFD, which HTML forbids raw.
std::string escapeHtml(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (RFC 3986 unreserved),
// for a value inside a URL's query.
std::string percentEncode(std::string_view text);

// "0x" and at least `digits` upper-case hex digits.
std::string hexNumber(std::uint64_t value, int digits);

// UTC time "YYYY-MM-DD HH:MM:SS" of a Unix time in milliseconds.
std::string utcTimeText(std::int64_t unixMs);

} // namespace crashreporter
