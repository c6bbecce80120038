// The pages (HTML for browsers) and the dump's download.
#include <string>
#include <utility>
#include <vector>

#include "receiver/http/receiver_internals.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"
#include "receiver/pages/product_page.h"
#include "receiver/index/group_search.h"
#include "receiver/pages/sign_in.h"

namespace crashreporter {
namespace {

// Links and forms carry no token: a browser is signed in by its cookie, a script sends the Bearer header.
const std::string noLinkToken;

// The headers every page is sent with. The pages show text from uploads: no
// scripts, no outside resources, no framing. Forms may go only to the receiver
// itself, and only on the pages that hold one (the inbox's and a group's
// filters, a group's "fixed" form). A group page sends its referrer policy as
// same-origin, so that the browser names the receiver as the "fixed" form's
// Origin (with no-referrer a form's POST says Origin: null).
std::vector<std::pair<std::string, std::string>> pageHeaders(bool hasForms) {
    return {
        {"Content-Security-Policy", std::string("default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; ") +
                                        (hasForms ? "form-action 'self'" : "form-action 'none'") +
                                        "; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", hasForms ? "same-origin" : "no-referrer"},
    };
}

// The download's file name: the uploaded dump name cut to harmless characters.
std::string attachmentName(const StoredCrash& crash) {
    std::string name;
    for (char c : crash.dumpName) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        name += plain ? c : '_';
    }
    if (name.empty() || name.front() == '.') name = crash.sha256 + ".dmp";
    return name;
}

} // namespace

// A signed-in user's pages start with who is signed in and the sign-out form
// (placed after <body>, so every page has it without each renderer knowing).
void CrashReceiver::Impl::sendPage(ReceivedRequest& request, const PageAnswer& page, bool hasForms,
                                   const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    if (!page.logReason.empty()) logLine("crashreporter-receiver: " + printable(page.logReason) + "\n");
    std::string html = page.html;
    constexpr std::string_view bodyStart = "<body>\n";
    std::size_t body = html.find(bodyStart);
    if (!request.caller.sessionIdHash.empty() && body != std::string::npos) {
        html.insert(body + bodyStart.size(),
                    renderAccountLine(request.caller.name, roleName(request.caller.role),
                                      formAntiForgeryValue(antiForgerySecret, config.pageToken, "/sign-out",
                                                           nowUnixMs())));
        hasForms = true;
    }
    auto headers = pageHeaders(hasForms);
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    return answer(request, page.status, html, "text/html; charset=utf-8", headers);
}

void CrashReceiver::Impl::serveInbox(ReceivedRequest& request) {
    GroupQuery query;
    query.product = queryParameter(*request.exchange, "product");
    query.version = queryParameter(*request.exchange, "version");
    query.state = queryParameter(*request.exchange, "state");
    if (query.state != "new" && query.state != "regressed" && query.state != "fixed" && query.state != "ignored")
        query.state = "all";
    query.search = queryParameter(*request.exchange, "q");
    if (!acceptableSearch(query.search))
        return sendPage(request, {400, renderMessagePage("Bad request", "A search cannot hold a NUL character."), {}},
                        false);
    query.firstVersion = queryParameter(*request.exchange, "firstVersion");
    query.order = groupOrderNamed(queryParameter(*request.exchange, "sort")).value_or(GroupOrder::LastSeen);
    query.page = pageParameter(*request.exchange);
    query.nowMs = nowUnixMs();
    return sendPage(request, answerInboxPage(*index, query, noLinkToken), true);
}

// GET /product/<name>: the product's daily total and its top groups.
void CrashReceiver::Impl::serveProductPage(ReceivedRequest& request) {
    if (request.match.rest.empty())
        return sendPage(request, {404, renderMessagePage("Not found", "No such page."), {}}, false);
    return sendPage(request, answerProductPage(*index, request.match.rest, nowUnixMs(), noLinkToken), false);
}

void CrashReceiver::Impl::serveGroupPage(ReceivedRequest& request) {
    const std::int64_t groupId = request.match.groupId;
    GroupCrashQuery query;
    query.version = queryParameter(*request.exchange, "version");
    query.osVersion = queryParameter(*request.exchange, "osVersion");
    query.page = pageParameter(*request.exchange);
    std::int64_t now = nowUnixMs();
    return sendPage(request,
                    answerGroupPage(*index, groupId, query, now, noLinkToken,
                                    antiForgeryValue(antiForgerySecret, config.pageToken, groupId, now)),
                    true);
}

void CrashReceiver::Impl::serveCrashPage(ReceivedRequest& request) {
    return sendPage(request, answerCrashPage(*index, dumpsFolder, request.match.sha256, noLinkToken, config.sourceLinks), false);
}

void CrashReceiver::Impl::serveDump(ReceivedRequest& request) {
    const std::string& sha256 = request.match.sha256;
    auto lookup = index->find(sha256);
    if (!lookup) return sendPage(request, failedPage("crash query failed: " + lookup.error, lookup.kind), false);
    const std::optional<StoredCrash>& crash = *lookup;
    if (!crash) return sendPage(request, {404, renderMessagePage("Not found", "No crash with this SHA-256."), {}}, false);
    if (crash->purged)
        return sendPage(request,
                        {410, renderMessagePage("Dump removed", "This dump was removed by the server's retention rule."), {}},
                        false);
    const auto dumpPath = dumpsFolder / (sha256 + ".dmp");
    return sendFile(request, dumpPath, attachmentName(*crash));
}

void CrashReceiver::Impl::sendFile(ReceivedRequest& request, const std::filesystem::path& path, const std::string& attachment) {
    FileDescriptor file = openForReading(path);
    auto size = file.isOpen() ? file.size() : std::nullopt;
    if (!size) return answer(request, 404, renderMessagePage("Not found", "No such file."),
                             "text/html; charset=utf-8");
    if (!watch->answering(request.watched)) return request.exchange->drop();
    request.status = 200;
    // Sent from the file (sendfile); it is never held whole.
    request.exchange->answerFile(200,
                                 {{"Content-Type", "application/octet-stream"},
                                  {"Content-Disposition", "attachment; filename=\"" + attachment + "\""},
                                  {"X-Content-Type-Options", "nosniff"},
                                  {"Cache-Control", "no-store"}},
                                 std::move(file), *size);
}

} // namespace crashreporter
