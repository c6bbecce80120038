// The forms: the checks every form post passes, then each form's handler.
#include <string>

#include "receiver/http/receiver_internals.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"
#include "receiver/pages/triage_forms.h"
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

// A group's triage forms ("fixed", "merge", "unmerge", "ignore", "unignore"):
// each must carry that group page's anti-forgery value (checked before
// anything changes); the signed-in user is who acts.
void CrashReceiver::Impl::triageGroup(ReceivedRequest& request) {
    const std::int64_t groupId = request.match.groupId;
    const std::string token; // links carry no token
    std::int64_t now = nowUnixMs();
    std::string value = urlEncodedField(request.formBody, antiForgeryField).value_or("");
    if (!antiForgeryValid(value, antiForgerySecret, config.pageToken, groupId, now))
        return refuseForm(request, 403, "Refused",
                          "Nothing was changed: the form's anti-forgery value is missing, belongs to another page or "
                          "has expired. Open the group page again and send the form from there.");
    auto path = triageFormPath(request.path);
    if (!path) return refuseForm(request, 404, "Not found", "No such form.");
    const std::string user = request.caller.name.empty() ? "the page token" : request.caller.name;
    TriageFormAnswer triaged = applyTriageForm(*index, *path, request.formBody, user, now);
    if (triaged.status == 400) {
        request.loggedAnswer = triaged.notice;
        return sendPage(request,
                        answerGroupPage(*index, groupId, GroupCrashQuery{}, now, token,
                                        antiForgeryValue(antiForgerySecret, config.pageToken, groupId, now),
                                        triaged.notice, 400),
                        true);
    }
    if (triaged.status == 404) return refuseForm(request, 404, "Not found", triaged.notice);
    if (triaged.status != 303)
        return sendPage(request, failedPage(triaged.failure,
                                            triaged.status == 503 ? IndexError::Unavailable : IndexError::Failed),
                        false);
    request.loggedAnswer = triaged.logged + " by " + printable(user);
    // 303: the browser follows with a GET, so a reload does not send the form again.
    return answer(request, 303, "", "text/html; charset=utf-8", {{"Location", "/group/" + std::to_string(groupId)}});
}

} // namespace crashreporter
