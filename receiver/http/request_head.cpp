/*
 * Parses an HTTP/1.x request head from the bytes buffered so far, and decodes query parameters.
 * parseRequestHead makes two passes over a window capped at maxHeadBytes. The first pass only
 * finds line ends, so that it can locate the empty line that closes the head and count the header
 * lines. The second pass runs only once the head is complete: it checks the request line and then
 * each header line, filling a RequestHead. Any refusal returns at once with a status and a short
 * reason, and an unfinished head returns the default Incomplete result so the caller can read more
 * and call again.
 */
#include "receiver/http/request_head.h"

#include <algorithm>

#include "text/ascii_case.h"

namespace crashreporter {
namespace {

// Only letters, digits and the fifteen listed symbols are allowed, so bytes at or above 0x80 in a
// method or header name are refused.
bool isTokenChar(unsigned char c) {
    // tchar (RFC 9110 5.6.2)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty text is not a token, so an empty method, or a header line that starts with ':', is
// refused.
bool isToken(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// C0 controls and DEL; the header check exempts tab on its own.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Gives 0 to 15 for a hex digit of either case and -1 otherwise; for example 'B' is lowered to 'b'
// and gives 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Turns each %XX escape into one byte, so "a%2Fb" gives "a/b"; a '%' without two hex digits after
// it, as in "%4" or "%zz", is copied as it is. Query decoding passes plusAsSpace so that '+'
// becomes ' ', while path decoding keeps '+'.
std::string percentDecoded(std::string_view text, bool plusAsSpace) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // i + 2 must still be an index, so "%41" (size 3) decodes at i = 0 but a trailing "%4"
        // does not; the decoded byte may be any value, '/' and NUL included.
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            // Skips the two hex digits, and the loop's ++i then moves past the escape.
            i += 2;
        } else {
            decoded.push_back(plusAsSpace && c == '+' ? ' ' : c);
        }
    }
    return decoded;
}

// Only spaces and tabs are trimmed, so any other byte at a value's ends stays and is judged by the
// control check.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The next line of `bytes` from `pos`, without its CRLF or bare LF (RFC 9112 2.2);
// nothing when its end has not arrived. `pos` moves past the line end.
std::optional<std::string_view> nextLine(std::string_view bytes, std::size_t& pos) {
    // Searching for LF alone accepts both CRLF and a bare LF; a CR anywhere else stays in the line
    // and is then refused by the token or control-character checks.
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = bytes.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // Moving pos past the LF lets repeated calls walk the buffer line by line without copying.
    pos = end + 1;
    return line;
}

HeadParse refused(HeadParseStatus status, std::string reason) {
    HeadParse parse;
    parse.status = status;
    parse.reason = std::move(reason);
    return parse;
}

// The path and query of the target; an absolute-form target's scheme and
// authority are dropped (RFC 9112 3.2.2).
void splitTarget(std::string_view target, RequestHead& head) {
    // An origin-form target such as "/p?q" passes through unchanged, and the scheme prefix is
    // compared without regard to case.
    std::string_view pathAndQuery = target;
    bool absoluteForm = false;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && equalsIgnoringAsciiCase(target.substr(0, scheme.size()), scheme)) {
            std::string_view rest = target.substr(scheme.size());
            std::size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
            pathAndQuery = rest.substr(authorityEnd);
            absoluteForm = true;
            break;
        }
    }
    std::size_t question = pathAndQuery.find('?');
    std::string_view rawPath = pathAndQuery.substr(0, question);
    if (question != std::string_view::npos)
        head.query = pathAndQuery.substr(question + 1);
    head.path = absoluteForm && rawPath.empty() ? "/" : percentDecoded(rawPath, false);
}

// request-line = method SP request-target SP HTTP-version (RFC 9112 3)
std::optional<std::string> parseRequestLine(std::string_view line, RequestHead& head) {
    // The method is whatever comes before the first space and the version whatever comes after the
    // last, so the target is everything in between; a line with fewer than two spaces is refused.
    std::size_t firstSpace = line.find(' ');
    std::size_t lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace)
        return "bad request line";
    std::string_view method = line.substr(0, firstSpace);
    std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    std::string_view version = line.substr(lastSpace + 1);
    if (!isToken(method))
        return "bad method";
    auto badTargetChar = [](char c) { return c == ' ' || isControl(static_cast<unsigned char>(c)); };
    // Because the target spans from the first space to the last, any space inside it means the
    // line had more than two spaces.
    if (target.empty() || std::any_of(target.begin(), target.end(), badTargetChar))
        return "bad request target";
    // The version is compared exactly and with case, so "http/1.1" is unsupported.
    if (version == "HTTP/1.1")
        head.minorVersion = 1;
    else if (version == "HTTP/1.0")
        head.minorVersion = 0;
    else
        return "unsupported HTTP version";
    // The method and target are stored only after the version has been accepted; splitTarget then
    // fills path and query.
    head.method = method;
    head.target = target;
    splitTarget(target, head);
    return std::nullopt;
}

// field-line = field-name ":" OWS field-value OWS (RFC 9112 5)
std::optional<std::string> parseHeaderLine(std::string_view line, RequestHead& head) {
    // Lines passed in here are never empty, because the empty line ends the head, so front() is
    // valid; a leading space or tab would continue the previous field.
    if (isBlank(line.front()))
        return "obsolete line folding"; // RFC 9112 5.2
    // The first ':' splits the name from the value, so a value may hold further colons, as in
    // "Host: a:80".
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return "header line without ':'";
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // Only the name's end needs this check, since a blank at its start was already refused as
    // folding.
    if (!name.empty() && isBlank(name.back()))
        return "whitespace before ':' in a header line"; // RFC 9112 5.1
    auto hasControl = [](std::string_view text) {
        return std::any_of(text.begin(), text.end(),
                           [](char c) { return c != '\t' && isControl(static_cast<unsigned char>(c)); });
    };
    // Tab passes this check, but in a name it then fails the token check below.
    if (hasControl(name) || hasControl(value))
        return "control character in a header";
    if (!isToken(name))
        return "bad header name";
    // Repeated names are all kept in arrival order; header() returns the first of them and
    // headerCount counts them all.
    head.headers.emplace_back(std::string(name), std::string(trimmed(value)));
    return std::nullopt;
}

} // namespace

// A linear scan in arrival order, so the first field of a repeated name wins.
std::optional<std::string_view> RequestHead::header(std::string_view name) const {
    for (const auto& [headerName, value] : headers)
        if (equalsIgnoringAsciiCase(headerName, name))
            return std::string_view(value);
    return std::nullopt;
}

// Counts every field of this name, case-insensitively, so a repeated header can be told apart from
// a single one.
std::size_t RequestHead::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto& header) { return equalsIgnoringAsciiCase(header.first, name); }));
}

// Bytes past maxHeadBytes are never scanned, so a head whose empty line lies beyond the cap never
// completes in the first pass and is then refused as TooLarge.
HeadParse parseRequestHead(std::string_view bytes, std::size_t maxHeadBytes, std::size_t maxHeaderLines) {
    // Only the first maxHeadBytes bytes can hold a head that is allowed.
    std::string_view window = bytes.substr(0, std::min(bytes.size(), maxHeadBytes));

    // First find the end of the head, counting its lines; parse only once it is all here.
    std::size_t pos = 0;
    std::optional<std::string_view> requestLine;
    std::size_t headersStart = 0;
    std::size_t headerLines = 0;
    std::optional<std::size_t> headEnd;
    // Empty lines before the request line are skipped; the first non-empty line becomes the
    // request line, and headersStart marks where the line after it begins.
    while (!headEnd) {
        std::optional<std::string_view> line = nextLine(window, pos);
        if (!line)
            break;
        if (!requestLine) {
            if (!line->empty()) {
                requestLine = line;
                headersStart = pos;
            }
        } else if (line->empty()) {
            // headEnd is the offset just past the empty line's LF, which is where the body starts.
            headEnd = pos;
        } else if (++headerLines > maxHeaderLines) {
            return refused(HeadParseStatus::TooManyLines, "too many header lines");
        }
    }
    // No empty line within the window: with a cap of 8192 and 8193 bytes buffered, the answer is
    // TooLarge; with 8192 or fewer it is the default Incomplete, asking for more bytes.
    if (!headEnd) {
        if (bytes.size() > maxHeadBytes)
            return refused(HeadParseStatus::TooLarge, "request head too large");
        return {};
    }

    HeadParse parse;
    // Nothing is parsed until the whole head is present, so a bad request line is only reported
    // then.
    if (std::optional<std::string> problem = parseRequestLine(*requestLine, parse.head))
        return refused(HeadParseStatus::Malformed, std::move(*problem));
    parse.head.headers.reserve(headerLines);
    // The second pass walks the same window again from the first header line; each nextLine below
    // succeeds because the first pass found exactly headerLines lines before the empty line.
    pos = headersStart;
    for (std::size_t i = 0; i < headerLines; ++i) {
        if (std::optional<std::string> problem = parseHeaderLine(*nextLine(window, pos), parse.head))
            return refused(HeadParseStatus::Malformed, std::move(*problem));
    }
    parse.status = HeadParseStatus::Complete;
    parse.headBytes = *headEnd;
    return parse;
}

// Walks the '&'-separated parameters in order and returns at the first whose decoded name equals
// `name`; in "a=1&b=x%20y+z", asking for "b" gives "x y z". Empty pieces from "&&" only fail the
// comparison.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        std::size_t ampersand = query.find('&');
        std::string_view parameter = query.substr(0, ampersand);
        // The last parameter has no '&' after it, so query becomes empty and the loop ends.
        query = ampersand == std::string_view::npos ? std::string_view() : query.substr(ampersand + 1);
        std::size_t equals = parameter.find('=');
        if (percentDecoded(parameter.substr(0, equals), true) != name)
            continue;
        // A bare name, such as "flag" in "flag&x=1", gives an empty string, which differs from the
        // nullopt returned for an absent parameter.
        if (equals == std::string_view::npos)
            return std::string();
        return percentDecoded(parameter.substr(equals + 1), true);
    }
    return std::nullopt;
}

} // namespace crashreporter
