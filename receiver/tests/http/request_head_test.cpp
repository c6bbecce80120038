/*
 * Tests parseRequestHead, which reads an HTTP/1.x request head from a byte buffer under a byte cap
 * and a line cap, and queryValue, which picks one decoded value out of a query string. Each test
 * feeds whole byte strings and checks the HeadParse result. That result holds a status (Complete,
 * Incomplete, Malformed, TooLarge or TooManyLines), the head's byte count, the method, target,
 * path and query, the ordered header list and a refusal reason. Name lookups go through the parsed
 * head's header and headerCount members.
 */
#include "receiver/http/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace crashreporter {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Both caps sit far above every head in the good and malformed cases, so those tests end in
// Complete, Incomplete or Malformed and never in a cap status.
constexpr std::size_t roomyHead = 64 * 1024;
constexpr std::size_t roomyLines = 100;

// One accepted head and the fields the parse must give for it. The headers are compared as a
// vector, so their arrival order matters too.
struct GoodHead {
    const char* what;
    std::string head;
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    // The digit after "HTTP/1.": 0 for HTTP/1.0 and 1 for HTTP/1.1 in these cases.
    int minorVersion;
    Headers headers;
};

// Each head is followed by body bytes, which the parse must leave alone; every
// shorter prefix of it must be Incomplete.
TEST(RequestHead, ParsesGoodHeadsAndWaitsForTheirEnd) {
    // A bare LF ends a line like CRLF, and empty lines before the request line are skipped. The
    // path is percent-decoded with malformed escapes and '+' kept as they are, while the query
    // stays raw. An absolute-form target gives only its path, or "/" when it has none.
    const GoodHead cases[] = {
        {"plain", "POST /crash-reports?product=Synth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n", "POST",
         "/crash-reports?product=Synth", "/crash-reports", "product=Synth", 1,
         {{"Host", "127.0.0.1"}, {"Content-Length", "4"}}},
        {"bare LF line ends", "GET / HTTP/1.0\nHost: a\n\n", "GET", "/", "/", "", 0, {{"Host", "a"}}},
        {"leading empty lines", "\r\n\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/x", "/x", "", 1, {{"Host", "a"}}},
        {"no headers", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", "*", "", 1, {}},
        {"percent-decoded path, malformed escapes kept, '+' kept", "GET /a%20b/%zz%2/c+d%2f?q=%20+ HTTP/1.1\r\n\r\n",
         "GET", "/a%20b/%zz%2/c+d%2f?q=%20+", "/a b/%zz%2/c+d/", "q=%20+", 1, {}},
        {"values trimmed of spaces and tabs, inner ones kept, empty value",
         "PUT /u HTTP/1.1\r\nX-A: \t v a\tl \t\r\nX-Empty:\r\nX-Text: caf\xc3\xa9\r\n\r\n", "PUT", "/u", "/u", "", 1,
         {{"X-A", "v a\tl"}, {"X-Empty", ""}, {"X-Text", "caf\xc3\xa9"}}},
        {"absolute-form target", "GET http://example.test:8080/p%41?x=1 HTTP/1.1\r\n\r\n", "GET",
         "http://example.test:8080/p%41?x=1", "/pA", "x=1", 1, {}},
        {"absolute-form target without a path", "GET HTTPS://example.test?x HTTP/1.1\r\n\r\n", "GET",
         "HTTPS://example.test?x", "/", "x", 1, {}},
        {"empty query", "GET /p? HTTP/1.1\r\n\r\n", "GET", "/p?", "/p", "", 1, {}},
    };
    for (const GoodHead& good : cases) {
        SCOPED_TRACE(good.what);
        // The appended body itself holds a blank line, so headBytes must stop at the first one.
        // For "no headers" the head is 22 bytes and the parse must report 22.
        HeadParse parse = parseRequestHead(good.head + "BODY\r\n\r\n", roomyHead, roomyLines);
        // ASSERT stops the case here, since the field checks below mean nothing unless the head
        // parsed; the reason is printed to show why it did not.
        ASSERT_EQ(parse.status, HeadParseStatus::Complete) << parse.reason;
        EXPECT_EQ(parse.headBytes, good.head.size());
        EXPECT_EQ(parse.head.method, good.method);
        EXPECT_EQ(parse.head.target, good.target);
        EXPECT_EQ(parse.head.path, good.path);
        EXPECT_EQ(parse.head.query, good.query);
        EXPECT_EQ(parse.head.minorVersion, good.minorVersion);
        EXPECT_EQ(parse.head.headers, good.headers);
        // Every strict prefix, from empty to one byte short, must be Incomplete. This includes a
        // prefix ending in a lone CR, which must not yet count as a control character. So a head
        // that arrives a few bytes at a time is never refused or accepted early.
        for (std::size_t size = 0; size < good.head.size(); ++size)
            ASSERT_EQ(parseRequestHead(std::string_view(good.head).substr(0, size), roomyHead, roomyLines).status,
                      HeadParseStatus::Incomplete)
                << size;
    }
}

// Names compare without regard to case. header() gives the first match or std::nullopt, and
// headerCount() counts every match, so the two Content-Length lines count 2 while header() gives
// "10".
TEST(RequestHead, LooksHeadersUpIgnoringCaseFirstOneWins) {
    HeadParse parse = parseRequestHead(
        "POST / HTTP/1.1\r\ncontent-length: 10\r\nX-Api-Key: k\r\nCONTENT-LENGTH: 20\r\n\r\n", roomyHead, roomyLines);
    ASSERT_EQ(parse.status, HeadParseStatus::Complete);
    EXPECT_EQ(parse.head.header("Content-Length"), "10");
    EXPECT_EQ(parse.head.headerCount("Content-Length"), 2u);
    EXPECT_EQ(parse.head.header("x-api-KEY"), "k");
    EXPECT_EQ(parse.head.headerCount("X-API-Key"), 1u);
    EXPECT_EQ(parse.head.header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(parse.head.headerCount("Transfer-Encoding"), 0u);
}

TEST(RequestHead, RefusesMalformedHeads) {
    // Each reason text is checked exactly, so rewording one in the parser breaks its case. The
    // cases also fix which check fires first: a CR after the version is a version fault, a CR-only
    // line is a line without ':', and a leading space or tab is folding. The NUL case needs the s
    // suffix, since a plain literal would end at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"GET /\r\n\r\n", "bad request line"},
        {"GET\r\n\r\n", "bad request line"},
        {"G@T / HTTP/1.1\r\n\r\n", "bad method"},
        {" GET / HTTP/1.1\r\n\r\n", "bad method"},
        {"GET  / HTTP/1.1\r\n\r\n", "bad request target"},
        {"GET /a\x01z HTTP/1.1\r\n\r\n", "bad request target"},
        {"GET /a\tz HTTP/1.1\r\n\r\n", "bad request target"},
        {"GET / HTTP/2.0\r\n\r\n", "unsupported HTTP version"},
        {"GET / http/1.1\r\n\r\n", "unsupported HTTP version"},
        {"GET / HTTP/1.1\r\r\n\r\n", "unsupported HTTP version"},
        {"GET / HTTP/1.1\r\nHost a\r\n\r\n", "header line without ':'"},
        {"GET / HTTP/1.1\r\nHost: a\r\r\n\r\n", "control character in a header"},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\r\n\r\n", "header line without ':'"},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", "whitespace before ':' in a header line"},
        {"GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", "whitespace before ':' in a header line"},
        {"GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", "obsolete line folding"},
        {"GET / HTTP/1.1\r\n\tX-A: a\r\n\r\n", "obsolete line folding"},
        {"GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, "control character in a header"},
        {"GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", "control character in a header"},
        {"GET / HTTP/1.1\r\nX-A: a\x7f\r\n\r\n", "control character in a header"},
        {"GET / HTTP/1.1\r\nX\x01: a\r\n\r\n", "control character in a header"},
        {"GET / HTTP/1.1\r\nX(A): a\r\n\r\n", "bad header name"},
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", "bad header name"},
    };
    for (const auto& [head, reason] : cases) {
        SCOPED_TRACE(head);
        HeadParse parse = parseRequestHead(head, roomyHead, roomyLines);
        EXPECT_EQ(parse.status, HeadParseStatus::Malformed);
        EXPECT_EQ(parse.reason, reason);
    }
}

// The head below is 45 bytes with three header lines. A line cap of 3 passes and 2 refuses,
// whether or not the final blank line has arrived.
TEST(RequestHead, CapsItsBytesAndLines) {
    const std::string head = "POST /p HTTP/1.1\r\nHost: a\r\nX-A: 1\r\nX-B: 2\r\n\r\n";
    const std::string body = "body";
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t maxBytes;
        std::size_t maxLines;
        HeadParseStatus status;
    };
    // Body bytes after the blank line do not count toward the byte cap, but unfinished bytes do.
    // 30 buffered bytes with a cap of 30 wait, and 31 are refused. Two leading empty lines make 49
    // bytes against a cap of 48.
    const Case cases[] = {
        {"head exactly at the byte cap, body beyond it", head + body, head.size(), 3, HeadParseStatus::Complete},
        {"complete head one byte over", head + body, head.size() - 1, 3, HeadParseStatus::TooLarge},
        {"unfinished head up to the cap", head.substr(0, 30), 30, 3, HeadParseStatus::Incomplete},
        {"unfinished head past the cap", head.substr(0, 31), 30, 3, HeadParseStatus::TooLarge},
        {"leading empty lines count", "\r\n\r\n" + head, head.size() + 3, 3, HeadParseStatus::TooLarge},
        {"too many lines in a complete head", head, roomyHead, 2, HeadParseStatus::TooManyLines},
        {"too many lines before the head is complete", head.substr(0, head.size() - 2), roomyHead, 2,
         HeadParseStatus::TooManyLines},
        {"lines at the cap, head not complete", head.substr(0, head.size() - 2), roomyHead, 3,
         HeadParseStatus::Incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeadParse parse = parseRequestHead(c.bytes, c.maxBytes, c.maxLines);
        EXPECT_EQ(parse.status, c.status);
        // A refusal must carry a non-empty reason, while Complete and Incomplete carry none.
        bool notRefused = c.status == HeadParseStatus::Complete || c.status == HeadParseStatus::Incomplete;
        EXPECT_EQ(parse.reason.empty(), notRefused);
    }
}

// Pairs split on '&' and then at their first '=', and the decoded name must match exactly. The
// first match is returned decoded, with '+' as space (unlike the path) and malformed escapes kept.
// A bare name gives "" and no match gives std::nullopt. Decoding follows the split, so %26 yields
// '&' without splitting.
TEST(QueryValue, DecodesTheFirstOccurrence) {
    struct Case {
        std::string query;
        std::string name;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"a=1&b=x%20y+z", "b", "x y z"},
        {"a=1&a=2", "a", "1"},
        {"flag&x=1", "flag", ""},
        {"a=", "a", ""},
        {"a=1", "b", std::nullopt},
        {"", "a", std::nullopt},
        {"ab=1&a=2", "a", "2"},
        {"a%5Fb=1&c+d=2", "a_b", "1"},
        {"a%5Fb=1&c+d=2", "c d", "2"},
        {"a=%zz%4", "a", "%zz%4"},
        {"a==b", "a", "=b"},
        {"&&a=1&", "a", "1"},
        {"a=%2B%26", "a", "+&"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(queryValue(c.query, c.name), c.value) << c.query << " " << c.name;
}

} // namespace
} // namespace crashreporter
