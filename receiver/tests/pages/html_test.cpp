/*
 * Checks that the receiver's HTML pages show every recorded text as escaped, visible characters
 * and stay within their byte budgets. The text helpers (escapeHtml, cutText, escapeHtmlCut,
 * percentEncode) are tested on their own first. Then the fixtures from hostileGroup and
 * hostileCrash, which put markup in every text field, go through renderCrashPage, renderInboxPage
 * and renderGroupPage. The tests search the output for exact fragments, so any change to the
 * pages' markup, class names or link parameter order must be made here too. The budget tests build
 * very large inputs and check the page size against maxPageBytes or maxGroupPageBytes, and check
 * that the closing tags are still there.
 */
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/group_pages.h"
#include "receiver/pages/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

// The five markup characters become entities, and a NUL byte becomes the UTF-8 bytes of U+FFFD.
// Tab, newline and valid multi-byte UTF-8 pass through unchanged. The "&amp;" case shows that
// escaping is not idempotent: text escaped twice shows the entity itself, so each value must be
// escaped exactly once.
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
    // Streaming the input into the failure message shows which case failed.
    for (const auto& [input, expected] : cases) EXPECT_EQ(escapeHtml(input), expected) << input;
}

// Characters that show nothing or reorder the text around them become visible,
// so one module name cannot pass for another; ordinary text is left alone.
TEST(HtmlText, InvisibleAndBidirectionalFormatCharactersBecomeVisibleEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"evil\xE2\x80\xAEllds.exe", "evil&lt;U+202E&gt;llds.exe"},             // RLO: "exe.sdll" shown reversed
        {"a\xE2\x80\xAA" "b\xE2\x80\xAB" "c\xE2\x80\xAC" "d\xE2\x80\xAD" "e", "a&lt;U+202A&gt;b&lt;U+202B&gt;c&lt;U+202C&gt;d&lt;U+202D&gt;e"},
        {"\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "&lt;U+2066&gt;x&lt;U+2067&gt;y&lt;U+2068&gt;z&lt;U+2069&gt;"},
        {"zero\xE2\x80\x8Bwidth\xE2\x80\x8C\xE2\x80\x8D\xE2\x80\x8E\xE2\x80\x8F", "zero&lt;U+200B&gt;width&lt;U+200C&gt;&lt;U+200D&gt;&lt;U+200E&gt;&lt;U+200F&gt;"},
        {"\xEF\xBB\xBF" "bom.dll", "&lt;U+FEFF&gt;bom.dll"},
        {"soft\xC2\xADhyphen", "soft&lt;U+00AD&gt;hyphen"},
        {"c1\xC2\x85next", "c1&lt;U+0085&gt;next"},
        {"del\x7F", "del&lt;U+007F&gt;"},
        {"alm\xD8\x9C", "alm&lt;U+061C&gt;"},
        {"tag\xF3\xA0\x80\x81", "tag&lt;U+E0001&gt;"},
        {"word\xE2\x81\xA0joiner", "word&lt;U+2060&gt;joiner"},
        // Visible text outside ASCII stays as it is.
        {"\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB9", "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB9"},
        // Malformed UTF-8 passes as bytes: the browser shows U+FFFD, nothing hides.
        {"bad\xE2\x80", "bad\xE2\x80"},
        {"over\xC0\xAF", "over\xC0\xAF"},
    };
    // The cases above run through the same loop as the first test, so any mismatch names its
    // input.
    for (const auto& [input, expected] : cases) EXPECT_EQ(escapeHtml(input), expected) << input;
    // A cut at 3 bytes would land inside the three-byte U+202E sequence, so the cut moves back to
    // the last whole character and keeps "ab". It does not keep a broken lead byte.
    EXPECT_EQ(cutText("ab\xE2\x80\xAE" "cd", 3), "ab");
    // With single-byte characters, the cut keeps exactly the requested byte count.
    EXPECT_EQ(cutText("abcdef", 3), "abc");
    // The cut text gets an ellipsis (U+2026) and the original length in bytes, so "abcdef" cut to
    // 3 gives "abc… (6 bytes)".
    EXPECT_EQ(escapeHtmlCut("abcdef", 3), "abc\xE2\x80\xA6 (6 bytes)");
}

// Letters, digits and -._~ are kept. Every other byte becomes %XX in uppercase hex.
TEST(HtmlText, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percentEncode("AZaz09-._~"), "AZaz09-._~");
    // Space, &, =, " and < become %20, %26, %3D, %22 and %3C. This is what makes a token safe to
    // put in a query string.
    EXPECT_EQ(percentEncode("a b&c=d\"<"), "a%20b%26c%3Dd%22%3C");
    // A byte of 0x80 or above is encoded as one byte, whether or not it is part of a valid UTF-8
    // character.
    EXPECT_EQ(percentEncode("\xFF"), "%FF");
}

// Every text field holds tags, so any field that reaches a page unescaped shows up as a literal
// tag. Later tests rely on the id 7 and the 64-'a' newest hash in their expected links (/group/7,
// /crash/aaa…).
CrashGroup hostileGroup() {
    CrashGroup group;
    group.id = 7;
    group.product = "<b>Reverb</b>";
    group.signature = "<script>alert(4)</script>.vst3+0x1000";
    group.crashes = 2;
    group.arrivals = 5;
    group.firstVersion = "1.0<script>";
    group.lastVersion = "<u>3</u>";
    // The inbox test shows the second number of an entry in parentheses after the version name.
    group.versions = {{"<u>3</u>", 1, 4}, {"1.0<script>", 1, 1}};
    group.fixedIn = "<i>2</i>";
    group.regressedIn = "<u>3</u>";
    group.state = "regressed";
    group.newestSha256 = std::string(64, 'a');
    return group;
}

// The platform and osVersion values try to close an attribute quote and open a new tag, so they
// test escaping inside attributes as well as in text.
StoredCrash hostileCrash() {
    StoredCrash crash;
    crash.sha256 = std::string(64, 'a');
    crash.product = "<b>Reverb</b>";
    crash.platform = "win\"><img src=x onerror=alert(1)>";
    crash.version = "1.0<script>";
    crash.osVersion = "'><script>alert(2)</script>";
    crash.dumpName = "<script>alert(3)</script>.dmp";
    crash.hasException = true;
    // The crash page is expected to show this code with its name, EXCEPTION_ACCESS_VIOLATION.
    crash.exceptionCode = 0xC0000005;
    // The page is expected to print this address zero-padded to 16 hex digits, as
    // 0x00007FF812341000.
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
    ModuleListing facts;
    facts.readable = true;
    facts.recordCount = 1;
    // The module covers 0x7FF812340000 up to 0x7FF8123C0000, which contains the exception address
    // 0x7FF812341000. That is why its row is expected to carry the "faulting" class.
    facts.modules.push_back({0x7FF812340000, 0x80000, "C:\\<script>alert(5)</script>.vst3", "<u>3</u>"});
    crash.groupId = 7;
    crash.signature = "<script>alert(4)</script>.vst3+0x1000";
    CrashGroup group = hostileGroup();
    InboxView inbox;
    inbox.page.groups = {group};
    inbox.page.total = 1;
    inbox.query.product = "\"><script>";
    // Refusal lines are rendered too, so their product text must also come out escaped.
    inbox.refusals = {{"2026-12-13", "<b>Reverb</b>", "wrong key", 3}};
    // The quote and the < in the token must never appear raw. They must appear percent-encoded in
    // links, as the later checks for tok%22en%3C require.
    inbox.token = "tok\"en<";
    GroupView groupView;
    groupView.group = group;
    groupView.osVersions = {{crash.osVersion, 1}};
    groupView.crashes.crashes = {crash};
    groupView.crashes.total = 1;
    groupView.query.osVersion = "'><script>";
    groupView.token = "tok\"en<";
    // The anti-forgery value is written into a hidden input and must be escaped there like any
    // other attribute value.
    groupView.antiForgery = "\"><i>";
    const std::vector<std::string> pages = {
        renderCrashPage(crash, &facts, "tok\"en<"),
        renderInboxPage(inbox),
        renderGroupPage(groupView),
    };
    // The same checks apply to all three pages, because each of them renders the signature and the
    // token.
    for (const std::string& page : pages) {
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_EQ(page.find("<img"), std::string::npos);
        EXPECT_EQ(page.find("<b>"), std::string::npos);
        EXPECT_EQ(page.find("<i>"), std::string::npos);
        EXPECT_EQ(page.find("<u>"), std::string::npos);
        EXPECT_EQ(page.find("tok\"en<"), std::string::npos);
        // The signature must still be readable: the expected behaviour is escaping, not dropping
        // the text.
        EXPECT_NE(page.find("&lt;script&gt;alert(4)&lt;/script&gt;.vst3"), std::string::npos);
        EXPECT_NE(page.find("?token=tok%22en%3C"), std::string::npos);
    }
    EXPECT_NE(pages[0].find("&lt;script&gt;alert(5)&lt;/script&gt;.vst3"), std::string::npos);
    EXPECT_NE(pages[0].find("0xC0000005 EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
    EXPECT_NE(pages[0].find("0x00007FF812341000"), std::string::npos);
    // The faulting row is the one whose address range contains the exception address.
    EXPECT_NE(pages[0].find("<tr class=\"faulting\">"), std::string::npos);
}

// One line per group, its marks and counts; links that keep the filters and the token.
TEST(GroupPages, TheInboxShowsOneLinePerGroupWithItsMarksAndPaging) {
    InboxView view;
    CrashGroup fresh = hostileGroup();
    fresh.id = 1;
    fresh.signature = "reverb.dll!Tail::process";
    fresh.product = "Reverb";
    fresh.state = "new";
    fresh.fixedIn.clear();
    fresh.regressedIn.clear();
    // Versions are listed in the given order, joined by ", ".
    fresh.versions = {{"1.2", 3, 4}, {"1.1", 2, 2}, {"1.0", 1, 1}};
    CrashGroup back = fresh;
    back.id = 2;
    back.state = "regressed";
    back.fixedIn = "1.1";
    back.regressedIn = "1.2";
    view.page.groups = {fresh, back};
    // With 250 groups and page 2 requested, there are pages before and after this one, so both the
    // prev and next links must appear.
    view.page.total = 250;
    view.query.product = "Reverb";
    // The expected links carry product but no state parameter, so state=all is left out of them.
    view.query.state = "all";
    view.query.page = 2;
    view.token = "t&k";
    std::string page = renderInboxPage(view);
    EXPECT_NE(page.find("<tr class=\"group\" id=\"group-1\" data-state=\"new\">"), std::string::npos);
    EXPECT_NE(page.find("<span class=\"mark new\">new</span>"), std::string::npos);
    // A regressed group shows its "regressed in" mark before its "fixed in" mark.
    EXPECT_NE(page.find("<span class=\"mark regressed\">regressed in 1.2</span><span class=\"mark fixed\">fixed in 1.1</span>"),
              std::string::npos);
    EXPECT_NE(page.find("1.2 (3)</span>, <span class=\"version\">1.1 (2)"), std::string::npos);
    // The token is percent-encoded in hrefs, so t&k becomes t%26k.
    EXPECT_NE(page.find("href=\"/group/2?token=t%26k\""), std::string::npos);
    // The link to page 1 has no page parameter. Inside the attribute, parameters are joined by
    // &amp;.
    EXPECT_NE(page.find("href=\"/?product=Reverb&amp;token=t%26k\" rel=\"prev\""), std::string::npos);
    EXPECT_NE(page.find("href=\"/?product=Reverb&amp;page=3&amp;token=t%26k\" rel=\"next\""), std::string::npos);
    EXPECT_NE(page.find("Page 2 of 3"), std::string::npos);
    // In the hidden input the same token is HTML-escaped (t&amp;k), not percent-encoded, because
    // it is an attribute value and not a URL.
    EXPECT_NE(page.find("<input type=\"hidden\" name=\"token\" value=\"t&amp;k\">"), std::string::npos);
    // With no refusals, the page says so in a sentence instead of showing an empty table.
    EXPECT_NE(page.find("No upload was refused."), std::string::npos);
}

// Lists `listed` modules that all share one name, spaced 0x10000 apart from 0x10000000.
// recordCount can exceed `listed` to model a dump that names more module records than were read.
ModuleListing manyModules(std::size_t listed, std::uint64_t recordCount, const std::string& name) {
    ModuleListing listing;
    listing.readable = true;
    listing.recordCount = recordCount;
    for (std::size_t i = 0; i < listed; ++i)
        listing.modules.push_back({0x10000000 + i * 0x10000, 0x10000, name, "1.0.0"});
    return listing;
}

// Whatever the dump lists, the crash page stays under its budget and says how
// many records it left out.
TEST(CrashPages, TheModuleListStopsAtItsCapAndThePageBudget) {
    struct Case {
        const char* label;
        std::size_t listed;
        std::uint64_t records;
        std::string name;
        // The row count must fall between these two bounds, because long or heavily escaped names
        // may make the budget stop the list before the cap.
        std::size_t shownAtLeast, shownAtMost;
    };
    const std::string pathName = "C:\\Program Files\\Common Files\\VST3\\Vendor\\Plugin.vst3\\Contents\\x86_64-win\\Plugin.vst3";
    // Escaping makes each '&' five bytes, and each U+202E grows from 3 bytes to 14 (170 of them
    // take 510 bytes), so the last two cases allow far fewer rows than the short-name case.
    const std::vector<Case> cases = {
        {"a few", 3, 3, "a.dll", 3, 3},
        {"one million records at a short name", maxModulesShown, 1'000'000, "a.dll", maxModulesShown, maxModulesShown},
        {"ordinary paths", maxModulesShown, 3'000'000, pathName, 5'000, maxModulesShown},
        {"longest names, all escaped", maxModulesShown, 3'000'000, std::string(maxModuleNameUnitsShown, '&'), 300, 2'000},
        {"invisible characters", maxModulesShown, 40'000'000, [] { std::string s; for (int i = 0; i < 170; ++i) s += "\xE2\x80\xAE"; return s; }(), 300, 2'000},
    };
    StoredCrash crash = hostileCrash();
    // 65535 quotes would take six times their length once escaped, so the dump name alone presses
    // on the page budget.
    crash.dumpName = std::string(65535, '"');
    for (const Case& c : cases) {
        ModuleListing listing = manyModules(c.listed, c.records, c.name);
        std::string page = renderCrashPage(crash, &listing, "token-0123456789abcdef");
        EXPECT_LE(page.size(), maxPageBytes) << c.label;
        std::size_t rows = 0;
        // Each module row starts with this address cell, so counting its occurrences gives the
        // number of rows shown. Searching from at + 1 counts each occurrence once.
        for (std::size_t at = page.find("<td><span class=\"mono\">0x"); at != std::string::npos;
             at = page.find("<td><span class=\"mono\">0x", at + 1))
            ++rows;
        EXPECT_GE(rows, c.shownAtLeast) << c.label;
        EXPECT_LE(rows, c.shownAtMost) << c.label;
        // For example, 1,000,000 records with maxModulesShown rows shown gives a note of 1,000,000
        // minus that count.
        std::string note = std::to_string(c.records - rows) + " of the dump's " + std::to_string(c.records) +
                           " module records are not shown.";
        // The note must appear exactly when rows were left out. With 3 records and 3 rows there is
        // no note.
        EXPECT_EQ(page.find(note) != std::string::npos, rows < c.records) << c.label;
        // The closing tags show the page was finished properly rather than stopped in the middle
        // of its markup.
        EXPECT_NE(page.find("</body></html>"), std::string::npos) << c.label;
    }
}

// Whatever the index holds (signatures of 64 KiB of characters that escape
// six-fold, 50 versions of long names per group, many refusal lines), the inbox
// and a group page stay under their budget.
TEST(GroupPages, TheInboxAndAGroupPageStayUnderTheirBudget) {
    const std::string quotes(65535, '"');
    std::string invisible;
    // 20000 copies of the three-byte U+202E make 60000 bytes. Each copy escapes to a 14-byte
    // visible form.
    for (int i = 0; i < 20000; ++i) invisible += "\xE2\x80\xAE";
    InboxView inbox;
    for (int i = 0; i < groupPageSize; ++i) {
        CrashGroup group = hostileGroup();
        group.id = i + 1;
        // Odd ids get the quotes signature and even ids get the invisible one, so both kinds of
        // growth are tested on one page.
        group.signature = i % 2 ? quotes : invisible;
        group.product = quotes;
        group.versions.assign(maxGroupVersions, VersionCount{std::string(4096, '"'), 1, 1});
        group.firstVersion = group.lastVersion = group.fixedIn = group.regressedIn = quotes;
        inbox.page.groups.push_back(group);
    }
    inbox.page.total = 50'000;
    for (int i = 0; i < 5000; ++i) inbox.refusals.push_back({"2026-12-13", quotes, quotes, i});
    std::string page = renderInboxPage(inbox);
    EXPECT_LE(page.size(), maxGroupPageBytes);
    // The inbox token is empty here, so the link ends right after the id with no ?token part. Id
    // 100 must still be linked despite the budget.
    EXPECT_NE(page.find("href=\"/group/100\""), std::string::npos); // every group of the page is linked
    EXPECT_NE(page.find("</body></html>"), std::string::npos);

    GroupView view;
    // This is group 1 from the inbox, which has the invisible-character signature.
    view.group = inbox.page.groups[0];
    view.osVersions.assign(50, NamedCount{quotes, 1});
    view.group.versions.assign(maxGroupVersions, VersionCount{quotes, 1, 1});
    StoredCrash crash = hostileCrash();
    crash.version = crash.osVersion = quotes;
    // The crashes fill the group page's crash list, while the total claims many more pages behind
    // it.
    view.crashes.crashes.assign(groupPageSize, crash);
    view.crashes.total = 100'000;
    CrashReport report;
    ReportFrame frame;
    const std::string longText(4096, '"'); // cut at maxTextBytesShown all the same
    frame.module = longText;
    frame.function = longText;
    frame.file = longText;
    frame.inlined.assign(16, InlinedCall{longText, longText, 1});
    // 1024 frames, each with 16 inlined calls, far exceed what the page can hold, so the frame
    // list is expected to be cut with a note.
    report.frames.assign(1024, frame);
    ProcessingStatus done{"done", "", "", 1};
    // Both pointers refer to locals of this test, so they must stay alive until renderGroupPage
    // returns.
    view.newestStatus = &done;
    view.newestReport = &report;
    page = renderGroupPage(view);
    EXPECT_LE(page.size(), maxGroupPageBytes);
    EXPECT_NE(page.find("more frames are not shown."), std::string::npos);
    EXPECT_NE(page.find("</body></html>"), std::string::npos);
}

// A group page: its counts, OS versions, the "fixed" form with its value and
// an action that keeps the token, crashes linking to their pages.
TEST(GroupPages, AGroupPageHoldsTheFixedFormAndItsCrashes) {
    GroupView view;
    view.group = hostileGroup();
    view.group.product = "Reverb";
    view.group.versions = {{"1.2", 3, 4}};
    view.osVersions = {{"Windows 11", 3}};
    StoredCrash crash = hostileCrash();
    crash.purged = true;
    view.crashes.crashes = {crash};
    view.crashes.total = 101;
    view.token = "tok";
    // The anti-forgery value must be written unchanged into the fixed form's hidden input.
    view.antiForgery = "0123abcd";
    std::string page = renderGroupPage(view);
    // The form posts to the group's own fixed action, and the token stays in its query string.
    EXPECT_NE(page.find("<form id=\"fixed-form\" class=\"filters\" method=\"post\" action=\"/group/7/fixed?token=tok\">"),
              std::string::npos);
    EXPECT_NE(page.find("<input type=\"hidden\" name=\"antiForgery\" value=\"0123abcd\">"), std::string::npos);
    EXPECT_NE(page.find("href=\"/group/7?version=1.2&amp;token=tok#crashes\""), std::string::npos);
    // The space in "Windows 11" is percent-encoded in the filter link.
    EXPECT_NE(page.find("href=\"/group/7?osVersion=Windows%2011&amp;token=tok#crashes\""), std::string::npos);
    EXPECT_NE(page.find("href=\"/crash/" + std::string(64, 'a') + "?token=tok\" class=\"crash\""), std::string::npos);
    EXPECT_NE(page.find("(dump purged)"), std::string::npos);
    // A total of 101 crashes needs a second page, so a next link to page=2 is expected.
    EXPECT_NE(page.find("href=\"/group/7?page=2&amp;token=tok#crashes\" rel=\"next\""), std::string::npos);
    // newestStatus is left unset, so the page says the newest crash has not been processed yet.
    EXPECT_NE(page.find("Not processed yet"), std::string::npos);
}

// The crash page names its group and, once the dump is purged, offers no download.
TEST(CrashPages, TheCrashPageLinksItsGroupAndSaysWhenItsDumpWasPurged) {
    StoredCrash crash = hostileCrash();
    crash.groupId = 12;
    crash.signature = "reverb.dll!Tail::process";
    // Passing no module listing must still give a full page with the group link.
    std::string page = renderCrashPage(crash, nullptr, "tok");
    EXPECT_NE(page.find("<a id=\"group\" href=\"/group/12?token=tok\"><span class=\"mono\">reverb.dll!Tail::process"),
              std::string::npos);
    EXPECT_NE(page.find("id=\"download\""), std::string::npos);
    // Once purged is set, the download link must go away and the purged notice must take its
    // place.
    crash.purged = true;
    page = renderCrashPage(crash, nullptr, "tok");
    EXPECT_EQ(page.find("id=\"download\""), std::string::npos);
    EXPECT_NE(page.find("id=\"purged\""), std::string::npos);
}

// The crash page reads like a debugger's call stack once processed, says why
// when it is not, and lists what to upload.
TEST(CrashPages, TheCallStackShowsEachFrameAndWhatIsMissing) {
    StoredCrash crash;
    crash.sha256 = std::string(64, 'c');
    crash.moduleName = "Host.exe";
    CrashReport report;
    ReportFrame own;
    // The tag in the module name must show escaped in both the heading and the frame row.
    own.module = "Reverb<b>.dll";
    own.moduleOffset = 0x1a2b;
    own.function = "reverb::Tail::process(float*)";
    own.file = "C:\\src\\tail.cpp";
    own.line = 42;
    own.inlined = {{"reverb::clamp<float>", "C:\\src\\math.h", 7}};
    // This frame has a function and a "context" trust, and it is expected to get the symbolicated
    // class. The host frame has only a module offset.
    own.trust = "context";
    ReportFrame host;
    host.module = "Host.exe";
    host.moduleOffset = 0x99;
    host.trust = "scan";
    report.frames = {own, host};
    // The missing symbol's identifier is printed so the reader knows which symbol file to upload.
    report.missingSymbols = {{"Host.exe", "Host.pdb", "0123456789ABCDEF0123456789ABCDEF1", "", "", ""}};
    ProcessingStatus done{"done", "", "", 1};
    std::string page = renderCrashPage(crash, nullptr, "", &done, &report);
    EXPECT_NE(page.find("Crash in <span class=\"mono\">Reverb&lt;b&gt;.dll!reverb::Tail::process(float*)"),
              std::string::npos);
    EXPECT_NE(page.find("<tr class=\"symbolicated\">"), std::string::npos);
    EXPECT_NE(page.find("Reverb&lt;b&gt;.dll+0x1a2b"), std::string::npos);
    EXPECT_NE(page.find("tail.cpp:42"), std::string::npos);
    EXPECT_NE(page.find("inlined: reverb::clamp&lt;float&gt;"), std::string::npos);
    EXPECT_NE(page.find("Host.exe+0x99"), std::string::npos);
    EXPECT_NE(page.find("0123456789ABCDEF0123456789ABCDEF1"), std::string::npos);
    EXPECT_EQ(page.find("<b>"), std::string::npos);

    ProcessingStatus failed{"failed", "processor: wall-time limit", "", 3};
    // Without a report, the failure message is shown, and the heading falls back to the crash's
    // own moduleName.
    page = renderCrashPage(crash, nullptr, "", &failed, nullptr);
    EXPECT_NE(page.find("Processing failed: processor: wall-time limit"), std::string::npos);
    EXPECT_NE(page.find("Crash in <span class=\"mono\">Host.exe"), std::string::npos);
    ProcessingStatus pending{"pending", "", "", 0};
    EXPECT_NE(renderCrashPage(crash, nullptr, "", &pending, nullptr).find("Not processed yet"), std::string::npos);
}

TEST(CrashPage, OtherThreadsAreFoldedAndBoundedAndTheCrashIsSaidInWords) {
    StoredCrash crash;
    crash.sha256 = std::string(64, 'd');
    CrashReport report;
    ReportFrame memcpyFrame;
    memcpyFrame.module = "msvcrt.dll";
    memcpyFrame.moduleOffset = 0x55078;
    memcpyFrame.function = "memcpy";
    // A function name taken from exports is marked as an export with its offset, and the frame
    // does not get the symbolicated class.
    memcpyFrame.functionFrom = "exports";
    memcpyFrame.functionOffset = 8;
    memcpyFrame.trust = "cfi";
    report.frames = {memcpyFrame};
    report.exceptionDescription = "Access violation reading address 0x10: a null pointer <script>";
    // Thread 7 is marked as the crashing thread. The heading names it with its escaped name, even
    // though it carries no frames of its own.
    report.threads.push_back({7, "audio <render>", true, {}, ""});
    // 300 threads of 64 frames with long names: far more than a page holds.
    ReportFrame deep;
    deep.module = std::string(900, 'm');
    deep.trust = "scan";
    // 300 threads (ids 100 to 399), each with 64 frames of 900-byte module names, are far more
    // than a page holds. So only some are shown, followed by a note.
    for (std::uint32_t id = 100; id < 400; ++id)
        report.threads.push_back({id, std::string(900, 'n'), false, std::vector<ReportFrame>(64, deep), "no caller found"});
    ProcessingStatus done{"done", "", "", 1};
    std::string page = renderCrashPage(crash, nullptr, "", &done, &report);
    EXPECT_LE(page.size(), maxPageBytes);
    EXPECT_NE(page.find("<p id=\"description\">Access violation reading address 0x10: a null pointer &lt;script&gt;</p>"),
              std::string::npos);
    EXPECT_NE(page.find("Crashing thread: thread 7 <span class=\"mono\">audio &lt;render&gt;</span>"), std::string::npos);
    // The export's name is marked as such, with the offset into the function, and does not stand out as the maker's.
    EXPECT_NE(page.find("export</span>memcpy <span class=\"muted mono offset\">+0x8</span>"), std::string::npos);
    EXPECT_EQ(page.find("<tr class=\"symbolicated\">"), std::string::npos);
    EXPECT_NE(page.find("<details class=\"thread\" id=\"thread-100\"><summary>thread 100"), std::string::npos);
    // Every other thread is folded: no details element is open by default.
    EXPECT_EQ(page.find("<details open"), std::string::npos);
    EXPECT_NE(page.find("more threads are not shown."), std::string::npos);
}

// Before symbols the heading reads as the signature does (module+0x…), and a
// deep stack's gap is a row of its own, the frames below it numbered by their depth.
TEST(CrashPage, HeadingBeforeSymbolsAndADeepStacksGap) {
    StoredCrash crash;
    crash.sha256 = std::string(64, 'f');
    CrashReport report;
    ReportFrame frame;
    frame.module = "Reverb.dll";
    frame.moduleOffset = 0x1a2b;
    frame.trust = "cfi";
    // The first 5 frames come before the gap and the last 3 after it, since framesLeftOutAfter is
    // 5.
    report.frames = std::vector<ReportFrame>(8, frame);
    report.framesLeftOut = 2339;
    report.framesLeftOutAfter = 5;
    ProcessingStatus done{"done", "", "", 1};
    std::string page = renderCrashPage(crash, nullptr, "", &done, &report);
    EXPECT_NE(page.find("Crash in <span class=\"mono\">Reverb.dll+0x1a2b</span>"), std::string::npos);
    EXPECT_EQ(page.find("Reverb.dll!"), std::string::npos);
    // The gap row spans all five columns and states the count of frames it stands for.
    const std::size_t gap = page.find("<tr class=\"left-out\"><td colspan=\"5\" class=\"muted\">2339 frames left out</td></tr>");
    ASSERT_NE(gap, std::string::npos);
    // Frames are numbered from 0, so the fifth frame before the gap is numbered 4.
    EXPECT_LT(page.find("<td class=\"number\">4</td>"), gap);
    // After the gap, numbering resumes at 5 + 2339 = 2344, so the three frames after it are 2344
    // to 2346.
    EXPECT_GT(page.find("<td class=\"number\">2344</td>"), gap);
    EXPECT_NE(page.find("<td class=\"number\">2346</td>"), std::string::npos);
    // No frame is numbered 5, because that depth falls inside the gap.
    EXPECT_EQ(page.find("<td class=\"number\">5</td>"), std::string::npos);
}

} // namespace
} // namespace crashreporter
