/*
 * Turns one page request into a status and HTML: each answer function runs the index queries its
 * page needs in a fixed order, moves each result into a view, and hands the view to the matching
 * renderer. The first query that fails ends the answer through failedPage, carrying the query's
 * error kind and message, so no page is rendered from part of its data. An unknown group or crash
 * answers 404 with a message page instead.
 */
#include "receiver/pages/page_answers.h"

#include <chrono>

#include "dumps/minidump_source.h"
#include "receiver/index/group_search.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/group_pages.h"
#include "receiver/processing/module_list.h"
#include "receiver/store/stored_dumps.h"

namespace crashreporter {

// Only an unreachable index gives 503; every other kind, including the default, gives 500. The
// reason goes only into logReason, never into the HTML.
PageAnswer failedPage(const std::string& reason, IndexError kind) {
    if (kind == IndexError::Unavailable)
        return {503, renderMessagePage("Try again shortly", "The crash index cannot be reached just now."), reason};
    return {500, renderMessagePage("Server error", "The crash index could not be read; the server's log says why."),
            reason};
}

PageAnswer answerInboxPage(CrashIndex& index, const GroupQuery& query, const std::string& linkToken) {
    InboxView view;
    view.query = query;
    view.token = linkToken;
    auto page = index.groups(query);
    if (!page) return failedPage("inbox query failed: " + page.error, page.kind);
    view.page = std::move(*page.value);
    view.today = utcDayNumber(query.nowMs);
    std::vector<std::int64_t> ids;
    for (const CrashGroup& group : view.page.groups) ids.push_back(group.id);
    // The window starts inboxChartDays - 1 days before today: with today 20000 the charts cover
    // days 19971 through 20000. One query serves every group on the page.
    auto days = index.groupDays(ids, view.today - inboxChartDays + 1);
    if (!days) return failedPage("inbox query failed: " + days.error, days.kind);
    view.days = std::move(*days.value);
    // Going back refusalDaysShown - 1 days and counting today gives the seven days of refusals the
    // inbox shows.
    auto refusals = index.refusalsSince(utcDayText(query.nowMs, refusalDaysShown - 1));
    if (!refusals) return failedPage("inbox query failed: " + refusals.error, refusals.kind);
    view.refusals = std::move(*refusals.value);
    return {200, renderInboxPage(view), {}};
}

PageAnswer answerGroupPage(CrashIndex& index, std::int64_t groupId, const GroupCrashQuery& query, std::int64_t nowMs,
                           const std::string& linkToken, const std::string& antiForgery, const std::string& notice,
                           int status) {
    auto group = index.group(groupId, nowMs);
    if (!group) return failedPage("group query failed: " + group.error, group.kind);
    // The outer result says whether the query ran and the inner optional whether the group exists,
    // so only a missing group becomes 404 and a failed query stays 500 or 503.
    if (!group->has_value()) return {404, renderMessagePage("Not found", "No crash group with this id."), {}};
    GroupView view;
    view.group = **group;
    view.query = query;
    view.token = linkToken;
    view.antiForgery = antiForgery;
    view.notice = notice;
    auto osVersions = index.groupOsVersions(groupId, osVersionsShown);
    if (!osVersions) return failedPage("group query failed: " + osVersions.error, osVersions.kind);
    view.osVersions = std::move(*osVersions.value);
    view.today = utcDayNumber(nowMs);
    const std::int64_t ids[] = {groupId};
    auto days = index.groupDays(ids, view.today - groupChartDays + 1);
    if (!days) return failedPage("group query failed: " + days.error, days.kind);
    // With no list returned, view.days stays empty rather than reading front() of an empty vector.
    if (!days->empty()) view.days = std::move(days.value->front().days);
    auto crashes = index.groupCrashes(groupId, query);
    if (!crashes) return failedPage("group query failed: " + crashes.error, crashes.kind);
    view.crashes = std::move(*crashes.value);
    auto history = index.groupHistory(groupId);
    if (!history) return failedPage("group query failed: " + history.error, history.kind);
    view.history = std::move(*history.value);
    // Both objects live in this frame until renderGroupPage returns, so the raw pointers put into
    // the view below stay valid for the whole render. A report is parsed only when processing is
    // "done"; otherwise the page gets the status alone, or neither.
    std::optional<ProcessingStatus> processing;
    std::optional<CrashReport> report;
    if (!view.group.newestSha256.empty()) {
        processing = index.processingStatus(view.group.newestSha256);
        if (processing && processing->state == "done") report = parseCrashReportJson(processing->processed);
    }
    view.newestStatus = processing ? &*processing : nullptr;
    view.newestReport = report ? &*report : nullptr;
    return {status, renderGroupPage(view), {}};
}

PageAnswer answerCrashPage(CrashIndex& index, const std::filesystem::path& dumpsFolder, const std::string& sha256,
                           const std::string& linkToken, const std::vector<SourceLinkRule>& sourceLinks) {
    auto crash = index.find(sha256);
    if (!crash) return failedPage("crash query failed: " + crash.error, crash.kind);
    if (!crash->has_value()) return {404, renderMessagePage("Not found", "No crash with this SHA-256."), {}};
    auto status = index.processingStatus(sha256);
    if (!status) return failedPage("processing query failed");
    std::optional<CrashReport> report;
    if (status->state == "done") report = parseCrashReportJson(status->processed);
    // Rules are applied with the crash's recorded version, and only when a report was parsed.
    if (report) applySourceLinks(*report, sourceLinks, (*crash)->version);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto fetching = index.symbolFetchesOf(sha256, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // A failed symbol-fetch query does not fail the page; it just lists no fetches.
    const std::vector<std::string> fetchingSymbols = fetching ? *fetching : std::vector<std::string>{};
    FileMinidumpSource source;
    // Any result other than Read still answers 200, rendering the crash without a module list.
    if (source.open(storedDumpPath(dumpsFolder, sha256)) != ReadStatus::Read)
        return {200, renderCrashPage(**crash, nullptr, linkToken, &*status, report ? &*report : nullptr, fetchingSymbols), {}};
    // The listing is capped at maxModulesShown modules and maxModuleNameUnitsShown name units, so
    // any dump gives a bounded list.
    ModuleListing modules = listModules(source, maxModulesShown, maxModuleNameUnitsShown);
    return {200, renderCrashPage(**crash, &modules, linkToken, &*status, report ? &*report : nullptr, fetchingSymbols), {}};
}

} // namespace crashreporter
