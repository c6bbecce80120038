// The head of an HTTP/1.1 request (RFC 9112 3 and 5): the request line and the
// header fields, parsed from the bytes that have arrived so far. Pure: the
// connection code reads into a buffer and calls parseRequestHead after every
// read until it says Complete (the body then starts at headBytes) or refuses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crashreporter {

struct RequestHead {
    std::string method; // as sent, e.g. "POST"
    std::string target; // the request target as sent
    // The target's path (before '?'), percent-decoded: "%XX" becomes its byte, a
    // malformed '%' sequence stays as it is and '+' stays '+'. For an
    // absolute-form target ("http://host/p", RFC 9112 3.2.2) the path after the authority.
    std::string path;
    std::string query;     // the raw text after '?', empty when none
    int minorVersion = 1;  // HTTP/1.x
    // Name as sent, value with surrounding spaces and tabs trimmed, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of this name (names compare case-insensitively, RFC 9110 5.1).
    std::optional<std::string_view> header(std::string_view name) const;
    std::size_t headerCount(std::string_view name) const;
};

enum class HeadParseStatus { Incomplete, Complete, Malformed, TooLarge, TooManyLines };

struct HeadParse {
    HeadParseStatus status = HeadParseStatus::Incomplete;
    std::size_t headBytes = 0; // Complete: bytes up to and including the empty line
    RequestHead head;          // Complete only
    std::string reason;        // Malformed, TooLarge, TooManyLines: short text for the answer
};

// Parses the head at the start of `bytes`. Incomplete while no empty line has
// arrived within maxHeadBytes; TooLarge when the head, or what has arrived of
// it, exceeds maxHeadBytes; TooManyLines as soon as more than maxHeaderLines
// header lines have arrived. Lines end in CRLF or a bare LF, and empty lines
// before the request line are skipped (RFC 9112 2.2); both count against
// maxHeadBytes. Malformed: a bad request line (the method not a token, an empty
// target or one with spaces or control characters, a version other than
// "HTTP/1.0" and "HTTP/1.1"), a header line without ':' or with whitespace
// before it (RFC 9112 5.1), obsolete line folding (RFC 9112 5.2), control
// characters other than tab in a name or value, a name that is not a token.
HeadParse parseRequestHead(std::string_view bytes, std::size_t maxHeadBytes, std::size_t maxHeaderLines);

// The value of parameter `name` in a raw query string ("a=1&b=x%20y+z"),
// percent-decoded with '+' as a space (application/x-www-form-urlencoded). The
// first occurrence counts; a parameter without '=' gives "". Names are decoded
// the same way before they are compared. Nothing when the parameter is absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

} // namespace crashreporter
