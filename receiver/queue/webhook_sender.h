// The maker's webhook: a notice for every crash group that is created or
// regresses. The notices wait in the index (GroupEvent, queued in the same
// transaction as the change), so a restart neither loses nor repeats one: the
// sender claims the oldest due notice with a lease, POSTs it, and marks it
// sent on a 2xx answer; a failed try is due again after a pause, three tries
// in all. It runs on a thread of its own and never holds up an upload.
//
// The POST's body (application/json):
//   {"product":"Reverb","signature":"crash_plugin.dll!crash_plugin::mixVoices",
//    "kind":"new","version":"1.0.0.0","firstVersion":"1.0.0.0",
//    "link":"https://crashes.example.com/group/12",
//    "reason":"0xC0000005 EXCEPTION_ACCESS_VIOLATION",
//    "text":"Reverb: new crash in 1.0.0.0: crash_plugin.dll!crash_plugin::mixVoices\n..."}
// "kind" is "new" or "regressed"; "version" the group's first version for a new
// group, the version it crashed in again for a regression; "link" the group's
// page without the page token (the maker opens it with theirs); "reason" the
// newest crash's exception; "text" the same in two lines for chat tools'
// incoming webhooks (Slack, Mattermost), which show it as it is. With a
// secret, the POST carries X-CrashReporter-Signature: sha256=<lower-case hex
// HMAC-SHA256 of the body keyed with the secret> (RFC 2104), so that the
// receiver of the notice can tell a forged one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "receiver/index/crash_index.h"

namespace crashreporter {

struct WebhookSettings {
    std::string url;
    std::string publicUrl; // the pages' address, without a trailing '/'
    std::string secret;    // the HMAC key of the signature header; empty: unsigned
    std::chrono::milliseconds timeout{5000}; // the whole exchange, connecting included
    std::int64_t maxAttempts = 3;
    // Longer than a try can take, so a live sender's notice is never claimed twice.
    std::int64_t leaseMs = 30'000;
};

// What a notice tells beyond the event itself, read from the group when it is sent.
struct GroupEventDetails {
    std::string firstVersion; // the group's own
    std::string fixedIn;      // for a regression, the version it was marked fixed in
    std::string reason;       // the newest crash's exception ("0xC0000005 EXCEPTION_ACCESS_VIOLATION"); may be empty
};

// The notice's JSON body.
std::string groupEventJson(const GroupEvent& event, const GroupEventDetails& details, const std::string& publicUrl);

// The "text" member: one or two lines, with &, < and > written as Slack's
// message format asks (&amp; &lt; &gt;), which Mattermost's Markdown shows alike.
std::string groupEventText(const GroupEvent& event, const GroupEventDetails& details, const std::string& link);

// "sha256=" and the lower-case hex HMAC-SHA256 of `body` keyed with `secret`.
std::string webhookSignature(std::string_view body, std::string_view secret);

// The exception of a crash as a notice tells it: "0xC0000005 EXCEPTION_ACCESS_VIOLATION".
std::string exceptionReason(const StoredCrash& crash);

// The pause after failed try `attempt`: 10 s after the first, 60 s after the second.
std::int64_t webhookRetryDelayMs(std::int64_t attempt);

struct WebhookAnswer {
    long status = 0;   // the HTTP status; 0 when none came
    std::string error; // why there was no answer (libcurl's text)
    bool delivered() const { return status >= 200 && status < 300; }
};

// One POST of `body` to `url`, with libcurl; nothing followed (no redirects).
// `signature`, when not empty, is sent as X-CrashReporter-Signature.
WebhookAnswer postWebhook(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                          const std::string& signature = {});

enum class WebhookOutcome { NoEvent, Sent, Failed, IndexFailed };

class WebhookSender {
public:
    using Log = std::function<void(const std::string&)>;
    WebhookSender(CrashIndex& index, WebhookSettings settings, Log log);

    // Claims one due notice and tries it once.
    WebhookOutcome sendOne();
    // Sends until stop(); when nothing is due it waits for wake() or a few seconds.
    void serve();
    void wake();
    void stop();

private:
    CrashIndex& index_;
    WebhookSettings settings_;
    Log log_;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    bool woken_ = false;
    std::atomic<bool> stopping_{false};
};

} // namespace crashreporter
