// The forms: the checks every form post passes, then each form's handler.
#include <string>

#include "receiver/http/receiver_internals.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"
#include "text/ascii_case.h"

namespace crashreporter {

void CrashReceiver::Impl::refuseForm(ReceivedRequest& request, int status, const std::string& title,
                                     const std::string& message) {
    request.loggedAnswer = message;
    return sendPage(request, {status, renderMessagePage(title, message), {}}, false);
}

// Every form post (its route's access already checked) must come from the
// receiver's own pages (Origin, Sec-Fetch-Site or Referer) and be an
// urlencoded form: both checked before its body is read. The body is then
// kept, up to maxFormBytes, for finishFormPost.
void CrashReceiver::Impl::beginFormPost(ReceivedRequest& request) {
    PostHeaders headers;
    headers.host = headerValue(*request.exchange, "Host").value_or("");
    headers.origin = headerValue(*request.exchange, "Origin");
    headers.secFetchSite = headerValue(*request.exchange, "Sec-Fetch-Site");
    headers.referer = headerValue(*request.exchange, "Referer");
    std::string crossSite = crossSiteRefusal(headers);
    if (!crossSite.empty()) return refuseForm(request, 403, "Refused", "Nothing was changed: " + crossSite + ".");
    auto contentType = request.exchange->head().header("Content-Type");
    if (!contentType || !startsWithIgnoringAsciiCase(*contentType, "application/x-www-form-urlencoded"))
        return refuseForm(request, 415, "Refused",
                          "Nothing was changed: the form must be sent as application/x-www-form-urlencoded.");
    request.formHandler = request.route->handler;
}

void CrashReceiver::Impl::finishFormPost(ReceivedRequest& request) {
    if (request.formTooLarge) return refuseForm(request, 413, "Refused", "Nothing was changed: the form is too large.");
    return (this->*request.formHandler)(request);
}

// A group's "fixed in version" form: it must carry that group page's
// anti-forgery value (checked before anything changes).
void CrashReceiver::Impl::markGroupFixed(ReceivedRequest& request) {
    const std::int64_t groupId = request.match.groupId;
    const std::string token; // links carry no token
    std::int64_t now = nowUnixMs();
    std::string value = urlEncodedField(request.formBody, antiForgeryField).value_or("");
    if (!antiForgeryValid(value, antiForgerySecret, config.pageToken, groupId, now))
        return refuseForm(request, 403, "Refused",
                          "Nothing was changed: the form's anti-forgery value is missing, belongs to another page or "
                          "has expired. Open the group page again and send the form from there.");
    std::string version = urlEncodedField(request.formBody, fixedVersionField).value_or("");
    if (!acceptableFixedVersion(version)) {
        GroupCrashQuery query;
        return sendPage(request,
                        answerGroupPage(*index, groupId, query, now, token,
                                        antiForgeryValue(antiForgerySecret, config.pageToken, groupId, now),
                                        "Not marked: a version is 1 to 64 printable characters without spaces.", 400),
                        true);
    }
    auto marked = index->markGroupFixed(groupId, version);
    if (!marked)
        return sendPage(request, failedPage("marking a group fixed failed: " + marked.error, marked.kind), false);
    if (!*marked) return refuseForm(request, 404, "Not found", "No crash group with this id.");
    request.loggedAnswer = "fixed in " + version + " by " + (request.caller.name.empty() ? "the page token" : request.caller.name);
    // 303: the browser follows with a GET, so a reload does not send the form again.
    return answer(request, 303, "", "text/html; charset=utf-8", {{"Location", "/group/" + std::to_string(groupId)}});
}

} // namespace crashreporter
