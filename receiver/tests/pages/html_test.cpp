#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

TEST(HtmlText, EscapesMarkupQuotesAndControlBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text 1.2.3", "plain text 1.2.3"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a & b \"c\"", "a &amp; b &quot;c&quot;"},
        {"&amp;", "&amp;amp;"},
        {std::string("nul\0here", 8), "nul\xEF\xBF\xBDhere"},
        {"tab\tline\nend", "tab\tline\nend"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(escapeHtml(input), expected) << input;
}

TEST(HtmlText, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percentEncode("a b&c=d\"<"), "a%20b%26c%3Dd%22%3C");
    EXPECT_EQ(percentEncode("\xFF"), "%FF");
}

StoredCrash hostileCrash() {
    StoredCrash crash;
    crash.sha256 = std::string(64, 'a');
    crash.product = "<b>Reverb</b>";
    crash.platform = "win\"><img src=x onerror=alert(1)>";
    crash.version = "1.0<script>";
    crash.osVersion = "'><script>alert(2)</script>";
    crash.dumpName = "<script>alert(3)</script>.dmp";
    crash.hasException = true;
    crash.exceptionCode = 0xC0000005;
    crash.exceptionAddress = 0x7FF812341000;
    crash.moduleName = "<script>alert(4)</script>.vst3";
    crash.moduleVersion = "<i>2</i>";
    crash.arrivals = 3;
    return crash;
}

// The pages hold exactly the markup they make: no tag or attribute from the
// recorded texts survives, whatever the text.
TEST(CrashPages, RecordedTextNeverBecomesMarkup) {
    StoredCrash crash = hostileCrash();
    CrashFacts facts;
    facts.modules.push_back({0x7FF812340000, 0x80000, "C:\\<script>alert(5)</script>.vst3", "<u>3</u>"});
    ModuleSummary summary{crash.product, crash.version, crash.moduleName, 1, 3, 0, crash.sha256};
    const std::vector<std::string> pages = {
        renderCrashPage(crash, &facts, "tok\"en<"),
        renderInboxPage({summary}, {crash}, "tok\"en<"),
    };
    for (const std::string& page : pages) {
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_EQ(page.find("<img"), std::string::npos);
        EXPECT_EQ(page.find("<b>"), std::string::npos);
        EXPECT_EQ(page.find("<i>"), std::string::npos);
        EXPECT_EQ(page.find("<u>"), std::string::npos);
        EXPECT_EQ(page.find("tok\"en<"), std::string::npos);
        EXPECT_NE(page.find("&lt;script&gt;alert(4)&lt;/script&gt;.vst3"), std::string::npos);
        EXPECT_NE(page.find("?token=tok%22en%3C"), std::string::npos);
    }
    EXPECT_NE(pages[0].find("&lt;script&gt;alert(5)&lt;/script&gt;.vst3"), std::string::npos);
    EXPECT_NE(pages[0].find("0xC0000005 EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
    EXPECT_NE(pages[0].find("0x00007FF812341000"), std::string::npos);
    EXPECT_NE(pages[0].find("<tr class=\"faulting\">"), std::string::npos);
}

TEST(CrashPages, InboxGroupsProductsThenVersionsInTheOrderGiven) {
    std::vector<ModuleSummary> summaries = {
        {"Reverb", "2.0", "reverb.vst3", 2, 5, 3000, std::string(64, 'a')},
        {"Reverb", "2.0", "host.exe", 1, 1, 2000, std::string(64, 'b')},
        {"Reverb", "1.0", "reverb.vst3", 1, 1, 1000, std::string(64, 'c')},
        {"Delay", "1.0", "", 1, 1, 500, std::string(64, 'd')},
    };
    std::string page = renderInboxPage(summaries, {}, "");
    auto at = [&](const std::string& text) { return page.find(text); };
    EXPECT_LT(at("<h2>Reverb</h2>"), at("Version 2.0"));
    EXPECT_LT(at("Version 2.0"), at("host.exe"));
    EXPECT_LT(at("host.exe"), at("Version 1.0"));
    EXPECT_LT(at("Version 1.0"), at("<h2>Delay</h2>"));
    EXPECT_NE(at("(unknown)"), std::string::npos);
    EXPECT_NE(at("href=\"/crash/" + std::string(64, 'a') + "\""), std::string::npos);
}

} // namespace
} // namespace crashreporter
