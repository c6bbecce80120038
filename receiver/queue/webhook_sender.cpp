/*
 * Delivers group events as JSON posts to one webhook URL, signed when a secret is set.
 * WebhookSender::sendOne claims the next due event from the index with a lease and gathers the
 * group's current first version, fix and newest crash's exception. It builds the body with
 * groupEventJson, signs it with HMAC-SHA256 and posts it; the index then either marks the event
 * sent or schedules a retry. serve repeats sendOne until stop, and sleeps up to two seconds or
 * until wake whenever nothing was sent or tried.
 */
#include "receiver/queue/webhook_sender.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>

#include "json/json_writer.h"
#include "receiver/processing/exception_codes.h"

namespace crashreporter {
namespace {

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The answer's body is not read: only its status counts.
std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Appends one "name":value member, with a leading comma unless it is the first; the value is made
// valid UTF-8 before JSON escaping.
void addMember(std::string& json, const char* name, const std::string& value, bool first = false) {
    if (!first) json += ',';
    writeJsonString(json, name);
    json += ':';
    writeJsonString(json, validUtf8Text(value));
}

// Slack's message text reserves these three (its "control characters").
std::string chatEscaped(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else if (c == '\n' || c == '\r') escaped += ' ';
        else escaped += c;
    }
    return escaped;
}

// Long texts (signatures of templates) are cut so that the lines stay readable.
std::string cutForChat(const std::string& text, std::size_t maxBytes) {
    // Cuts at maxBytes, then backs up over UTF-8 continuation bytes (10xxxxxx) so that no
    // character is split. The character starting at the cut is dropped whole and "..." is added,
    // so the result can reach maxBytes + 3 bytes.
    std::string valid = validUtf8Text(text);
    if (valid.size() <= maxBytes) return valid;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end; // between UTF-8 characters
    return valid.substr(0, end) + "...";
}

} // namespace

// Builds the chat text, for example "App: new crash in 1.2: main", or for kind "regressed" "App:
// crash regressed in 1.3 (fixed in 1.2): main", followed by a second line with the reason, " - "
// and the link. Any kind other than "regressed" reads as new.
std::string groupEventText(const GroupEvent& event, const GroupEventDetails& details, const std::string& link) {
    std::string happened = event.kind == "regressed" ? "crash regressed in " + cutForChat(event.version, 64) +
                                                           (details.fixedIn.empty() ? std::string()
                                                                                    : " (fixed in " +
                                                                                          cutForChat(details.fixedIn, 64) + ")")
                                                     : "new crash in " + cutForChat(event.version, 64);
    // Texts are cut before they are escaped, so the cut never splits an escape sequence.
    std::string text = chatEscaped(cutForChat(event.product, 64) + ": " + happened + ": " +
                                   cutForChat(event.signature, 300));
    text += '\n';
    if (!details.reason.empty()) text += chatEscaped(details.reason) + " - ";
    text += chatEscaped(link);
    return text;
}

std::string groupEventJson(const GroupEvent& event, const GroupEventDetails& details, const std::string& publicUrl) {
    const std::string link = publicUrl + "/group/" + std::to_string(event.groupId);
    std::string json = "{";
    addMember(json, "product", event.product, true);
    addMember(json, "signature", event.signature);
    addMember(json, "kind", event.kind);
    addMember(json, "version", event.version);
    addMember(json, "firstVersion", details.firstVersion);
    addMember(json, "link", link);
    addMember(json, "reason", details.reason);
    addMember(json, "text", groupEventText(event, details, link));
    json += '}';
    return json;
}

// Lower-case hex of HMAC-SHA256 over the exact body bytes, prefixed with "sha256="; a 32-byte
// digest gives 7 + 64 characters. The result is empty when HMAC fails, which sendOne treats as an
// error.
std::string webhookSignature(std::string_view body, std::string_view secret) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data(), &length))
        return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "sha256=";
    for (unsigned i = 0; i < length; ++i) {
        // High nibble first: byte 0xA3 gives "a3".
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0F];
    }
    return text;
}

std::string exceptionReason(const StoredCrash& crash) {
    if (!crash.hasException) return {};
    char code[16];
    // Always eight upper-case hex digits: code 5 gives "0x00000005". A known name is added after a
    // space.
    std::snprintf(code, sizeof code, "0x%08X", crash.exceptionCode);
    std::string_view name = exceptionCodeName(crash.exceptionCode);
    return name.empty() ? std::string(code) : std::string(code) + " " + std::string(name);
}

// The first failed try waits 10 s, and every later one waits 60 s.
std::int64_t webhookRetryDelayMs(std::int64_t attempt) { return attempt <= 1 ? 10'000 : 60'000; }

WebhookAnswer postWebhook(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                          const std::string& signature) {
    // curl_global_init is not thread-safe before libcurl 7.84: once, here.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    WebhookAnswer answer;
    std::unique_ptr<CURL, EasyDeleter> handle(initialised ? curl_easy_init() : nullptr);
    if (!handle) {
        answer.error = "libcurl could not be started";
        return answer;
    }
    // The header list lives until the function returns, which is after curl_easy_perform has used
    // it.
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (headers && !signature.empty()) {
        const std::string line = "X-CrashReporter-Signature: " + signature;
        // Appending to a non-empty list returns the same head, so headers still owns the whole
        // list; a null result means the append failed.
        curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
        if (!longer) {
            answer.error = "the signature header could not be added";
            return answer;
        }
    }
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // timeouts without SIGALRM in a threaded server
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy the data, so body must outlive curl_easy_perform, which it does;
    // the explicit size means bytes after a zero byte are sent too.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "crashreporter-receiver");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    // FOLLOWLOCATION is not set, so no redirect is followed and a 3xx comes back as the status.
    CURLcode performed = curl_easy_perform(curl);
    // Only a transport failure sets error; any HTTP status, even 500, is returned for the caller
    // to judge through delivered().
    if (performed != CURLE_OK) {
        answer.error = curl_easy_strerror(performed);
        return answer;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

WebhookSender::WebhookSender(CrashIndex& index, WebhookSettings settings, Log log)
    : index_(index), settings_(std::move(settings)), log_(std::move(log)) {}

WebhookOutcome WebhookSender::sendOne() {
    auto claimed = index_.claimGroupEvent(nowUnixMs(), settings_.leaseMs);
    if (!claimed) return WebhookOutcome::IndexFailed;
    if (!*claimed) return WebhookOutcome::NoEvent;
    const GroupEvent& event = **claimed;
    GroupEventDetails details;
    // Starts as the event's version; for a "new" event it stays that way even when the group is
    // found.
    details.firstVersion = event.version;
    // The group as it is now: its own first version, its fix, its newest crash's exception.
    if (auto group = index_.group(event.groupId, nowUnixMs()); group && *group) {
        if (event.kind != "new") details.firstVersion = (*group)->firstVersion;
        details.fixedIn = (*group)->fixedIn;
        if (auto newest = index_.find((*group)->newestSha256); newest && *newest) details.reason = exceptionReason(**newest);
    }
    const std::string body = groupEventJson(event, details, settings_.publicUrl);
    const std::string signature = settings_.secret.empty() ? std::string() : webhookSignature(body, settings_.secret);
    // When a secret is configured, a notice that could not be signed is never sent.
    if (!settings_.secret.empty() && signature.empty()) {
        log_("webhook: the notice could not be signed\n");
        return WebhookOutcome::IndexFailed;
    }
    WebhookAnswer answer = postWebhook(settings_.url, body, settings_.timeout, signature);
    if (answer.delivered()) {
        if (!index_.markGroupEventSent(event.id)) return WebhookOutcome::IndexFailed;
        log_("webhook: sent " + event.kind + " group " + std::to_string(event.groupId) + "\n");
        return WebhookOutcome::Sent;
    }
    std::string why = answer.status != 0 ? "answered " + std::to_string(answer.status) : answer.error;
    // Once the attempt reaches maxAttempts the log says the event was given up; failGroupEvent
    // also receives maxAttempts along with the next try time.
    bool last = event.attempt >= settings_.maxAttempts;
    log_("webhook: try " + std::to_string(event.attempt) + " for group " + std::to_string(event.groupId) +
         " failed (" + why + ")" + (last ? ", given up\n" : "\n"));
    // The next try is set to now plus 10 s after the first attempt, or plus 60 s after any later
    // one.
    if (!index_.failGroupEvent(event.id, nowUnixMs() + webhookRetryDelayMs(event.attempt), settings_.maxAttempts))
        return WebhookOutcome::IndexFailed;
    return WebhookOutcome::Failed;
}

void WebhookSender::serve() {
    while (!stopping_) {
        WebhookOutcome outcome = sendOne();
        // After a send or a failed try the loop goes on at once, so a backlog drains without
        // pauses; only no event or an index failure leads to a wait.
        if (outcome == WebhookOutcome::Sent || outcome == WebhookOutcome::Failed) continue;
        std::unique_lock lock(mutex_);
        // Waits up to 2 s, ended early by wake or stop; woken_ is reset so that each wake gives
        // one early pass.
        wakeUp_.wait_for(lock, std::chrono::seconds(2), [this] { return woken_ || stopping_.load(); });
        woken_ = false;
    }
}

void WebhookSender::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    // The flag was set under the mutex, so a waiter between its predicate check and its sleep
    // still sees it.
    wakeUp_.notify_all();
}

void WebhookSender::stop() {
    // serve reads stopping_ without the mutex; the wake that follows ends any wait already in
    // progress.
    stopping_ = true;
    wake();
}

} // namespace crashreporter
