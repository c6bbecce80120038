/*
 * Tests matchRoutePattern, which fits a request path to a route pattern and fills a RouteMatch,
 * and routeMethodMatches, which decides whether a route's method accepts a request's method.
 */
#include "receiver/http/route_table.h"

#include <gtest/gtest.h>

#include <string>

namespace crashreporter {
namespace {

TEST(RouteTable, PatternsMatchOnlyTheirPaths) {
    const std::string sha(64, 'a');
    struct Case {
        const char* pattern;
        std::string path;
        bool matches;
        std::int64_t groupId;
        std::string sha256;
        std::string rest;
    };
    // Only whole paths match. {group} takes decimal digits with no leading zero and refuses the
    // 19-digit value, though it fits std::int64_t. {sha256} takes exactly 64 characters and
    // refuses uppercase. A trailing * puts everything after it, even nothing, into rest.
    const Case cases[] = {
        {"/", "/", true, 0, "", ""},
        {"/", "/x", false, 0, "", ""},
        {"/group/{group}", "/group/12", true, 12, "", ""},
        {"/group/{group}", "/group/012", false, 0, "", ""},
        {"/group/{group}", "/group/", false, 0, "", ""},
        {"/group/{group}", "/group/1234567890123456789", false, 0, "", ""}, // 19 digits
        {"/group/{group}", "/group/12/fixed", false, 0, "", ""},
        {"/group/{group}/fixed", "/group/12/fixed", true, 12, "", ""},
        {"/group/{group}/fixed", "/group/12/fixedx", false, 0, "", ""},
        {"/crash/{sha256}", "/crash/" + sha, true, 0, sha, ""},
        {"/crash/{sha256}", "/crash/" + std::string(64, 'A'), false, 0, "", ""},
        {"/crash/{sha256}", "/crash/" + sha.substr(1), false, 0, "", ""},
        {"/crash/{sha256}/dump", "/crash/" + sha + "/dump", true, 0, sha, ""},
        {"/symbols/*", "/symbols/a.pdb/ID/a.pdb", true, 0, "", "a.pdb/ID/a.pdb"},
        {"/symbols/*", "/symbols/", true, 0, "", ""},
        {"/symbols/*", "/symbol", false, 0, "", ""},
        {"/api/crash", "/api/crash", true, 0, "", ""},
        {"/api/crash", "/api/crash/", false, 0, "", ""},
    };
    for (const Case& c : cases) {
        RouteMatch match;
        EXPECT_EQ(matchRoutePattern(c.pattern, c.path, match), c.matches) << c.pattern << " " << c.path;
        // Fields of a refused match are left unchecked, so nothing here depends on what RouteMatch
        // holds after a refusal.
        if (!c.matches) continue;
        EXPECT_EQ(match.groupId, c.groupId) << c.path;
        EXPECT_EQ(match.sha256, c.sha256) << c.path;
        EXPECT_EQ(match.rest, c.rest) << c.path;
    }
}

// In these cases only a GET route accepts HEAD, and method names compare case-sensitively.
TEST(RouteTable, GetRoutesAnswerHead) {
    EXPECT_TRUE(routeMethodMatches("GET", "GET"));
    EXPECT_TRUE(routeMethodMatches("GET", "HEAD"));
    EXPECT_FALSE(routeMethodMatches("POST", "HEAD"));
    EXPECT_FALSE(routeMethodMatches("GET", "POST"));
    EXPECT_FALSE(routeMethodMatches("POST", "post"));
}

} // namespace
} // namespace crashreporter
