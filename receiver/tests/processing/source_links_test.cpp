/*
 * Covers two ways of turning a build path into a web link. One is ordered prefix rules whose URL
 * templates take {path}, {line} and {version}. The other is a JSON map of "*" patterns and exact
 * paths. Both compare paths without regard to ASCII case or to '\' versus '/', and both refuse
 * links that are not http or https. applySourceLinks uses the rules only for frames whose
 * sourceUrl is still empty, in the report's frames and in each thread's frames.
 */
#include "receiver/processing/source_links.h"

#include <gtest/gtest.h>

namespace crashreporter {
namespace {

// Rules are tried in order and the first matching prefix wins. The rest of the path gets '/'
// separators. For example, "C:\build\reverb\tail.cpp" misses the first rule and matches
// "c:/build/", which leaves "reverb/tail.cpp".
TEST(SourceLinks, TheFirstMatchingPrefixMakesTheLink) {
    const std::vector<SourceLinkRule> rules = {
        {"C:\\build\\glimmer\\", "https://git.example/glimmer/blob/v{version}/{path}#L{line}"},
        {"c:/build/", "https://git.example/other/{path}"},
        {"/home/ci/glimmer", "http://code.example/{path}?at={version}"},
    };
    struct Case {
        const char* file;
        std::uint32_t line;
        const char* version;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\build\\glimmer\\src\\preset.cpp", 42, "1.2.0", "https://git.example/glimmer/blob/v1.2.0/src/preset.cpp#L42"},
        // ASCII case ignored, '\' and '/' alike: still the first rule.
        {"c:/BUILD/Glimmer/src/preset.cpp", 7, "1.2.0", "https://git.example/glimmer/blob/v1.2.0/src/preset.cpp#L7"},
        {"C:\\build\\reverb\\tail.cpp", 3, "1.2.0", "https://git.example/other/reverb/tail.cpp"},
        // The separator after a prefix without one is not doubled; unsafe bytes are percent-encoded.
        {"/home/ci/glimmer/a b/#x.cpp", 1, "2.0 beta", "http://code.example/a%20b/%23x.cpp?at=2.0%20beta"},
        {"D:\\elsewhere\\x.cpp", 1, "1.0", ""},
        {"", 1, "1.0", ""},
    };
    // No matching rule, including an empty file name, gives an empty string rather than a partial
    // link.
    for (const Case& test : cases)
        EXPECT_EQ(sourceLinkUrl(rules, test.file, test.line, test.version), test.expected) << test.file;
}

// The scheme is compared without case. A link is refused if it has another scheme, no host, no
// scheme at all, or a space or quote in the template. An empty prefix is also refused.
TEST(SourceLinks, OnlyWebLinksAreMade) {
    EXPECT_EQ(sourceLinkRuleProblem({"C:\\src", "https://git.example/{path}"}), "");
    EXPECT_EQ(sourceLinkRuleProblem({"C:\\src", "HTTP://git.example/{path}"}), "");
    for (const char* url : {"javascript:alert(1)//{path}", "file:///src/{path}", "https:///{path}", "//git.example/{path}",
                            "https://git.example/{path} x", "https://git.example/\"{path}"})
        EXPECT_NE(sourceLinkRuleProblem({"C:\\src", url}), "") << url;
    EXPECT_NE(sourceLinkRuleProblem({"", "https://git.example/{path}"}), "");

    // A map entry that links elsewhere than the web is left out.
    auto map = SourceLinkMap::parse(R"json({"documents": {"C:\\src\\*": "javascript:alert('*')", "D:\\*": "https://d.example/*"}})json");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->urlFor("C:\\src\\a.cpp"), "");
    EXPECT_EQ(map->urlFor("D:\\a.cpp"), "https://d.example/a.cpp");
}

// The longer fmt pattern beats C:\src\*. An entry without '*' matches only the whole path, so
// version.h.in gets nothing.
TEST(SourceLinks, APdbMapLinksByItsLongestPatternOrAnExactPath) {
    auto map = SourceLinkMap::parse(R"({"documents": {
        "C:\\src\\*": "https://raw.example/glimmer/abc123/*",
        "C:\\src\\external\\fmt\\*": "https://raw.example/fmt/9.1.0/*",
        "C:\\gen\\version.h": "https://build.example/42/version.h"}})");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->urlFor("C:\\src\\dsp\\filter.cpp"), "https://raw.example/glimmer/abc123/dsp/filter.cpp");
    EXPECT_EQ(map->urlFor("c:\\SRC\\external\\fmt\\format.h"), "https://raw.example/fmt/9.1.0/format.h");
    EXPECT_EQ(map->urlFor("C:/gen/version.h"), "https://build.example/42/version.h");
    EXPECT_EQ(map->urlFor("C:\\gen\\version.h.in"), "");
    EXPECT_EQ(map->urlFor("E:\\other.cpp"), "");
    // parse refuses input that is empty or not JSON, a non-object root or documents value, and
    // text longer than maxSourceLinkMapBytes, even when that text is valid JSON.
    for (const char* text : {"", "[]", "{\"documents\": []}", "{\"documents\": {", "not json"})
        EXPECT_FALSE(SourceLinkMap::parse(text)) << text;
    EXPECT_FALSE(SourceLinkMap::parse("{\"documents\": {}}" + std::string(maxSourceLinkMapBytes, ' ')));
}

TEST(SourceLinks, TheRulesFillOnlyTheFramesThePdbLeftWithoutALink) {
    CrashReport report;
    ReportFrame linked;
    linked.file = "C:\\src\\a.cpp";
    linked.line = 3;
    linked.sourceUrl = "https://raw.example/abc/a.cpp";
    ReportFrame plain = linked;
    plain.sourceUrl.clear();
    ReportFrame elsewhere;
    elsewhere.file = "E:\\b.cpp";
    report.frames = {linked, plain, elsewhere};
    ReportThread other;
    other.frames = {plain};
    report.threads = {other};
    applySourceLinks(report, {{"C:\\src", "https://git.example/{version}/{path}#L{line}"}}, "1.0");
    EXPECT_EQ(report.frames[0].sourceUrl, "https://raw.example/abc/a.cpp");
    EXPECT_EQ(report.frames[1].sourceUrl, "https://git.example/1.0/a.cpp#L3");
    EXPECT_EQ(report.frames[2].sourceUrl, "");
    EXPECT_EQ(report.threads[0].frames[0].sourceUrl, "https://git.example/1.0/a.cpp#L3");
}

} // namespace
} // namespace crashreporter
