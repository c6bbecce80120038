// Signing in and out. A sign-in costs one Argon2id check (password_hash.h);
// failures are counted in the index by user and by client address, and past
// the allowance further tries answer 429 without checking anything.
#include <string>
#include <vector>

#include "receiver/http/receiver_internals.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/html_text.h"
#include "receiver/pages/password_hash.h"
#include "receiver/pages/sign_in.h"

namespace crashreporter {
namespace {

constexpr std::string_view signInAction = "/sign-in";
constexpr std::string_view signOutAction = "/sign-out";

} // namespace

// GET /sign-in?next=<path>
void CrashReceiver::Impl::serveSignInPage(ReceivedRequest& request) {
    std::string next = localNextPath(queryValue(request.exchange->head().query, nextField).value_or("/"));
    std::string page = renderSignInPage(
        next, formAntiForgeryValue(antiForgerySecret, config.pageToken, signInAction, nowUnixMs()), {});
    return sendPage(request, {200, std::move(page), {}}, true);
}

// POST /sign-in: user, password, next and the form's anti-forgery value.
void CrashReceiver::Impl::signIn(ReceivedRequest& request) {
    const std::int64_t now = nowUnixMs();
    std::string value = urlEncodedField(request.formBody, antiForgeryField).value_or("");
    if (!formAntiForgeryValid(value, antiForgerySecret, config.pageToken, signInAction, now))
        return refuseForm(request, 403, "Refused",
                          "The sign-in form has expired or did not come from this server. Open the sign-in page "
                          "again.");
    std::string name = urlEncodedField(request.formBody, userField).value_or("");
    std::string password = urlEncodedField(request.formBody, passwordField).value_or("");
    std::string next = localNextPath(urlEncodedField(request.formBody, nextField).value_or("/"));
    auto again = [&](int status, const std::string& notice, const HttpHeaders& headers = {}) {
        std::string page =
            renderSignInPage(next, formAntiForgeryValue(antiForgerySecret, config.pageToken, signInAction, now), notice);
        return sendPage(request, {status, std::move(page), {}}, true, headers);
    };
    // A name that cannot be a user's is counted under a fixed subject: the
    // index never holds what a guesser typed beyond the names' own form.
    const std::string userSubject = "user:" + (acceptableUserName(name) ? name : std::string("(not a name)"));
    const std::string addressSubject = "address:" + request.client;
    std::int64_t waitSeconds = 0;
    for (const std::string& subject : {userSubject, addressSubject}) {
        auto failures = index->signInFailures(subject, now - signInFailureWindowMs, signInFailuresAllowed);
        if (!failures) return sendPage(request, failedPage("sign-in query failed: " + failures.error, failures.kind), false);
        waitSeconds = std::max(waitSeconds, signInRetryAfterSeconds(*failures, now));
    }
    if (waitSeconds > 0) {
        request.loggedAnswer = "sign-in refused: too many failures";
        return again(429, "Too many failed sign-ins: try again in " + std::to_string((waitSeconds + 59) / 60) +
                              " minutes.",
                     {{"Retry-After", std::to_string(waitSeconds)}});
    }
    std::optional<UserAccount> account;
    if (acceptableUserName(name)) {
        auto found = index->user(name);
        if (!found) return sendPage(request, failedPage("user query failed: " + found.error, found.kind), false);
        account = *found;
    }
    // Checked even for an unknown name, against a stand-in hash: it takes as long.
    if (!passwordMatches(account ? account->passwordHash : std::string(), password) || !account) {
        auto counted = index->addSignInFailure({userSubject, addressSubject}, now, now - signInFailureWindowMs);
        if (!counted) logLine("crashreporter-receiver: a failed sign-in could not be counted\n");
        request.loggedAnswer = "sign-in failed";
        return again(403, "Wrong user name or password.");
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
                  {{"Location", next}, {"Set-Cookie", sessionCookie(*sessionId, secureCookies)}});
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
