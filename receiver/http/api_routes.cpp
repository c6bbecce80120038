// The JSON API: a crash by its SHA-256, the groups, a group with its crashes.
#include <optional>
#include <string>
#include <vector>

#include "receiver/http/receiver_internals.h"
#include "receiver/index/group_search.h"
#include "receiver/pages/crash_api.h"
#include "receiver/pages/triage_forms.h"
#include "receiver/processing/crash_report.h"
#include "receiver/processing/source_links.h"

namespace crashreporter {
namespace {

// A query that failed: 503 when the database could not be reached (it may work
// again shortly), else 500; the reason goes to the log only.
void answerFailedQuery(CrashReceiver::Impl& receiver, ReceivedRequest& request, const std::string& reason,
                       IndexError kind) {
    receiver.logLine("crashreporter-receiver: group query failed: " + printable(reason) + "\n");
    if (kind == IndexError::Unavailable) return receiver.answerJsonNow(request, 503, "the index cannot be reached");
    return receiver.answerJsonNow(request, 500, "the index could not be read");
}

} // namespace

// GET /api/crash/<sha256>
void CrashReceiver::Impl::serveCrashApi(ReceivedRequest& request) {
    // The SHA-256 comes from the route match, not from the query string.
    const std::string& sha256 = request.match.sha256;
    auto lookup = index->find(sha256);
    // The status is looked up only for a crash that exists; otherwise it stays empty, which the
    // next check must not take for a read failure.
    auto status = lookup && *lookup ? index->processingStatus(sha256) : std::nullopt;
    // Either a failed lookup or a found crash without a status counts as a read failure (500); a
    // crash that is simply not found passes on to the 404.
    if (!lookup || (*lookup && !status)) {
        logLine("crashreporter-receiver: crash query failed: " + printable(lookup.error) + "\n");
        return answerJsonNow(request, 500, "the index could not be read");
    }
    if (!*lookup) return answerJsonNow(request, 404, "no crash with this SHA-256");
    std::optional<CrashReport> report;
    // A report is parsed only when the state is "done"; otherwise, or when parsing fails, it stays
    // empty and is passed empty to crashApiJson.
    if (status->state == "done") report = parseCrashReportJson(status->processed);
    // Source links are applied with the crash's recorded version, after parsing and before
    // rendering.
    if (report) applySourceLinks(*report, config.sourceLinks, (**lookup).version);
    // A failed symbol-fetch query does not fail the answer; it falls back to an empty list.
    auto fetching = index->symbolFetchesOf(sha256, nowUnixMs());
    return answer(request, 200, crashApiJson(**lookup, *status, report, fetching ? *fetching : std::vector<std::string>{}),
                  "application/json");
}

// GET /api/groups?product=&version=&state=&q=&firstVersion=&sort=&page=
void CrashReceiver::Impl::serveGroupList(ReceivedRequest& request) {
    GroupQuery query;
    query.product = queryParameter(*request.exchange, "product");
    query.version = queryParameter(*request.exchange, "version");
    query.state = queryParameter(*request.exchange, "state");
    // An absent state means all; any value outside the five names is refused with 400.
    if (query.state.empty()) query.state = "all";
    if (query.state != "new" && query.state != "regressed" && query.state != "fixed" && query.state != "all" &&
        query.state != "ignored")
        return answerJsonNow(request, 400, "state must be new, regressed, fixed, ignored or all");
    query.search = queryParameter(*request.exchange, "q");
    if (!acceptableSearch(query.search)) return answerJsonNow(request, 400, "q must not hold a NUL character");
    query.firstVersion = queryParameter(*request.exchange, "firstVersion");
    std::string sort = queryParameter(*request.exchange, "sort");
    // An absent sort means "last"; an unknown name makes groupOrderNamed return nothing, which
    // gives 400.
    auto order = groupOrderNamed(sort.empty() ? "last" : sort);
    if (!order) return answerJsonNow(request, 400, "sort must be last, top24h, top7d or top30d");
    query.order = *order;
    query.page = pageParameter(*request.exchange);
    query.nowMs = nowUnixMs();
    auto page = index->groups(query);
    // Query failures go through answerFailedQuery, which picks 503 or 500 from the error kind.
    if (!page) return answerFailedQuery(*this, request, page.error, page.kind);
    // Rendered with the requested page number alongside the page of groups.
    return answer(request, 200, groupsApiJson(*page, query.page), "application/json");
}

// GET /api/groups/<id>?page=&version=&osVersion=
void CrashReceiver::Impl::serveGroupApi(ReceivedRequest& request) {
    const std::int64_t groupId = request.match.groupId;
    // A group that does not exist is a successful lookup holding nothing and is answered with 404;
    // a failed lookup goes to answerFailedQuery.
    auto group = index->group(groupId, nowUnixMs());
    if (!group) return answerFailedQuery(*this, request, group.error, group.kind);
    if (!*group) return answerJsonNow(request, 404, "no group with this id");
    GroupCrashQuery query;
    query.version = queryParameter(*request.exchange, "version");
    query.osVersion = queryParameter(*request.exchange, "osVersion");
    query.page = pageParameter(*request.exchange);
    // The OS versions, crashes and history are fetched in that order, and each failure ends the
    // request before the next query runs.
    auto osVersions = index->groupOsVersions(groupId, osVersionsShown);
    if (!osVersions) return answerFailedQuery(*this, request, osVersions.error, osVersions.kind);
    auto crashes = index->groupCrashes(groupId, query);
    if (!crashes) return answerFailedQuery(*this, request, crashes.error, crashes.kind);
    auto history = index->groupHistory(groupId);
    if (!history) return answerFailedQuery(*this, request, history.error, history.kind);
    // The history is turned into JSON on its own and embedded in the group answer.
    return answer(request, 200, groupApiJson(**group, *osVersions, *crashes, query.page, groupHistoryJson(*history)),
                  "application/json");
}

// Anything else under /api/groups/, once the caller is known.
void CrashReceiver::Impl::answerNoApiResource(ReceivedRequest& request) {
    // Every unmatched path gets the same JSON 404 body.
    answerJsonNow(request, 404, "no such resource");
}

} // namespace crashreporter
