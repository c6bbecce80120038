/*
 * Renders the HTML of the crash inbox and of one crash group's page from views that are already
 * filled. Both pages are strings built top to bottom, with recorded texts escaped and often cut.
 * Links come from pageLink so that filters and the access token travel on. Row loops stop once the
 * page would pass maxGroupPageBytes less a reserve for its end. The inbox composes its refusals
 * table first so the group rows know their budget, then appends paging and that table after the
 * rows. The group page stacks fields, triage, two charts, version and OS tables, the newest call
 * stack and a paged crash list.
 */
#include "receiver/pages/group_pages.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <string_view>
#include <utility>

#include "receiver/pages/crash_pages.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/index/group_search.h"
#include "receiver/pages/html_text.h"
#include "receiver/pages/svg_chart.h"
#include "receiver/pages/triage_forms.h"

namespace crashreporter {
namespace {

// What a page ends with (closing tags, the paging links); kept free in the budget.
constexpr std::size_t pageEndReserve = 4096;
// The newest crash's frames take at most this much of a group page.
constexpr std::size_t groupCallStackBytes = 400'000;

// Wraps already escaped HTML in a cell; number adds the class that marks numeric cells.
std::string cell(const std::string& html, bool number = false) {
    return std::string(number ? "<td class=\"number\">" : "<td>") + html + "</td>";
}

// Empty text shows a muted "(none)"; any other text is escaped and cut at nameBytesShown.
std::string shownName(const std::string& text) {
    return text.empty() ? "<span class=\"muted\">(none)</span>" : escapeHtmlCut(text, nameBytesShown);
}

std::string mono(const std::string& html) {
    return "<span class=\"mono\">" + html + "</span>";
}

std::string count(std::int64_t value) {
    return std::to_string(value);
}

// Only the link is escaped here. textHtml and attributes go in as they are, so callers must pass
// HTML that is already escaped.
std::string anchor(const std::string& link, const std::string& textHtml, const std::string& attributes = {}) {
    return "<a href=\"" + escapeHtml(link) + "\"" + attributes + ">" + textHtml + "</a>";
}

// Added to the GET forms so that submitting them keeps the token; with no token the field is left
// out.
std::string hiddenToken(const std::string& token) {
    return token.empty() ? std::string()
                         : "<input type=\"hidden\" name=\"token\" value=\"" + escapeHtml(token) + "\">";
}

// The marks a maker reads first: new, regressed in V, fixed in V.
std::string marksHtml(const CrashGroup& group) {
    std::string html;
    // Only the state "new" gets its own mark. The regressed and fixed marks follow from their
    // version fields, whatever the state.
    if (group.state == "new") html += "<span class=\"mark new\">new</span>";
    if (!group.regressedIn.empty())
        html += "<span class=\"mark regressed\">regressed in " + escapeHtmlCut(group.regressedIn, nameBytesShown) + "</span>";
    if (!group.fixedIn.empty())
        html += "<span class=\"mark fixed\">fixed in " + escapeHtmlCut(group.fixedIn, nameBytesShown) + "</span>";
    return html;
}

std::string seenHtml(const std::string& version, std::int64_t ms) {
    return shownName(version) + "<br><span class=\"muted\">" + utcTimeText(ms) + "</span>";
}

std::int64_t pageCount(std::int64_t total) {
    // Rounds up, and an empty result still counts as one page. With total 2 × groupPageSize + 1 it
    // gives 3; with 0 it gives 1.
    return total <= 0 ? 1 : (total + groupPageSize - 1) / groupPageSize;
}

// "Previous", "page X of Y", "Next": links that keep the filters and the token.
std::string pagingHtml(const char* id, std::int64_t page, std::int64_t total,
                       const std::function<std::string(std::int64_t)>& linkTo) {
    std::int64_t pages = pageCount(total);
    std::string html = std::string("<nav class=\"pages\" id=\"") + id + "\">";
    // Previous is clamped to the last page, so a page number past the end, such as page 9 of 3,
    // links back to page 3.
    if (page > 1) html += anchor(linkTo(std::min(page - 1, pages)), "&larr; Previous", " rel=\"prev\"");
    html += "<span>Page " + count(page) + " of " + count(pages) + "</span>";
    // Next appears only while a later page exists; a page past the end still reads "Page 9 of 3".
    if (page < pages) html += anchor(linkTo(page + 1), "Next &rarr;", " rel=\"next\"");
    html += "</nav>\n";
    return html;
}

std::string stateOption(const std::string& value, const char* label, const std::string& chosen) {
    // An empty state selects "all". The value goes in unescaped, so only literals are passed.
    bool selected = value == chosen || (value == "all" && chosen.empty());
    return "<option value=\"" + value + "\"" + (selected ? " selected" : "") + ">" + label + "</option>";
}

} // namespace

// A link with its query: the non-empty parameters in order, then the token.
std::string pageLink(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parameters,
                     const std::string& token) {
    std::string link = path;
    char separator = '?';
    auto add = [&](const std::string& name, const std::string& value) {
        // Empty values are dropped, so defaults cost nothing in the link. The first kept parameter
        // takes '?' and later ones '&'. With version empty, page "2" and a token, only page and
        // then token follow the path.
        if (value.empty()) return;
        link += separator + name + "=" + percentEncode(value);
        separator = '&';
    };
    for (const auto& [name, value] : parameters) add(name, value);
    add("token", token);
    return link;
}

std::string utcDayText(std::int64_t nowMs, int daysBack) {
    // daysBack is widened before multiplying so large counts cannot overflow int. With daysBack 1
    // the day is the one 86,400 seconds before now.
    std::time_t seconds = static_cast<std::time_t>(nowMs / 1000 - static_cast<std::int64_t>(daysBack) * 86400);
    std::tm parts{};
    // When gmtime_r cannot convert the seconds, the epoch day is returned instead.
    if (!gmtime_r(&seconds, &parts)) return "1970-01-01";
    char buffer[16];
    // "%Y-%m-%d" needs ten characters plus the terminator, well within the 16-byte buffer for
    // four-digit years.
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &parts);
    return buffer;
}

std::string renderInboxPage(const InboxView& view) {
    const GroupQuery& query = view.query;
    // Defaults are passed as empty so that pageLink drops them: state "all", the latest-crash
    // order and page 1 never appear in the link.
    auto inboxLink = [&](std::int64_t page) {
        return pageLink("/", {{"product", query.product}, {"version", query.version},
                              {"state", query.state == "all" ? std::string() : query.state},
                              {"q", query.search}, {"firstVersion", query.firstVersion},
                              {"sort", query.order == GroupOrder::LastSeen ? std::string() : groupOrderName(query.order)},
                              {"page", page > 1 ? count(page) : std::string()}},
                        view.token);
    };
    std::string html = pageStart("Crash inbox");
    html += "<h1>Crash inbox</h1>\n";
    // Each order becomes an option, and the one matching the query is marked selected.
    auto orderOption = [&](GroupOrder order, const char* label) {
        return std::string("<option value=\"") + groupOrderName(order) + "\"" + (order == query.order ? " selected" : "") +
               ">" + label + "</option>";
    };
    html += "<form class=\"filters\" id=\"filters\" method=\"get\" action=\"/\">"
            "<label>Search <input type=\"search\" name=\"q\" value=\"" + escapeHtml(query.search) +
            "\" placeholder=\"signature, function, module, file, SHA-256\"></label>"
            "<label>Product <input name=\"product\" value=\"" + escapeHtml(query.product) + "\"></label>"
            "<label>First seen in <input name=\"firstVersion\" value=\"" + escapeHtml(query.firstVersion) + "\"></label>"
            "<label>Order <select name=\"sort\">" + orderOption(GroupOrder::LastSeen, "latest crash") +
            orderOption(GroupOrder::Top24h, "most crashes, 24 hours") + orderOption(GroupOrder::Top7d, "most crashes, 7 days") +
            orderOption(GroupOrder::Top30d, "most crashes, 30 days") + "</select></label>"
            "<label>Version <input name=\"version\" value=\"" + escapeHtml(query.version) + "\"></label>"
            "<label>State <select name=\"state\">" + stateOption("all", "all", query.state) +
            stateOption("new", "new", query.state) + stateOption("regressed", "regressed", query.state) +
            stateOption("fixed", "fixed", query.state) +
            stateOption("ignored", "ignored", query.state) + "</select></label>" + hiddenToken(view.token) +
            "<button type=\"submit\">Show</button></form>\n";

    // The product page link appears only when a product filter is set.
    if (!query.product.empty())
        html += "<p>" + anchor(pageLink("/product/" + percentEncode(query.product), {}, view.token),
                               "The product page of " + shownName(query.product), " id=\"product-page\"") +
                "</p>\n";
    const std::vector<CrashGroup>& groups = view.page.groups;
    // The "match the filters" tail is added only when some filter is set; a state that is empty or
    // "all" counts as no filter.
    html += "<p id=\"total\">" + count(view.page.total) + (view.page.total == 1 ? " group" : " groups") +
            (query.product.empty() && query.version.empty() && (query.state.empty() || query.state == "all") &&
                     query.search.empty() && query.firstVersion.empty()
                 ? std::string()
                 : std::string(view.page.total == 1 ? " matches the filters" : " match the filters")) +
            ".</p>\n";

    // The refusals are composed first, so that the group lines know what is left of the budget.
    std::string refusals = "<h2>Refused uploads, last " + std::to_string(refusalDaysShown) + " days</h2>\n";
    if (view.refusals.empty()) {
        refusals += "<p id=\"no-refusals\" class=\"muted\">No upload was refused.</p>\n";
    } else {
        refusals += "<table id=\"refusals\"><thead><tr><th>Day (UTC)</th><th>Product (as sent)</th><th>Reason</th>"
                    "<th>Uploads</th></tr></thead><tbody>\n";
        std::size_t shownLines = 0;
        for (const RefusalCount& line : view.refusals) {
            // At most refusalLinesShown rows are shown; the rest are counted in a note below the
            // table.
            if (shownLines == refusalLinesShown) break;
            refusals += "<tr>" + cell(escapeHtml(line.day)) + cell(shownName(line.product)) +
                        cell(escapeHtmlCut(line.reason, nameBytesShown)) + cell(count(line.count), true) + "</tr>\n";
            ++shownLines;
        }
        refusals += "</tbody></table>\n";
        if (shownLines < view.refusals.size())
            refusals += "<p class=\"muted\">" + std::to_string(view.refusals.size() - shownLines) +
                        " more lines are not shown.</p>\n";
    }

    if (groups.empty()) {
        html += "<p id=\"empty\" class=\"muted\">" +
                std::string(view.page.total == 0 ? "No crashes received yet." : "No groups on this page.") + "</p>\n";
    } else {
        html += "<table id=\"groups\"><thead><tr><th>Signature</th><th>Product</th><th>Versions (crashes)</th>"
                "<th>Crashes</th><th>Uploads</th><th>Last " + std::to_string(inboxChartDays) + " days</th>" +
                (query.order == GroupOrder::LastSeen ? std::string()
                                                     : std::string("<th>Crashes in window</th>")) +
                "<th>First seen</th><th>Last seen</th><th>State</th></tr></thead>"
                "<tbody>\n";
        // linesEnd bounds the whole page so far. Holding back the refusals' size keeps them under
        // maxGroupPageBytes when they are appended after the rows, as long as paging and the
        // closing tags stay within pageEndReserve.
        const std::size_t linesEnd = maxGroupPageBytes - refusals.size() - pageEndReserve;
        std::size_t shownLines = 0;
        std::size_t dayList = 0;
        // One shared empty list for groups with no day counts, so days always points at a list.
        static const std::vector<DayCount> noDays;
        for (const CrashGroup& group : groups) {
            // view.days is in id order, as the index gives it.
            const std::vector<DayCount>* days = &noDays;
            // Every entry is scanned and the last one with the group's id wins. A group absent
            // from view.days is charted from the empty list.
            for (dayList = 0; dayList < view.days.size(); ++dayList)
                if (view.days[dayList].groupId == group.id) days = &view.days[dayList].days;
            std::vector<std::int64_t> daily = dailyCrashes(*days, view.today, inboxChartDays);
            std::string chart = "<td class=\"trend\">" +
                                svgSparkline(daily, "Crashes per day, last " + std::to_string(inboxChartDays) +
                                                        " days: " + dailySummary(daily, view.today)) +
                                "</td>";
            // The window count column exists only when sorting by a window, matching the header
            // built above.
            if (query.order != GroupOrder::LastSeen)
                chart += "<td class=\"number recent\">" + count(group.recentCrashes) + "</td>";
            std::string versions;
            // At most inboxVersionsShown versions are shown. The comma test uses the full list's
            // size, so a cut list ends with a comma before the "more" note.
            for (std::size_t i = 0; i < group.versions.size() && i < inboxVersionsShown; ++i) {
                const VersionCount& version = group.versions[i];
                versions += "<span class=\"version\">" + shownName(version.version) + " (" + count(version.crashes) +
                            ")</span>" + (i + 1 < group.versions.size() ? ", " : "");
            }
            if (group.versions.size() > inboxVersionsShown)
                versions += "<span class=\"muted\">" + std::to_string(group.versions.size() - inboxVersionsShown) +
                            " more</span>";
            // The row is built whole before the size check, so each row is either complete or
            // absent. data-state carries the state escaped.
            std::string line =
                "<tr class=\"group\" id=\"group-" + count(group.id) + "\" data-state=\"" + escapeHtml(group.state) +
                "\">" +
                cell(anchor(pageLink("/group/" + count(group.id), {}, view.token),
                            mono(group.signature.empty() ? "(no signature)" : escapeHtmlCut(group.signature, signatureBytesShown)),
                            " class=\"signature\"")) +
                cell(shownName(group.product)) + cell(versions) + "<td class=\"number crashes\">" + count(group.crashes) +
                "</td><td class=\"number uploads\">" + count(group.arrivals) + "</td>" + chart +
                cell(seenHtml(group.firstVersion, group.firstSeenMs)) + cell(seenHtml(group.lastVersion, group.lastSeenMs)) +
                "<td class=\"marks\">" + marksHtml(group) + "</td></tr>\n";
            // The first row that would pass linesEnd ends the loop. Shorter rows after it are left
            // out too, and they are counted in the note below.
            if (html.size() + line.size() > linesEnd) break;
            html += line;
            ++shownLines;
        }
        html += "</tbody></table>\n";
        if (shownLines < groups.size())
            html += "<p id=\"lines-left-out\" class=\"muted\">" + std::to_string(groups.size() - shownLines) +
                    " more groups of this page are not shown: their texts are too long for one page.</p>\n";
    }
    // Paging comes before the refusals, which is why their size was held back from linesEnd.
    html += pagingHtml("inbox-pages", query.page, view.page.total, inboxLink);
    html += refusals;
    html += "</body></html>\n";
    return html;
}

std::string renderGroupPage(const GroupView& view) {
    const CrashGroup& group = view.group;
    const std::string groupPath = "/group/" + count(group.id);
    // Links into the crash list keep version, OS version and page, and jump to the #crashes
    // heading.
    auto crashesLink = [&](const std::string& version, const std::string& osVersion, std::int64_t page) {
        return pageLink(groupPath, {{"version", version}, {"osVersion", osVersion},
                                    {"page", page > 1 ? count(page) : std::string()}},
                        view.token) + "#crashes";
    };
    // The title uses the signature cut at 120 bytes; the heading below allows up to
    // maxTextBytesShown.
    std::string html = pageStart("Crash group " + std::string(cutText(group.signature, 120)));
    html += "<p>" + anchor(pageLink("/", {}, view.token), "&larr; Inbox") + "</p>\n";
    html += "<h1>Crash group <span class=\"mono\" id=\"signature\">" +
            (group.signature.empty() ? std::string("(no signature)") : escapeHtmlCut(group.signature, maxTextBytesShown)) +
            "</span></h1>\n";
    auto field = [&](const char* id, const char* label, const std::string& valueHtml) {
        html += std::string("<tr><th>") + label + "</th><td id=\"" + id + "\">" + valueHtml + "</td></tr>\n";
    };
    html += "<table id=\"fields\"><tbody>\n";
    // The product links to its page only when the name fits in filterValueBytes, since the server
    // cuts query values at that length.
    field("product", "Product",
          group.product.empty() || group.product.size() > filterValueBytes
              ? shownName(group.product)
              : anchor(pageLink("/product/" + percentEncode(group.product), {}, view.token), shownName(group.product),
                       " id=\"product-page\""));
    field("state", "State", "<span id=\"state-name\">" + escapeHtml(group.state) + "</span> " + marksHtml(group));
    field("first-seen", "First seen", shownName(group.firstVersion) + " at " + utcTimeText(group.firstSeenMs) + " UTC");
    field("last-seen", "Last seen", shownName(group.lastVersion) + " at " + utcTimeText(group.lastSeenMs) + " UTC");
    field("crash-count", "Crashes (distinct dumps)", count(group.crashes));
    field("upload-count", "Uploads", count(group.arrivals));
    field("fixed-in", "Fixed in", group.fixedIn.empty() ? "<span class=\"muted\">(not marked)</span>"
                                                         : escapeHtmlCut(group.fixedIn, nameBytesShown));
    field("regressed-in", "Regressed in", group.regressedIn.empty() ? "" : escapeHtmlCut(group.regressedIn, nameBytesShown));
    html += "</tbody></table>\n";

    // The notice is shown only when set, escaped like every other recorded text.
    if (!view.notice.empty()) html += "<p id=\"notice\"><strong>" + escapeHtml(view.notice) + "</strong></p>\n";
    // The token rides in the actions' query (where the server looks for it); the
    // anti-forgery value in the body.
    html += triageSectionHtml(group, view.history, pageLink("", {}, view.token), view.antiForgery);

    {
        // The bars and the per-day counts come from the same day list, day and window, so the
        // summary text matches the chart.
        std::vector<ChartBar> bars = dailyBars(view.days, view.today, groupChartDays);
        std::vector<std::int64_t> daily = dailyCrashes(view.days, view.today, groupChartDays);
        std::string summary = dailySummary(daily, view.today);
        html += "<h2>Crashes per day</h2>\n<figure id=\"daily-chart\">" +
                svgBarChart(bars, "Crashes per day, last " + std::to_string(groupChartDays) + " days (UTC): " + summary) +
                "<figcaption id=\"daily-summary\">" + escapeHtml(summary) +
                " A crash counts on the day it was first received.</figcaption></figure>\n";
    }
    {
        // Oldest version on the left, as the days are.
        std::vector<ChartBar> bars;
        // Walked in reverse, so the last entry of group.versions is drawn first, on the left.
        for (auto version = group.versions.rbegin(); version != group.versions.rend(); ++version)
            bars.push_back({version->version, version->crashes});
        html += "<h2>Versions</h2>\n<figure id=\"version-chart\">" +
                svgBarChart(bars, "Crashes per version, " + std::to_string(bars.size()) +
                                      (bars.size() == 1 ? " version" : " versions") +
                                      "; the table below lists each.") +
                "</figure>\n";
    }
    html += "<table id=\"versions\"><thead><tr><th>Version</th><th>Crashes</th><th>Uploads</th>"
            "</tr></thead><tbody>\n";
    // A filter link for a value the server takes as a filter (query values are cut at filterValueBytes).
    auto filterCell = [&](const std::string& version, const std::string& osVersion) {
        // One helper serves both tables: a version row passes only the version and an OS row only
        // the OS version, so the link filters on whichever is set.
        const std::string& value = version.empty() ? osVersion : version;
        // A value longer than the server's cut of query values is shown without a link.
        if (value.size() > filterValueBytes) return cell(shownName(value));
        return cell(anchor(crashesLink(version, osVersion, 1), shownName(value)));
    };
    for (const VersionCount& version : group.versions) {
        html += "<tr>" + filterCell(version.version, {}) +
                "<td class=\"number crashes\">" + count(version.crashes) + "</td><td class=\"number uploads\">" +
                count(version.arrivals) + "</td></tr>\n";
    }
    html += "</tbody></table>\n";
    // Reaching maxGroupVersions is read as the list having been cut at that size, so the note says
    // only the newest are listed.
    if (group.versions.size() >= maxGroupVersions)
        html += "<p class=\"muted\">The newest " + std::to_string(maxGroupVersions) + " versions are listed.</p>\n";

    html += "<h2>OS versions</h2>\n<table id=\"os-versions\"><thead><tr><th>OS version</th><th>Crashes</th></tr>"
            "</thead><tbody>\n";
    for (const NamedCount& os : view.osVersions) {
        html += "<tr>" + filterCell({}, os.name) + cell(count(os.count), true) +
                "</tr>\n";
    }
    html += "</tbody></table>\n";

    // Without a newest SHA-256 there is no link line, but callStackHtml is still called with the
    // newest status and report.
    if (!group.newestSha256.empty()) {
        html += "<p>The call stack of the newest crash, " +
                anchor(pageLink("/crash/" + group.newestSha256, {}, view.token),
                       mono(escapeHtml(group.newestSha256.substr(0, 16))), " id=\"newest-crash\"") +
                ":</p>\n";
    }
    // The frames are given their own budget of groupCallStackBytes, separate from the crash rows'
    // bound.
    html += callStackHtml(view.newestStatus, view.newestReport, groupCallStackBytes);

    const GroupCrashQuery& query = view.query;
    html += "<h2 id=\"crashes\">Crashes</h2>\n";
    html += "<form class=\"filters\" id=\"crash-filters\" method=\"get\" action=\"" + escapeHtml(groupPath) + "\">"
            "<label>Version <input name=\"version\" value=\"" + escapeHtml(query.version) + "\"></label>"
            "<label>OS version <input name=\"osVersion\" value=\"" + escapeHtml(query.osVersion) + "\"></label>" +
            hiddenToken(view.token) + "<button type=\"submit\">Show</button></form>\n";
    // The filter tail appears only when a version or OS version filter is set.
    html += "<p id=\"crash-total\">" + count(view.crashes.total) + (view.crashes.total == 1 ? " crash" : " crashes") +
            (query.version.empty() && query.osVersion.empty() ? ""
                                                               : view.crashes.total == 1 ? " matches the filters"
                                                                                         : " match the filters") +
            ", newest first.</p>\n";
    html += "<table id=\"crash-list\"><thead><tr><th>Last received (UTC)</th><th>Version</th><th>OS version</th>"
            "<th>Uploads</th><th>Exception</th><th>Crash</th></tr></thead><tbody>\n";
    // Only paging and the closing tags follow these rows, so only pageEndReserve is held back. The
    // bound counts everything above, the call stack included.
    const std::size_t rowsEnd = maxGroupPageBytes - pageEndReserve;
    std::size_t shownRows = 0;
    for (const StoredCrash& crash : view.crashes.crashes) {
        // A crash without an exception gets an empty cell. The link shows the first 16 characters
        // of the SHA-256 but carries the full hash.
        std::string row = "<tr>" + cell(utcTimeText(crash.lastReceivedMs)) + cell(shownName(crash.version)) +
                          cell(shownName(crash.osVersion)) + cell(count(crash.arrivals), true) +
                          cell(crash.hasException ? escapeHtml(exceptionCodeText(crash.exceptionCode)) : "") +
                          cell(anchor(pageLink("/crash/" + crash.sha256, {}, view.token),
                                      mono(escapeHtml(crash.sha256.substr(0, 16))), " class=\"crash\"") +
                               (crash.purged ? " <span class=\"muted\">(dump purged)</span>" : "")) +
                          "</tr>\n";
        // As in the inbox, the first row that would pass rowsEnd stops the list, and the rows left
        // out are counted below.
        if (html.size() + row.size() > rowsEnd) break;
        html += row;
        ++shownRows;
    }
    html += "</tbody></table>\n";
    if (shownRows < view.crashes.crashes.size())
        html += "<p class=\"muted\">" + std::to_string(view.crashes.crashes.size() - shownRows) +
                " more crashes of this page are not shown.</p>\n";
    // The paging links keep the crash filters, so every page shows the same filtered list.
    html += pagingHtml("crash-pages", query.page, view.crashes.total,
                       [&](std::int64_t page) { return crashesLink(query.version, query.osVersion, page); });
    html += "</body></html>\n";
    return html;
}

} // namespace crashreporter
