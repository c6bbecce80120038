#include "receiver/queue/webhook_sender.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "json/json_writer.h"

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

void addMember(std::string& json, const char* name, const std::string& value, bool first = false) {
    if (!first) json += ',';
    writeJsonString(json, name);
    json += ':';
    writeJsonString(json, validUtf8Text(value));
}

} // namespace

std::string groupEventJson(const GroupEvent& event, const std::string& firstVersion, const std::string& publicUrl) {
    std::string json = "{";
    addMember(json, "product", event.product, true);
    addMember(json, "signature", event.signature);
    addMember(json, "kind", event.kind);
    addMember(json, "version", event.version);
    addMember(json, "firstVersion", firstVersion);
    addMember(json, "link", publicUrl + "/group/" + std::to_string(event.groupId));
    json += '}';
    return json;
}

std::int64_t webhookRetryDelayMs(std::int64_t attempt) { return attempt <= 1 ? 10'000 : 60'000; }

WebhookAnswer postWebhook(const std::string& url, const std::string& body, std::chrono::milliseconds timeout) {
    // curl_global_init is not thread-safe before libcurl 7.84: once, here.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    WebhookAnswer answer;
    std::unique_ptr<CURL, EasyDeleter> handle(initialised ? curl_easy_init() : nullptr);
    if (!handle) {
        answer.error = "libcurl could not be started";
        return answer;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // timeouts without SIGALRM in a threaded server
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "crashreporter-receiver");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    CURLcode performed = curl_easy_perform(curl);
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
    std::string firstVersion = event.version;
    if (event.kind != "new") {
        auto group = index_.group(event.groupId, nowUnixMs());
        if (group && *group) firstVersion = (*group)->firstVersion;
    }
    WebhookAnswer answer = postWebhook(settings_.url, groupEventJson(event, firstVersion, settings_.publicUrl),
                                       settings_.timeout);
    if (answer.delivered()) {
        if (!index_.markGroupEventSent(event.id)) return WebhookOutcome::IndexFailed;
        log_("webhook: sent " + event.kind + " group " + std::to_string(event.groupId) + "\n");
        return WebhookOutcome::Sent;
    }
    std::string why = answer.status != 0 ? "answered " + std::to_string(answer.status) : answer.error;
    bool last = event.attempt >= settings_.maxAttempts;
    log_("webhook: try " + std::to_string(event.attempt) + " for group " + std::to_string(event.groupId) +
         " failed (" + why + ")" + (last ? ", given up\n" : "\n"));
    if (!index_.failGroupEvent(event.id, nowUnixMs() + webhookRetryDelayMs(event.attempt), settings_.maxAttempts))
        return WebhookOutcome::IndexFailed;
    return WebhookOutcome::Failed;
}

void WebhookSender::serve() {
    while (!stopping_) {
        WebhookOutcome outcome = sendOne();
        if (outcome == WebhookOutcome::Sent || outcome == WebhookOutcome::Failed) continue;
        std::unique_lock lock(mutex_);
        wakeUp_.wait_for(lock, std::chrono::seconds(2), [this] { return woken_ || stopping_.load(); });
        woken_ = false;
    }
}

void WebhookSender::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    wakeUp_.notify_all();
}

void WebhookSender::stop() {
    stopping_ = true;
    wake();
}

} // namespace crashreporter
