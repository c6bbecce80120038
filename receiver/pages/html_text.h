// Text placed into the receiver's HTML pages. Everything shown there came from
// an upload (form fields, ZIP entry names) or a dump (module names), so every
// piece goes through escapeHtml, in element text and in quoted attributes alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace crashreporter {

// & < > " ' become character references; NUL and the other C0 controls except
// tab, line feed and carriage return become U+FFFD, which HTML forbids raw;
// invisible format characters (isInvisibleFormatCharacter) become the visible
// text "<U+XXXX>".
std::string escapeHtml(std::string_view text);

// Bidirectional overrides and isolates, zero-width characters, the BOM, C1
// controls, tags and the other code points that show nothing or reorder the
// text around them, so that one name can pass for another.
bool isInvisibleFormatCharacter(char32_t point);

// The longest start of `text` of at most `maxBytes` bytes that ends between
// UTF-8 characters.
std::string_view cutText(std::string_view text, std::size_t maxBytes);

// escapeHtml of cutText; a cut text ends with an ellipsis and its full length.
std::string escapeHtmlCut(std::string_view text, std::size_t maxBytes);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (RFC 3986 unreserved),
// for a value inside a URL's query.
std::string percentEncode(std::string_view text);

// "0x" and at least `digits` upper-case hex digits.
std::string hexNumber(std::uint64_t value, int digits);

// UTC time "YYYY-MM-DD HH:MM:SS" of a Unix time in milliseconds.
std::string utcTimeText(std::int64_t unixMs);

} // namespace crashreporter
