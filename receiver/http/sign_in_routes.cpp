// Signing in and out. A sign-in costs one Argon2id check (password_hash.h),
// made on the password check pool, never on an event thread. Before it, the
// cheap refusals: failures counted in the index by user, by address and by
// both (sign_in.h), and the receiver-wide budget (sign_in_budget.h); past any
// of them the try answers 429 without checking anything. A browser with the
// user's device cookie (device_cookie.h) is held by neither the per-user
// count nor the budget, and its check goes ahead of the others'.
#include <string>
#include <vector>

#include "receiver/http/client_address.h"
#include "receiver/http/receiver_internals.h"
#include "receiver/index/password_hash.h"
#include "receiver/pages/device_cookie.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/html_text.h"
#include "receiver/pages/sign_in.h"

namespace crashreporter {
namespace {

constexpr std::string_view signInAction = "/sign-in";
constexpr std::string_view signOutAction = "/sign-out";
// What a sign-in refused for a full check queue is told to wait: the queue
// empties in well under this.
constexpr std::string_view busyRetryAfterSeconds = "2";

} // namespace

// GET /sign-in?next=<path>
void CrashReceiver::Impl::serveSignInPage(ReceivedRequest& request) {
    std::string next = localNextPath(queryValue(request.exchange->head().query, nextField).value_or("/"));
    std::string page = renderSignInPage(
        next, formAntiForgeryValue(antiForgerySecret, config.pageToken, signInAction, nowUnixMs()), {});
    return sendPage(request, {200, std::move(page), {}}, true);
}

// The sign-in page again, with a notice, for a try that did not sign in.
void CrashReceiver::Impl::signInAgain(ReceivedRequest& request, const std::string& next, int status,
                                      const std::string& notice, const HttpHeaders& headers) {
    std::string page =
        renderSignInPage(next, formAntiForgeryValue(antiForgerySecret, config.pageToken, signInAction, nowUnixMs()),
                         notice);
    return sendPage(request, {status, std::move(page), {}}, true, headers);
}

// POST /sign-in: user, password, next and the form's anti-forgery value.
void CrashReceiver::Impl::signIn(ReceivedRequest& request) {
    const std::int64_t now = nowUnixMs();
    std::string value = urlEncodedField(request.formBody, antiForgeryField).value_or("");
    if (!formAntiForgeryValid(value, antiForgerySecret, config.pageToken, signInAction, now))
        return refuseForm(request, 403, "Refused",
                          "The sign-in form has expired or did not come from this server. Open the sign-in page "
                          "again.");
    SignInTry attempt;
    attempt.name = urlEncodedField(request.formBody, userField).value_or("");
    attempt.password = urlEncodedField(request.formBody, passwordField).value_or("");
    attempt.next = localNextPath(urlEncodedField(request.formBody, nextField).value_or("/"));
    attempt.limits = signInLimits(attempt.name, addressBlock(request.client));
    // A browser that signed in as this user before.
    auto deviceUser = deviceCookieUser(request.exchange->head().header("Cookie").value_or(""), antiForgerySecret, now);
    attempt.knownDevice = deviceUser && *deviceUser == attempt.name;

    // A flood is turned away as cheaply as it comes: the budget and the check
    // queue first, the index's counts only for a try that may be checked.
    std::int64_t waitSeconds = attempt.knownDevice ? 0 : signInBudget.retryAfterSeconds(std::chrono::steady_clock::now());
    if (waitSeconds == 0) {
        if (!attempt.knownDevice && passwordChecks->full()) return refuseBusySignIn(request, attempt.next);
        for (const SignInLimit& limit : attempt.limits) {
            if (limit.perUser && attempt.knownDevice) continue;
            auto failures = index->signInFailures(limit.subject, now - signInFailureWindowMs, limit.allowed);
            if (!failures)
                return sendPage(request, failedPage("sign-in query failed: " + failures.error, failures.kind), false);
            waitSeconds =
                std::max(waitSeconds, signInRetryAfterSeconds(*failures, limit.allowed, signInFailureWindowMs, now));
        }
    }
    if (waitSeconds > 0) {
        request.loggedAnswer = "sign-in refused: too many failures";
        return signInAgain(request, attempt.next, 429,
                           "Too many failed sign-ins: try again in " + std::to_string((waitSeconds + 59) / 60) +
                               " minutes.",
                           {{"Retry-After", std::to_string(waitSeconds)}});
    }
    if (!watch->answering(request.watched)) return request.exchange->drop();
    // Counted in `inFlight` from here, checked or refused: exchangeClosed takes it off once the answer is out.
    request.submitted = true;
    ++inFlight;
    const std::string next = attempt.next;
    const bool first = attempt.knownDevice;
    if (!passwordChecks->submit([this, &request, attempt = std::move(attempt)] { checkSignIn(request, attempt); },
                                first))
        return refuseBusySignIn(request, next);
}

// 503 for a sign-in that finds the password checks' queue full.
void CrashReceiver::Impl::refuseBusySignIn(ReceivedRequest& request, const std::string& next) {
    request.loggedAnswer = "sign-in refused: password checks busy";
    return signInAgain(request, next, 503, "The server is busy checking other sign-ins: try again in a moment.",
                       {{"Retry-After", std::string(busyRetryAfterSeconds)}});
}

// On the password check pool: the check, then the failure counted or the session made.
void CrashReceiver::Impl::checkSignIn(ReceivedRequest& request, const SignInTry& attempt) {
    std::optional<UserAccount> account;
    if (acceptableUserName(attempt.name)) {
        auto found = index->user(attempt.name);
        if (!found) return sendPage(request, failedPage("user query failed: " + found.error, found.kind), false);
        account = *found;
    }
    // Checked even for an unknown name, against a stand-in hash: it takes as long.
    const bool matches = passwordMatches(account ? account->passwordHash : std::string(), attempt.password);
    const std::int64_t now = nowUnixMs();
    if (!matches || !account) {
        std::vector<std::string> subjects;
        for (const SignInLimit& limit : attempt.limits) subjects.push_back(limit.subject);
        signInBudget.countFailure(std::chrono::steady_clock::now());
        auto counted = index->addSignInFailure(subjects, now, now - signInFailureWindowMs);
        if (!counted) logLine("crashreporter-receiver: a failed sign-in could not be counted\n");
        request.loggedAnswer = "sign-in failed";
        return signInAgain(request, attempt.next, 403, "Wrong user name or password.");
    }
    auto sessionId = drawSessionId();
    StoredSession session;
    if (sessionId) {
        session.idHash = sessionIdHash(*sessionId);
        session.userName = account->name;
        session.createdMs = now;
        session.idleUntilMs = now + sessionIdleMs;
        session.expiresMs = now + sessionLifetimeMs;
    }
    WriteResult stored = sessionId ? index->addSession(session) : WriteResult{IndexError::Failed};
    if (!stored)
        return sendPage(request, failedPage("storing a session failed", stored.error.value_or(IndexError::Failed)),
                        false);
    request.loggedAnswer = "signed in as " + account->name;
    // 303: the browser follows with a GET to where it was going.
    return answer(request, 303, "", "text/html; charset=utf-8",
                  {{"Location", attempt.next},
                   {"Set-Cookie", deviceCookie(account->name, now, antiForgerySecret, secureCookies)},
                   {"Set-Cookie", sessionCookie(*sessionId, secureCookies)}});
}

// POST /sign-out: ends the cookie's session (live or not) and removes the cookie.
void CrashReceiver::Impl::signOut(ReceivedRequest& request) {
    std::string value = urlEncodedField(request.formBody, antiForgeryField).value_or("");
    if (!formAntiForgeryValid(value, antiForgerySecret, config.pageToken, signOutAction, nowUnixMs()))
        return refuseForm(request, 403, "Refused",
                          "The sign-out form has expired or did not come from this server; nothing was changed.");
    if (auto sessionId = sessionIdFromCookies(request.exchange->head().header("Cookie").value_or(""))) {
        WriteResult ended = index->endSession(sessionIdHash(*sessionId));
        if (!ended)
            return sendPage(request, failedPage("ending a session failed", ended.error.value_or(IndexError::Failed)),
                            false);
        request.loggedAnswer = "signed out";
    }
    return answer(request, 303, "", "text/html; charset=utf-8",
                  {{"Location", "/sign-in"}, {"Set-Cookie", endedSessionCookie(secureCookies)}});
}

} // namespace crashreporter
