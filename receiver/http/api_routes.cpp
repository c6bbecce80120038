// The JSON API: a crash by its SHA-256, the groups, a group with its crashes.
#include <optional>
#include <string>

#include "receiver/http/receiver_internals.h"
#include "receiver/pages/crash_api.h"
#include "receiver/processing/crash_report.h"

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
    const std::string& sha256 = request.match.sha256;
    auto lookup = index->find(sha256);
    auto status = lookup && *lookup ? index->processingStatus(sha256) : std::nullopt;
    if (!lookup || (*lookup && !status)) {
        logLine("crashreporter-receiver: crash query failed: " + printable(lookup.error) + "\n");
        return answerJsonNow(request, 500, "the index could not be read");
    }
    if (!*lookup) return answerJsonNow(request, 404, "no crash with this SHA-256");
    std::optional<CrashReport> report;
    if (status->state == "done") report = parseCrashReportJson(status->processed);
    return answer(request, 200, crashApiJson(**lookup, *status, report), "application/json");
}

// GET /api/groups?product=&version=&state=&page=
void CrashReceiver::Impl::serveGroupList(ReceivedRequest& request) {
    GroupQuery query;
    query.product = queryParameter(*request.exchange, "product");
    query.version = queryParameter(*request.exchange, "version");
    query.state = queryParameter(*request.exchange, "state");
    if (query.state.empty()) query.state = "all";
    if (query.state != "new" && query.state != "regressed" && query.state != "fixed" && query.state != "all")
        return answerJsonNow(request, 400, "state must be new, regressed, fixed or all");
    query.page = pageParameter(*request.exchange);
    query.nowMs = nowUnixMs();
    auto page = index->groups(query);
    if (!page) return answerFailedQuery(*this, request, page.error, page.kind);
    return answer(request, 200, groupsApiJson(*page, query.page), "application/json");
}

// GET /api/groups/<id>?page=&version=&osVersion=
void CrashReceiver::Impl::serveGroupApi(ReceivedRequest& request) {
    const std::int64_t groupId = request.match.groupId;
    auto group = index->group(groupId, nowUnixMs());
    if (!group) return answerFailedQuery(*this, request, group.error, group.kind);
    if (!*group) return answerJsonNow(request, 404, "no group with this id");
    GroupCrashQuery query;
    query.version = queryParameter(*request.exchange, "version");
    query.osVersion = queryParameter(*request.exchange, "osVersion");
    query.page = pageParameter(*request.exchange);
    auto osVersions = index->groupOsVersions(groupId, osVersionsShown);
    if (!osVersions) return answerFailedQuery(*this, request, osVersions.error, osVersions.kind);
    auto crashes = index->groupCrashes(groupId, query);
    if (!crashes) return answerFailedQuery(*this, request, crashes.error, crashes.kind);
    return answer(request, 200, groupApiJson(**group, *osVersions, *crashes, query.page), "application/json");
}

// Anything else under /api/groups/, once the caller is known.
void CrashReceiver::Impl::answerNoApiResource(ReceivedRequest& request) {
    answerJsonNow(request, 404, "no such resource");
}

} // namespace crashreporter
