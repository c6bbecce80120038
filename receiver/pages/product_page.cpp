/*
 * Builds a product's page. answerProductPage asks the index for the product's groups ordered by
 * crashes in the last 30 days, keeps the first productTopGroups, and fetches their last 30 days
 * and the product's daily counts. renderProductPage turns that view into HTML. Recorded text
 * reaches the page through escapeHtml or escapeHtmlCut, and every link is built by pageLink so
 * that the token is carried. An unknown product answers 404, and a failed query answers through
 * failedPage.
 */
#include "receiver/pages/product_page.h"

#include "receiver/index/group_search.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/group_pages.h"
#include "receiver/pages/html_text.h"
#include "receiver/pages/svg_chart.h"

namespace crashreporter {

std::string renderProductPage(const ProductView& view) {
    std::string name = escapeHtmlCut(view.product, nameBytesShown);
    std::string html = pageStart("Product " + std::string(cutText(view.product, nameBytesShown)));
    html += "<p><a href=\"" + escapeHtml(pageLink("/", {}, view.token)) + "\">&larr; Inbox</a></p>\n";
    html += "<h1>Product <span id=\"product-name\">" + name + "</span></h1>\n";
    // One daily series feeds both the chart's label and the visible caption, so the two report the
    // same summary.
    std::vector<std::int64_t> daily = dailyCrashes(view.days, view.today, productChartDays);
    std::string summary = dailySummary(daily, view.today);
    html += "<h2>Crashes per day</h2>\n<figure id=\"daily-chart\">" +
            svgBarChart(dailyBars(view.days, view.today, productChartDays),
                        "Crashes of " + std::string(cutText(view.product, nameBytesShown)) + " per day, last " +
                            std::to_string(productChartDays) + " days (UTC): " + summary) +
            "<figcaption id=\"daily-summary\">" + escapeHtml(summary) +
            " A crash counts on the day it was first received.</figcaption></figure>\n";

    html += "<h2>Top " + std::to_string(productTopGroups) + " groups, last 30 days</h2>\n";
    if (view.top.empty()) {
        html += "<p id=\"no-top\" class=\"muted\">No group of this product has crashes.</p>\n";
    } else {
        html += "<table id=\"top-groups\"><thead><tr><th>Signature</th><th>Crashes, 30 days</th><th>Crashes</th>"
                "<th>Last 30 days</th><th>Last seen</th></tr></thead><tbody>\n";
        for (const CrashGroup& group : view.top) {
            // A linear search of topDays finds the group's list; a group with no entry keeps the
            // empty noDays, which lives until its row is built.
            std::vector<DayCount> noDays;
            const std::vector<DayCount>* days = &noDays;
            for (const GroupDays& list : view.topDays)
                if (list.groupId == group.id) days = &list.days;
            // The 30 here matches the today - 29 start of the query: with today 20000 the row
            // covers days 19971 through 20000.
            std::vector<std::int64_t> recent = dailyCrashes(*days, view.today, 30);
            std::string chart = svgSparkline(recent, "Crashes per day, last 30 days: " + dailySummary(recent, view.today));
            html += "<tr class=\"group\" id=\"group-" + std::to_string(group.id) + "\"><td><a class=\"signature\" href=\"" +
                    escapeHtml(pageLink("/group/" + std::to_string(group.id), {}, view.token)) +
                    "\"><span class=\"mono\">" +
                    (group.signature.empty() ? std::string("(no signature)")
                                             : escapeHtmlCut(group.signature, signatureBytesShown)) +
                    "</span></a></td><td class=\"number recent\">" + std::to_string(group.recentCrashes) +
                    "</td><td class=\"number crashes\">" + std::to_string(group.crashes) + "</td><td class=\"trend\">" + chart +
                    "</td><td>" +
                    escapeHtmlCut(group.lastVersion, nameBytesShown) + "<br><span class=\"muted\">" +
                    utcTimeText(group.lastSeenMs) + "</span></td></tr>\n";
        }
        html += "</tbody></table>\n";
    }
    // Points to the inbox filtered to this product and sorted like this table, where the groups
    // beyond the top ones are listed.
    html += "<p>" + std::string("<a href=\"") +
            escapeHtml(pageLink("/", {{"product", view.product}, {"sort", "top30d"}}, view.token)) +
            "\" id=\"all-groups\">All groups of " + name + ", most crashes first</a></p>\n";
    html += "</body></html>\n";
    return html;
}

PageAnswer answerProductPage(CrashIndex& index, const std::string& product, std::int64_t nowMs,
                             const std::string& linkToken) {
    ProductView view;
    view.product = product;
    view.token = linkToken;
    view.today = utcDayNumber(nowMs);
    GroupQuery query;
    query.product = product;
    // Asking for every state lets all of the product's groups count toward the top list and the
    // 404 check.
    query.state = "all";
    query.order = GroupOrder::Top30d;
    query.nowMs = nowMs;
    auto page = index.groups(query);
    if (!page) return failedPage("product query failed: " + page.error, page.kind);
    // A total of zero means the product has no group, so it answers 404 rather than an empty page.
    if (page->total == 0) return {404, renderMessagePage("Not found", "No crashes of this product."), {}};
    for (const CrashGroup& group : page->groups) {
        // Keeps at most productTopGroups, even when the index page holds more.
        if (view.top.size() == productTopGroups) break;
        view.top.push_back(group);
    }
    std::vector<std::int64_t> ids;
    for (const CrashGroup& group : view.top) ids.push_back(group.id);
    auto topDays = index.groupDays(ids, view.today - 29);
    if (!topDays) return failedPage("product query failed: " + topDays.error, topDays.kind);
    view.topDays = std::move(*topDays.value);
    // The chart's window is productChartDays long and ends today: if that were 90, it would start
    // at today - 89.
    auto days = index.productDays(product, view.today - productChartDays + 1);
    if (!days) return failedPage("product query failed: " + days.error, days.kind);
    view.days = std::move(*days.value);
    return {200, renderProductPage(view), {}};
}

} // namespace crashreporter
