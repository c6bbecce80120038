#include "receiver/http/receiver_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "dumps/minidump_source.h"
#include "json/json_writer.h"
#include "platform/durable_file.h"
#include "platform/limited_process.h"
#include "receiver/http/client_address.h"
#include "receiver/http/connection_watch.h"
#include "receiver/http/http_server.h"
#include "receiver/http/multipart_reader.h"
#include "receiver/http/side_call.h"
#include "receiver/http/symbol_server_setup.h"
#include "receiver/http/upload_form.h"
#include "receiver/index/crash_index.h"
#include "receiver/index/index_repair.h"
#include "receiver/pages/crash_api.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/triage_forms.h"
#include "receiver/pages/group_pages.h"
#include "receiver/pages/product_page.h"
#include "receiver/index/group_search.h"
#include "receiver/pages/html_text.h"
#include "receiver/pages/page_answers.h"
#include "receiver/processing/crash_facts.h"
#include "receiver/processing/crash_report.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/queue/processing_queue.h"
#include "receiver/queue/refusal_tally.h"
#include "receiver/queue/store_upkeep.h"
#include "receiver/queue/symbol_intake.h"
#include "receiver/queue/webhook_sender.h"
#include "receiver/store/sha256.h"
#include "receiver/store/store_limits.h"
#include "receiver/store/streamed_extraction.h"
#include "receiver/store/symbol_store.h"
#include "text/ascii_case.h"

namespace crashreporter {
namespace {

// Event threads: they parse heads, run the form parser and unpack, hash and
// write bodies as they arrive, and render pages. Four keep a page render or a
// big inflate in one from stalling the others on a small machine.
constexpr unsigned eventThreads = 4;
// Store threads: the minidump check and the dump's fsync, which waits on the
// disk; several let concurrent uploads' flushes overlap.
constexpr unsigned storeThreads = 8;
// How many spare dump files (emptied, or made ahead) wait for the next uploads.
constexpr std::size_t spareDumpFileCount = 2 * storeThreads;
// A spare younger than this is taken without checking it is still in tmp/:
// well inside the minute after which leftovers there are anyone's to remove.
constexpr auto spareSurelyNamedFor = std::chrono::seconds(20);
// A connection making no progress at all (a client not reading its answer) is
// closed after this long; the head deadline and body rate catch the slow ones.
constexpr unsigned idleTimeoutSeconds = 30;
constexpr int listenBacklog = 1024;
// A form part's headers must fit in this.
constexpr std::size_t maxPartHeadBytes = 16 * 1024;
// How often a growing dump is handed to the disk's writeback.
constexpr std::uint64_t writeBackEvery = 2 * 1024 * 1024;

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A log field with anything but printable ASCII replaced, so a request cannot forge log lines.
std::string printable(std::string_view text, std::size_t limit = 200) {
    std::string output;
    for (char c : text.substr(0, limit)) output += (c >= 0x20 && c < 0x7F) ? c : '?';
    return output;
}

std::string jsonAnswer(int status, const std::string& reason) {
    if (status == 200 || status == 201) return "{\"status\":\"success\"}";
    std::string body = "{\"status\":\"error\",\"reason\":";
    writeJsonString(body, reason);
    body += "}";
    return body;
}

// The download's file name: the uploaded dump name cut to harmless characters.
// The forms' anti-forgery secret, kept in the storage folder (readable by the
// receiver's user only) so that every receiver sharing the folder accepts a
// form drawn by another; the first start draws it. link() keeps the first of
// two receivers starting at once, and both then read that one.
std::optional<std::string> sharedFormSecret(const std::filesystem::path& storage,
                                            const std::filesystem::path& temporaryFolder, std::string& error) {
    const std::filesystem::path file = storage / "form-secret";
    constexpr std::size_t secretBytes = 32;
    if (!std::filesystem::exists(file)) {
        auto drawn = drawAntiForgerySecret();
        auto temporary = TemporaryFile::create(temporaryFolder, "form-secret-");
        if (!drawn || !temporary || !temporary->file().writeAll(std::as_bytes(std::span(*drawn))) ||
            !temporary->placeAt(file)) {
            error = "cannot create " + file.string() + " (the forms' anti-forgery secret)";
            return std::nullopt;
        }
    }
    std::string secret(secretBytes, '\0');
    FileDescriptor stored = openForReading(file);
    auto size = stored.isOpen() ? stored.size() : std::nullopt;
    if (!size || *size != secretBytes || !stored.readAt(0, std::as_writable_bytes(std::span(secret)))) {
        error = file.string() + " is not a 32-byte secret; remove it and start again (open forms then expire)";
        return std::nullopt;
    }
    return secret;
}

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

// "/crash/<64 lower-case hex>" or with "/dump" after it; the SHA-256 or nothing.
std::optional<std::string> crashPath(std::string_view path, bool& download) {
    constexpr std::string_view prefix = "/crash/";
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    path.remove_prefix(prefix.size());
    if (path.size() < 64) return std::nullopt;
    std::string_view sha256 = path.substr(0, 64);
    if (sha256.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
    std::string_view rest = path.substr(64);
    if (rest != "" && rest != "/dump") return std::nullopt;
    download = rest == "/dump";
    return std::string(sha256);
}

// "<prefix><id>" followed by `rest` exactly, where <id> is a group id (1 to 18
// digits, no leading zero); the id or nothing.
std::optional<std::int64_t> groupIdPath(std::string_view path, std::string_view prefix, std::string_view rest = {}) {
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    path.remove_prefix(prefix.size());
    std::size_t digits = path.find_first_not_of("0123456789");
    if (digits == std::string_view::npos) digits = path.size();
    if (digits == 0 || digits > 18 || path[0] == '0' || path.substr(digits) != rest) return std::nullopt;
    return std::stoll(std::string(path.substr(0, digits)));
}

// A query parameter, cut at filterValueBytes (filters are product and version names); empty when absent.
std::string queryParameter(const HttpExchange& exchange, std::string_view name) {
    auto value = queryValue(exchange.head().query, name);
    return value ? value->substr(0, filterValueBytes) : std::string();
}

// "page=" as a number from 1 on; 1 when absent or not a number.
std::int64_t pageParameter(const HttpExchange& exchange) {
    std::string text = queryParameter(exchange, "page");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 1;
    return std::max<std::int64_t>(1, std::stoll(text));
}

std::optional<std::string_view> headerValue(const HttpExchange& exchange, std::string_view name) {
    return exchange.head().header(name);
}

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

// The "fixed" form's body is two short fields.
constexpr std::size_t maxFixedFormBytes = 4096;

// The processor program beside the receiver's own.
std::filesystem::path processorProgram() {
    std::error_code failure;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
    return self.parent_path() / "crashreporter-processor";
}

// RFC 6750 2.1: "Authorization: Bearer <token>", compared in constant time.
bool hasBearerToken(const HttpExchange& exchange, std::string_view secret) {
    std::string_view text = exchange.head().header("Authorization").value_or("");
    constexpr std::string_view bearer = "Bearer ";
    return text.size() > bearer.size() && text.substr(0, bearer.size()) == bearer &&
           constantTimeEquals(text.substr(bearer.size()), secret);
}

} // namespace

// One request, from its head to its answer (the exchange's state).
struct ReceivedRequest : ExchangeState, MultipartListener {
    CrashReceiver::Impl* owner = nullptr;
    HttpExchange* exchange = nullptr;
    WatchedConnection* watched = nullptr;
    std::string method;
    std::string path;
    std::string client;
    int status = 0;
    std::string loggedAnswer; // uploads log their JSON answer

    // A group's "fixed" form only: its group, and the body (at most maxFixedFormBytes).
    bool isFixedPost = false;
    std::int64_t fixedGroupId = 0;
    std::string formBody;
    bool formTooLarge = false;

    // Symbol files only: the checked path, and the body as it arrives.
    bool isSymbolUpload = false;
    std::optional<SymbolFilePath> symbolPath;
    std::optional<TemporaryFile> symbolFile;

    // Uploads only.
    bool isUpload = false;
    std::unique_ptr<UploadForm> form;
    bool apiKeyPresent = false;
    bool multipart = false;
    std::unique_ptr<MultipartReader> formReader;
    bool formBroken = false;
    bool tooManyParts = false;
    std::uint64_t fileBytes = 0;
    std::uint64_t fileBytesWrittenBack = 0;
    std::uint64_t received = 0;
    std::optional<TemporaryFile> dumpFile;
    std::unique_ptr<StreamedDumpExtraction> extraction;
    bool submitted = false; // handed to the store threads; counted in `inFlight`
    StoredCrash crash;

    // The upload form's parts, from the form reader.
    bool partStarts(std::string_view name, std::optional<std::string_view> fileName) override;
    void partData(std::string_view bytes) override;
};

struct CrashReceiver::Impl : HttpHandler {
    ReceiverConfig config;
    std::filesystem::path dumpsFolder;
    std::filesystem::path temporaryFolder;
    std::unique_ptr<CrashIndex> index;
    // Drawn at start: a group page's "fixed" form carries an HMAC over it (fixed_form.h).
    std::string antiForgerySecret;
    std::unique_ptr<ConnectionWatch> watch;
    int listenSocket = -1;
    std::unique_ptr<HttpServer> server;
    std::mutex logMutex;

    // Stopping.
    std::mutex stopMutex;
    std::condition_variable stopWake;
    bool stopRequested = false;
    std::atomic<int> inFlight{0};

    // Store threads and the committer.
    std::mutex queueMutex;
    std::condition_variable queueWake;
    std::deque<ReceivedRequest*> toStore;
    std::vector<ReceivedRequest*> toCommit;
    std::condition_variable commitWake;
    bool queuesClosing = false;
    std::vector<std::thread> storeWorkers;
    std::thread committer;

    // Dump files waiting for uploads: emptied ones of uploads that stored
    // nothing new (a dump sent again, a refused upload), and new ones made
    // ahead by a thread of their own (makeSpareDumpFiles). A file created on
    // an event thread would stall it and every connection it serves: on a
    // busy server the new file's inode waits on blocks other uploads' flushes
    // are writing.
    std::mutex spareMutex;
    std::condition_variable spareWake;
    bool sparesClosing = false;
    struct SpareDumpFile {
        TemporaryFile file;
        std::chrono::steady_clock::time_point since; // made or emptied
    };
    std::vector<SpareDumpFile> spareDumpFiles;
    bool spareBeingMade = false; // counted with the spares: never more than spareDumpFileCount
    std::thread spareMaker;

    void takeDumpFile(ReceivedRequest& request) {
        {
            std::lock_guard lock(spareMutex);
            while (!spareDumpFiles.empty()) {
                SpareDumpFile spare = std::move(spareDumpFiles.back());
                spareDumpFiles.pop_back();
                // Something may have removed a file that waited long in tmp/
                // (another receiver sharing the folder takes files untouched
                // for a minute for its own leftovers); a fresh one is surely there.
                if (std::chrono::steady_clock::now() - spare.since < spareSurelyNamedFor || spare.file.stillNamed()) {
                    request.dumpFile.emplace(std::move(spare.file));
                    break;
                }
            }
        }
        spareWake.notify_one();
        if (request.dumpFile) return;
        if (auto created = TemporaryFile::create(temporaryFolder, "dump-")) request.dumpFile.emplace(std::move(*created));
    }

    void makeSpareDumpFiles() {
        std::unique_lock lock(spareMutex);
        while (true) {
            spareWake.wait(lock, [&] { return sparesClosing || spareDumpFiles.size() < spareDumpFileCount; });
            if (sparesClosing) return;
            spareBeingMade = true;
            lock.unlock();
            auto created = TemporaryFile::create(temporaryFolder, "dump-");
            lock.lock();
            spareBeingMade = false;
            if (created) {
                spareDumpFiles.push_back({std::move(*created), std::chrono::steady_clock::now()});
            } else {
                // Uploads create their own meanwhile, and meet the same fault.
                spareWake.wait_for(lock, std::chrono::seconds(1), [&] { return sparesClosing; });
            }
        }
    }

    void giveBackDumpFile(ReceivedRequest& request) {
        if (!request.dumpFile) return;
        if (request.dumpFile->emptyForReuse()) {
            std::lock_guard lock(spareMutex);
            if (spareDumpFiles.size() + (spareBeingMade ? 1 : 0) < spareDumpFileCount)
                spareDumpFiles.push_back({std::move(*request.dumpFile), std::chrono::steady_clock::now()});
        }
        request.dumpFile.reset();
    }

    // Files fetched from the symbol servers for the jobs (before `processing`: it outlives the queue).
    std::unique_ptr<SymbolFetcher> symbolFetcher;
    // Processing jobs run beside the server, one child process each.
    std::unique_ptr<ProcessingQueue> processing;
    std::vector<std::thread> processors;

    // Refused uploads' counts, retention and the webhook (receiver/queue/).
    std::unique_ptr<RefusalTally> refusals;
    std::unique_ptr<StoreUpkeep> upkeep;
    std::thread upkeepThread;
    std::unique_ptr<WebhookSender> webhook;
    std::thread webhookThread;
    int boundPort = 0;

    ~Impl() {
        if (processing) processing->stop();
        if (webhook) webhook->stop();
        for (auto& processor : processors) processor.join();
        if (symbolFetcher) symbolFetcher->stop();
        if (webhookThread.joinable()) webhookThread.join();
        {
            std::lock_guard lock(queueMutex);
            queuesClosing = true;
        }
        queueWake.notify_all();
        commitWake.notify_all();
        for (auto& worker : storeWorkers) worker.join();
        if (committer.joinable()) committer.join();
        {
            std::lock_guard lock(spareMutex);
            sparesClosing = true;
        }
        spareWake.notify_all();
        if (spareMaker.joinable()) spareMaker.join();
        // The last refusals are counted by now: the upkeep's final flush writes them.
        if (upkeep) upkeep->stop();
        if (upkeepThread.joinable()) upkeepThread.join();
        if (server) server->stop();
        server.reset();
        if (listenSocket >= 0) ::close(listenSocket);
    }

    void logLine(const std::string& line) {
        std::lock_guard lock(logMutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    void logRequest(const ReceivedRequest& request) {
        std::string line = printable(request.client) + " " + printable(request.method) + " " +
                           printable(request.path) + " " + std::to_string(request.status);
        if (!request.loggedAnswer.empty()) line += " " + printable(request.loggedAnswer);
        logLine(line + "\n");
    }

    // The HTTP layer's calls.
    void headArrived(HttpExchange& exchange) override;
    void bodyArrived(HttpExchange& exchange, std::string_view bytes, std::uint64_t framedBytes) override;
    void bodyEnded(HttpExchange& exchange) override;
    void refusedByLayer(HttpExchange& exchange, int status, const std::string& reason) override;
    void exchangeClosed(HttpExchange& exchange, int answered) override;

    void begin(ReceivedRequest& request);
    void continueUpload(ReceivedRequest& request, std::string_view data, std::uint64_t framedBytes);
    void finishUpload(ReceivedRequest& request);

    void answer(ReceivedRequest& request, int status, const std::string& body, const char* contentType,
                const HttpHeaders& headers = {});
    void answerJsonNow(ReceivedRequest& request, int status, const std::string& reason);

    void onPartStart(ReceivedRequest& request, std::string_view name, std::optional<std::string_view> fileName);
    void onPartData(ReceivedRequest& request, std::string_view bytes);
    void store(ReceivedRequest& request);
    void countRefusal(const ReceivedRequest& request, std::string_view reason);
    void refuseUpload(ReceivedRequest& request, int status, const std::string& answerReason, std::string_view refusal);
    void refuseStored(ReceivedRequest& request, int status, const std::string& answerReason, std::string_view refusal);
    void startBackground();
    void commitLoop();
    void completeUpload(ReceivedRequest& request, int status, const std::string& reason);

    bool authorised(const HttpExchange& exchange, std::string& linkToken) const;
    void servePage(ReceivedRequest& request);
    void serveCrashApi(ReceivedRequest& request, const std::string& sha256);
    void serveGroupsApi(ReceivedRequest& request);
    void beginFixedPost(ReceivedRequest& request);
    void finishFixedPost(ReceivedRequest& request);
    void sendPage(ReceivedRequest& request, const PageAnswer& page, bool hasForms, const HttpHeaders& extraHeaders = {});
    void serveSymbolFile(ReceivedRequest& request);
    void beginSymbolUpload(ReceivedRequest& request, std::optional<std::string_view> contentLength);
    void continueSymbolUpload(ReceivedRequest& request, std::string_view data, std::uint64_t framedBytes);
    void submit(ReceivedRequest& request);
    void storeSymbol(ReceivedRequest& request);
    void sendFile(ReceivedRequest& request, const std::filesystem::path& path, const std::string& attachment);
};

void CrashReceiver::Impl::answer(ReceivedRequest& request, int status, const std::string& body, const char* contentType,
                                 const HttpHeaders& headers) {
    // Already closed by the watch, which answered 408: the connection just ends.
    if (!watch->answering(request.watched)) return request.exchange->drop();
    HttpHeaders all;
    all.reserve(headers.size() + 2);
    all.emplace_back("Content-Type", contentType);
    // Nothing the receiver answers may be kept by a browser or a shared cache:
    // pages and dumps are private, and answers to uploads are one-off.
    all.emplace_back("Cache-Control", "no-store");
    all.insert(all.end(), headers.begin(), headers.end());
    request.status = status;
    // The last use of the request here: once answered, the connection may close
    // and take the request with it.
    request.exchange->answer(status, std::move(all), body);
}

// At any point of the request: a refusal in the middle of a body is written at
// once, and the HTTP layer reads away what is still on its way before closing.
void CrashReceiver::Impl::answerJsonNow(ReceivedRequest& request, int status, const std::string& reason) {
    request.extraction.reset();
    giveBackDumpFile(request);
    request.symbolFile.reset();
    request.formReader.reset();
    std::string body = jsonAnswer(status, reason);
    request.loggedAnswer = body;
    answer(request, status, body, "application/json");
}

void CrashReceiver::Impl::headArrived(HttpExchange& exchange) {
    auto owned = std::make_unique<ReceivedRequest>();
    ReceivedRequest& request = *owned;
    exchange.state = std::move(owned);
    request.owner = this;
    request.exchange = &exchange;
    request.watched = exchange.watched();
    request.method = exchange.head().method;
    request.path = exchange.head().path;
    request.client = clientAddress(exchange.peer(), std::string(exchange.head().header("X-Forwarded-For").value_or("")),
                                   config.trustedProxies);
    begin(request);
}

void CrashReceiver::Impl::bodyArrived(HttpExchange& exchange, std::string_view bytes, std::uint64_t framedBytes) {
    auto& request = static_cast<ReceivedRequest&>(*exchange.state);
    if (request.isSymbolUpload) return continueSymbolUpload(request, bytes, framedBytes);
    if (request.isFixedPost) {
        if (request.formBody.size() + bytes.size() > maxFixedFormBytes) request.formTooLarge = true;
        else request.formBody.append(bytes);
        return;
    }
    if (request.isUpload) continueUpload(request, bytes, framedBytes);
}

void CrashReceiver::Impl::bodyEnded(HttpExchange& exchange) {
    auto& request = static_cast<ReceivedRequest&>(*exchange.state);
    if (request.isSymbolUpload) return submit(request);
    if (request.isFixedPost) return finishFixedPost(request);
    if (request.isUpload) return finishUpload(request);
    // Requests answered at their head never get here; anything else has no meaning.
    answerJsonNow(request, 404, "no such resource");
}

// The layer's own refusals (a head too large or malformed, a body badly
// framed), answered like the receiver's own.
void CrashReceiver::Impl::refusedByLayer(HttpExchange& exchange, int status, const std::string& reason) {
    if (!exchange.state) {
        auto owned = std::make_unique<ReceivedRequest>();
        owned->owner = this;
        owned->exchange = &exchange;
        owned->watched = exchange.watched();
        owned->method = exchange.head().method.empty() ? "-" : exchange.head().method;
        owned->path = exchange.head().path.empty() ? "-" : exchange.head().path;
        owned->client = exchange.peer();
        exchange.state = std::move(owned);
    }
    auto& request = static_cast<ReceivedRequest&>(*exchange.state);
    if (request.isUpload) countRefusal(request, status == 413 ? refusal::tooLarge : refusal::badForm);
    answerJsonNow(request, status, reason);
}

void CrashReceiver::Impl::exchangeClosed(HttpExchange& exchange, int) {
    if (!exchange.state) return;
    auto& request = static_cast<ReceivedRequest&>(*exchange.state);
    if (request.status != 0) logRequest(request);
    if (request.submitted) --inFlight;
}

void CrashReceiver::Impl::begin(ReceivedRequest& request) {
    const HttpExchange& exchange = *request.exchange;
    // RFC 9112 6.1: a message with both may be an attempt at request smuggling
    // through a proxy that frames it the other way; refuse, and close.
    auto contentLength = exchange.head().header("Content-Length");
    auto transferEncoding = exchange.head().header("Transfer-Encoding");
    const bool uploadRequest = request.method == "POST" && request.path == config.path;
    if (contentLength && transferEncoding) {
        if (uploadRequest) countRefusal(request, refusal::badForm);
        return answerJsonNow(request, 400, "Content-Length and Transfer-Encoding together");
    }

    if (request.method == "GET" || request.method == "HEAD") {
        if (request.path.rfind("/symbols/", 0) == 0) return serveSymbolFile(request);
        constexpr std::string_view api = "/api/crash/";
        if (request.path.rfind(api, 0) == 0 && isSha256Hex(std::string_view(request.path).substr(api.size())))
            return serveCrashApi(request, request.path.substr(api.size()));
        if (request.path == "/api/groups" || request.path.rfind("/api/groups/", 0) == 0)
            return serveGroupsApi(request);
        return servePage(request);
    }
    if (request.method == "POST" && triageFormPath(request.path)) return beginFixedPost(request);
    if (request.method == "PUT" && request.path.rfind("/symbols/", 0) == 0)
        return beginSymbolUpload(request, contentLength);
    if (request.method != "POST" || request.path != config.path)
        return answerJsonNow(request, 404, "no such resource");

    request.isUpload = true;
    const std::string tooLarge = "upload is larger than " + std::to_string(config.maxUploadBytes) + " bytes";
    // Refused before the body is read (and before "100 Continue" when the client asked).
    if (contentLength && std::strtoull(std::string(*contentLength).c_str(), nullptr, 10) > config.maxUploadBytes)
        return refuseUpload(request, 413, tooLarge, refusal::tooLarge);
    if (!hasRoomForUpload(freeBytesOn(config.storage), config.storeLimits))
        return refuseUpload(request, 507, "the server's disk is too full to store uploads", refusal::couldNotStore);
    auto apiKey = exchange.head().header("X-API-Key");
    request.apiKeyPresent = apiKey.has_value();
    request.form = std::make_unique<UploadForm>(config.products, std::string(apiKey.value_or("")));
    auto contentType = exchange.head().header("Content-Type");
    request.multipart = contentType && startsWithIgnoringAsciiCase(*contentType, "multipart/form-data");
    if (auto boundary = multipartBoundary(contentType.value_or("")))
        request.formReader = std::make_unique<MultipartReader>(std::move(*boundary), request, maxPartHeadBytes);
    if (!request.formReader) request.formBroken = true; // read and dropped; answered 400 at its end
}

bool ReceivedRequest::partStarts(std::string_view name, std::optional<std::string_view> fileName) {
    owner->onPartStart(*this, name, fileName);
    return !tooManyParts;
}

void ReceivedRequest::partData(std::string_view bytes) { owner->onPartData(*this, bytes); }

void CrashReceiver::Impl::onPartStart(ReceivedRequest& request, std::string_view name,
                                      std::optional<std::string_view> fileName) {
    UploadForm& form = *request.form;
    bool isFile = fileName.has_value() || name == uploadFileFieldName;
    if (!form.beginPart(name, fileName.value_or(""), isFile)) {
        request.tooManyParts = true;
        return;
    }
    if (form.fileWanted()) {
        takeDumpFile(request);
        if (request.dumpFile)
            request.extraction = std::make_unique<StreamedDumpExtraction>(
                request.dumpFile->file(), temporaryFolder, config.maxDumpBytes, config.storeLimits.maxExpansionRatio);
    }
}

void CrashReceiver::Impl::onPartData(ReceivedRequest& request, std::string_view bytes) {
    UploadForm& form = *request.form;
    if (!form.currentIsFile()) {
        form.addText(bytes);
    } else if (form.fileWanted() && request.extraction) {
        request.extraction->feed(std::as_bytes(std::span(bytes.data(), bytes.size())));
        // Start the disk writing the dump while the body still arrives, so the
        // fsync before the answer finds little left to do (Linux: asynchronous).
        request.fileBytes += bytes.size();
        if (request.fileBytes - request.fileBytesWrittenBack >= writeBackEvery) {
            ::sync_file_range(request.dumpFile->file().get(), 0, 0, SYNC_FILE_RANGE_WRITE);
            request.fileBytesWrittenBack = request.fileBytes;
        }
    }
}

void CrashReceiver::Impl::continueUpload(ReceivedRequest& request, std::string_view data, std::uint64_t framedBytes) {
    // Every body byte counts, however it is framed: chunked bodies declare no length.
    request.received += framedBytes;
    if (request.watched) request.watched->bodyBytes = request.received;
    if (request.received > config.maxUploadBytes) {
        countRefusal(request, refusal::tooLarge);
        return answerJsonNow(request, 413, "upload is larger than " + std::to_string(config.maxUploadBytes) + " bytes");
    }
    if (data.empty() || !request.formReader || request.formBroken || request.tooManyParts) return;
    if (request.formReader->feed(data) == MultipartReader::State::Broken) request.formBroken = true;
}

void CrashReceiver::Impl::finishUpload(ReceivedRequest& request) {
    if (request.formReader && !request.formBroken && !request.tooManyParts &&
        request.formReader->finish() != MultipartReader::State::Ended)
        request.formBroken = true; // the form did not end with its closing boundary
    request.formReader.reset();
    if (request.tooManyParts) return refuseUpload(request, 400, "too many form parts", refusal::badForm);
    if (request.formBroken)
        return refuseUpload(request, 400,
                            request.multipart ? "malformed multipart/form-data body"
                                              : "expected a multipart/form-data body",
                            refusal::badForm);
    FormVerdict verdict = checkUploadForm(*request.form, request.apiKeyPresent);
    if (!verdict.accepted()) {
        // 401: the key does not open this product; a product not configured at all is told apart.
        std::string_view why = refusal::badForm;
        if (verdict.status == 401)
            why = request.apiKeyPresent && !config.products.contains(request.form->value("product"))
                      ? refusal::unknownProduct
                      : refusal::wrongKey;
        return refuseUpload(request, verdict.status, verdict.reason, why);
    }
    if (!request.extraction) return refuseUpload(request, 500, "cannot store the upload", refusal::couldNotStore);
    // The disk starts on the rest of the dump while the upload waits for a store thread.
    ::sync_file_range(request.dumpFile->file().get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    submit(request);
}

// The rest waits on the disk (or on a child process): off the event thread,
// answered from there.
void CrashReceiver::Impl::submit(ReceivedRequest& request) {
    if (!watch->answering(request.watched)) return request.exchange->drop();
    request.submitted = true;
    ++inFlight;
    {
        std::lock_guard lock(queueMutex);
        toStore.push_back(&request);
    }
    queueWake.notify_one();
}

void CrashReceiver::Impl::beginSymbolUpload(ReceivedRequest& request, std::optional<std::string_view> contentLength) {
    bool authorisedUpload = !config.symbolsToken.empty() && hasBearerToken(*request.exchange, config.symbolsToken);
    if (!authorisedUpload)
        return answerJsonNow(request, 401,
                             config.symbolsToken.empty() ? "this receiver takes no symbol files (no symbolsToken)"
                                                         : "missing or wrong symbols token");
    request.symbolPath = parseSymbolFilePath(std::string_view(request.path).substr(std::string_view("/symbols/").size()));
    if (!request.symbolPath)
        return answerJsonNow(request, 400,
                             "expected /symbols/<file name>/<identifier>/<file name>");
    const std::string tooLarge = "symbol file is larger than " + std::to_string(config.maxSymbolBytes) + " bytes";
    if (contentLength && std::strtoull(std::string(*contentLength).c_str(), nullptr, 10) > config.maxSymbolBytes)
        return answerJsonNow(request, 413, tooLarge);
    if (!hasRoomForUpload(freeBytesOn(config.storage), config.storeLimits))
        return answerJsonNow(request, 507, "the server's disk is too full to store uploads");
    if (auto created = TemporaryFile::create(temporaryFolder, "symbol-")) request.symbolFile.emplace(std::move(*created));
    if (!request.symbolFile) return answerJsonNow(request, 500, "cannot store the upload");
    request.isSymbolUpload = true;
}

void CrashReceiver::Impl::continueSymbolUpload(ReceivedRequest& request, std::string_view data,
                                               std::uint64_t framedBytes) {
    request.received += framedBytes;
    if (request.watched) request.watched->bodyBytes = request.received;
    if (request.received > config.maxSymbolBytes) {
        return answerJsonNow(request, 413,
                             "symbol file is larger than " + std::to_string(config.maxSymbolBytes) + " bytes");
    }
    if (!request.symbolFile->file().writeAll(std::as_bytes(std::span(data.data(), data.size()))))
        return answerJsonNow(request, 500, "cannot store the upload");
}

// On a store thread: the one way a symbol file enters the store (symbol_intake.h).
void CrashReceiver::Impl::storeSymbol(ReceivedRequest& request) {
    SymbolIntakeResult taken = takeSymbolFile(*request.symbolFile, *request.symbolPath,
                                              {processorProgram(), config.storage / "symbols"}, *index);
    switch (taken.outcome) {
    case SymbolIntake::Unreadable:
    case SymbolIntake::WrongIdentity:
        return completeUpload(request, 400, printable(taken.reason));
    case SymbolIntake::StoreFailed:
        return completeUpload(request, 500, "cannot store the symbol file");
    case SymbolIntake::AlreadyThere:
        return completeUpload(request, 200, {});
    case SymbolIntake::Placed:
        break;
    }
    if (taken.requeued > 0) {
        logLine("crashreporter-receiver: " + std::to_string(taken.requeued) + " crashes are processed again with " +
                printable(request.symbolPath->fileName) + "\n");
        if (processing) processing->wake();
    }
    completeUpload(request, 201, {});
}

// Every refused upload is counted by the product its form named (if any) and
// why; the body itself is never kept.
void CrashReceiver::Impl::countRefusal(const ReceivedRequest& request, std::string_view reason) {
    if (!refusals) return;
    refusals->add(request.form ? request.form->value("product") : std::string(), reason, nowUnixMs());
}

void CrashReceiver::Impl::refuseUpload(ReceivedRequest& request, int status, const std::string& answerReason,
                                       std::string_view refusal) {
    countRefusal(request, refusal);
    answerJsonNow(request, status, answerReason);
}

void CrashReceiver::Impl::refuseStored(ReceivedRequest& request, int status, const std::string& answerReason,
                                       std::string_view refusal) {
    countRefusal(request, refusal);
    completeUpload(request, status, answerReason);
}

void CrashReceiver::Impl::completeUpload(ReceivedRequest& request, int status, const std::string& reason) {
    // Temporary files go before the answer: an uploader that hears it finds nothing left behind.
    request.extraction.reset();
    giveBackDumpFile(request);
    request.symbolFile.reset();
    answerJsonNow(request, status, reason);
}

// On a store thread: the entry's last checks, the minidump's facts, and the
// dump file made durable under its final name; the folder and the row follow
// in the committer, shared with whatever else is ready.
void CrashReceiver::Impl::store(ReceivedRequest& request) {
    ExtractedDump dump = request.extraction->finish();
    if (!dump.error.empty()) {
        bool tooLarge = dump.error == "the dump is larger than this server accepts" ||
                        dump.error == expansionRefusal(config.storeLimits.maxExpansionRatio);
        return refuseStored(request, dump.storageFailed ? 500 : 400, dump.error,
                            dump.storageFailed ? refusal::couldNotStore
                            : tooLarge         ? refusal::tooLarge
                                               : refusal::badZip);
    }

    FileMinidumpSource source;
    if (source.open(request.dumpFile->path()) != ReadStatus::Read)
        return refuseStored(request, 500, "cannot read the dump", refusal::couldNotStore);
    if (!isMinidump(source)) return refuseStored(request, 400, "the entry is not a minidump", refusal::notAMinidump);
    CrashFacts facts = readCrashFacts(source);

    // Over maxStoredBytes even after the retention sweep: 507, not success, so
    // the uploader keeps the dump and sends it again later. A dump already
    // stored takes no more room.
    const auto storedPath = dumpsFolder / (dump.sha256 + ".dmp");
    std::error_code absent;
    bool alreadyStored = std::filesystem::exists(storedPath, absent);
    if (upkeep && !alreadyStored && !upkeep->reserve(static_cast<std::int64_t>(dump.size)))
        return refuseStored(request, 507, "the crash store is full (maxStoredBytes); try again later",
                            refusal::couldNotStore);

    // A dump stored before is on disk already (its file was flushed before it
    // got its name; the committer flushes the folder): this copy needs no flush.
    if (!alreadyStored && !request.dumpFile->linkAt(storedPath))
        return refuseStored(request, 500, "cannot store the dump", refusal::couldNotStore);
    // The temporary copy is done with: emptied or unnamed here, in parallel,
    // rather than in the committer that every upload waits on.
    request.extraction.reset();
    giveBackDumpFile(request);

    const UploadForm& form = *request.form;
    StoredCrash& crash = request.crash;
    crash.sha256 = dump.sha256;
    crash.product = form.value("product");
    crash.platform = form.value("platform");
    crash.version = form.value("version");
    crash.osVersion = form.value("osVersion");
    crash.dumpName = dump.entryName;
    crash.dumpSize = dump.size;
    crash.hasException = facts.hasException;
    crash.exceptionCode = facts.exceptionCode;
    crash.exceptionAddress = facts.exceptionAddress;
    if (facts.faultingModule) {
        // The file name alone, so crashes group across machines and user folders.
        crash.moduleName = moduleFileName(facts.faultingModule->name);
        crash.moduleVersion = facts.faultingModule->version;
    }
    crash.signature = arrivalSignature(facts);
    crash.firstReceivedMs = crash.lastReceivedMs = nowUnixMs();
    {
        std::lock_guard lock(queueMutex);
        toCommit.push_back(&request);
    }
    commitWake.notify_one();
}

// Group commit: one fsync of dumps/ and one index transaction for every
// upload whose dump file is durable by now. The file first, then the folder
// entry, then the row: a crash in between leaves a file without a row, never a
// row without its file, and no uploader hears success before both are on disk.
// The folder's fsync runs while the rows are written, and the rows commit only
// once it has succeeded: the two waits overlap instead of adding up.
void CrashReceiver::Impl::commitLoop() {
    SideCall folderSync([this] { return syncFolder(dumpsFolder); });
    std::unique_lock lock(queueMutex);
    while (true) {
        commitWake.wait(lock, [&] { return queuesClosing || !toCommit.empty(); });
        if (toCommit.empty()) return;
        std::vector<ReceivedRequest*> batch;
        batch.swap(toCommit);
        lock.unlock();
        std::vector<StoredCrash> rows;
        rows.reserve(batch.size());
        for (ReceivedRequest* request : batch) rows.push_back(request->crash);
        folderSync.start();
        auto folderDurable = [&] { return folderSync.result(); };
        WriteResult recorded = index->recordArrivals(rows, folderDurable);
        int status = 200;
        std::string reason;
        if (!folderDurable()) {
            status = 500;
            reason = "cannot store the dump";
        } else if (recorded.error == IndexError::Unavailable) {
            // Not success without the row: 503 tells the uploader to keep the
            // dump and send it again later.
            status = 503;
            reason = "the index cannot be reached";
        } else if (!recorded) {
            status = 500;
            reason = "cannot record the crash";
        }
        for (ReceivedRequest* request : batch) {
            if (status != 200) countRefusal(*request, refusal::couldNotStore);
            completeUpload(*request, status, reason);
        }
        if (status == 200 && processing) processing->wake();
        lock.lock();
    }
}

bool CrashReceiver::Impl::authorised(const HttpExchange& exchange, std::string& linkToken) const {
    linkToken.clear();
    if (auto token = queryValue(exchange.head().query, "token")) {
        if (!constantTimeEquals(*token, config.pageToken)) return false;
        linkToken = *token;
        return true;
    }
    std::string_view text = exchange.head().header("Authorization").value_or("");
    constexpr std::string_view bearer = "Bearer ";
    if (text.size() <= bearer.size() || text.substr(0, bearer.size()) != bearer) return false;
    return constantTimeEquals(text.substr(bearer.size()), config.pageToken);
}

void CrashReceiver::Impl::sendPage(ReceivedRequest& request, const PageAnswer& page,
                                         bool hasForms,
                                         const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    if (!page.logReason.empty()) logLine("crashreporter-receiver: " + printable(page.logReason) + "\n");
    auto headers = pageHeaders(hasForms);
    headers.insert(headers.end(), extraHeaders.begin(), extraHeaders.end());
    return answer(request, page.status, page.html, "text/html; charset=utf-8", headers);
}

void CrashReceiver::Impl::servePage(ReceivedRequest& request) {
    bool download = false;
    auto sha256 = crashPath(request.path, download);
    auto groupId = groupIdPath(request.path, "/group/");
    constexpr std::string_view productPrefix = "/product/";
    const bool productPage = request.path.size() > productPrefix.size() && request.path.rfind(productPrefix, 0) == 0;
    if (request.path != "/" && !sha256 && !groupId && !productPage)
        return sendPage(request, {404, renderMessagePage("Not found", "No such page."), {}}, false);
    std::string token;
    if (!authorised(*request.exchange, token)) {
        return sendPage(request,
                        {401, renderMessagePage("Not authorised", "Open this page with ?token= or a Bearer token."), {}},
                        false, {{"WWW-Authenticate", "Bearer"}});
    }
    if (request.path == "/") {
        GroupQuery query;
        query.product = queryParameter(*request.exchange, "product");
        query.version = queryParameter(*request.exchange, "version");
        query.state = queryParameter(*request.exchange, "state");
        if (query.state != "new" && query.state != "regressed" && query.state != "fixed" && query.state != "ignored")
            query.state = "all";
        query.search = queryParameter(*request.exchange, "q");
        query.firstVersion = queryParameter(*request.exchange, "firstVersion");
        query.order = groupOrderNamed(queryParameter(*request.exchange, "sort")).value_or(GroupOrder::LastSeen);
        query.page = pageParameter(*request.exchange);
        query.nowMs = nowUnixMs();
        return sendPage(request, answerInboxPage(*index, query, token), true);
    }
    if (productPage)
        return sendPage(request, answerProductPage(*index, request.path.substr(productPrefix.size()), nowUnixMs(), token),
                        false);
    if (groupId) {
        GroupCrashQuery query;
        query.version = queryParameter(*request.exchange, "version");
        query.osVersion = queryParameter(*request.exchange, "osVersion");
        query.page = pageParameter(*request.exchange);
        std::int64_t now = nowUnixMs();
        return sendPage(request,
                        answerGroupPage(*index, *groupId, query, now, token,
                                        antiForgeryValue(antiForgerySecret, config.pageToken, *groupId, now)),
                        true);
    }
    if (!download) return sendPage(request, answerCrashPage(*index, dumpsFolder, *sha256, token), false);
    auto lookup = index->find(*sha256);
    if (!lookup) return sendPage(request, failedPage("crash query failed: " + lookup.error, lookup.kind), false);
    const std::optional<StoredCrash>& crash = *lookup;
    if (!crash) return sendPage(request, {404, renderMessagePage("Not found", "No crash with this SHA-256."), {}}, false);
    if (crash->purged)
        return sendPage(request,
                        {410, renderMessagePage("Dump removed", "This dump was removed by the server's retention rule."), {}},
                        false);
    const auto dumpPath = dumpsFolder / (*sha256 + ".dmp");
    return sendFile(request, dumpPath, attachmentName(*crash));
}

// A group's "fixed in version" form. The page token (in the action's query)
// opens it; the post must also come from the receiver's own page (Origin,
// Sec-Fetch-Site or Referer) and carry that group page's anti-forgery value.
// Both are checked before anything changes; the first two before the body is read.
void CrashReceiver::Impl::beginFixedPost(ReceivedRequest& request) {
    request.fixedGroupId = triageFormPath(request.path)->groupId;
    auto refuse = [&](int status, const std::string& title, const std::string& message) {
        request.loggedAnswer = message;
        return sendPage(request, {status, renderMessagePage(title, message), {}}, false);
    };
    std::string token;
    if (!authorised(*request.exchange, token)) return refuse(401, "Not authorised", "Open the group page with ?token= first.");
    PostHeaders headers;
    headers.host = headerValue(*request.exchange, "Host").value_or("");
    headers.origin = headerValue(*request.exchange, "Origin");
    headers.secFetchSite = headerValue(*request.exchange, "Sec-Fetch-Site");
    headers.referer = headerValue(*request.exchange, "Referer");
    std::string crossSite = crossSiteRefusal(headers);
    if (!crossSite.empty()) return refuse(403, "Refused", "Nothing was changed: " + crossSite + ".");
    auto contentType = request.exchange->head().header("Content-Type");
    if (!contentType || !startsWithIgnoringAsciiCase(*contentType, "application/x-www-form-urlencoded"))
        return refuse(415, "Refused", "Nothing was changed: the form must be sent as application/x-www-form-urlencoded.");
    request.isFixedPost = true;
}

void CrashReceiver::Impl::finishFixedPost(ReceivedRequest& request) {
    std::int64_t groupId = request.fixedGroupId;
    std::string token;
    authorised(*request.exchange, token); // checked at the start; this gives the token for the links
    auto refuse = [&](int status, const std::string& title, const std::string& message) {
        request.loggedAnswer = message;
        return sendPage(request, {status, renderMessagePage(title, message), {}}, false);
    };
    if (request.formTooLarge) return refuse(413, "Refused", "Nothing was changed: the form is too large.");
    std::int64_t now = nowUnixMs();
    std::string value = urlEncodedField(request.formBody, antiForgeryField).value_or("");
    if (!antiForgeryValid(value, antiForgerySecret, config.pageToken, groupId, now))
        return refuse(403, "Refused",
                      "Nothing was changed: the form's anti-forgery value is missing, belongs to another page or has "
                      "expired. Open the group page again and send the form from there.");
    // Until users sign in, the page token is who acts.
    TriageFormAnswer triaged = applyTriageForm(*index, *triageFormPath(request.path), request.formBody, "token", now);
    if (triaged.status == 400) {
        request.loggedAnswer = triaged.notice;
        return sendPage(request,
                        answerGroupPage(*index, groupId, GroupCrashQuery{}, now, token,
                                        antiForgeryValue(antiForgerySecret, config.pageToken, groupId, now),
                                        triaged.notice, 400),
                        true);
    }
    if (triaged.status == 404) return refuse(404, "Not found", triaged.notice);
    if (triaged.status != 303)
        return sendPage(request, failedPage(triaged.failure,
                                            triaged.status == 503 ? IndexError::Unavailable : IndexError::Failed),
                        false);
    request.loggedAnswer = triaged.logged;
    // 303: the browser follows with a GET, so a reload does not send the form again.
    std::string location = "/group/" + std::to_string(groupId);
    if (!token.empty()) location += "?token=" + percentEncode(token);
    return answer(request, 303, "", "text/html; charset=utf-8", {{"Location", location}});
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

// The symbol store for debuggers (a symbol server's layout), behind the page token.
void CrashReceiver::Impl::serveSymbolFile(ReceivedRequest& request) {
    std::string token;
    // The symbols tool asks HEAD with its own token before it uploads, so that
    // a file the store has is not sent again; it says no more than a 201 would.
    bool askedBeforeUpload = request.method == "HEAD" && !config.symbolsToken.empty() &&
                             hasBearerToken(*request.exchange, config.symbolsToken);
    if (!askedBeforeUpload && !authorised(*request.exchange, token)) {
        return answer(request, 401,
                      renderMessagePage("Not authorised", "Use ?token= or a Bearer token."), "text/html; charset=utf-8",
                      {{"WWW-Authenticate", "Bearer"}});
    }
    auto path = parseSymbolFilePath(std::string_view(request.path).substr(std::string_view("/symbols/").size()));
    if (!path)
        return answer(request, 404, renderMessagePage("Not found", "No such symbol file."),
                      "text/html; charset=utf-8");
    return sendFile(request, symbolFileLocation(config.storage / "symbols", *path), path->fileName);
}

void CrashReceiver::Impl::serveCrashApi(ReceivedRequest& request, const std::string& sha256) {
    std::string token;
    if (!authorised(*request.exchange, token)) return answerJsonNow(request, 401, "missing or wrong page token");
    auto lookup = index->find(sha256);
    auto status = lookup && *lookup ? index->processingStatus(sha256) : std::nullopt;
    if (!lookup || (*lookup && !status)) {
        logLine("crashreporter-receiver: crash query failed: " + printable(lookup.error) + "\n");
        return answerJsonNow(request, 500, "the index could not be read");
    }
    if (!*lookup) return answerJsonNow(request, 404, "no crash with this SHA-256");
    std::optional<CrashReport> report;
    if (status->state == "done") report = parseCrashReportJson(status->processed);
    auto fetching = index->symbolFetchesOf(sha256, nowUnixMs());
    return answer(request, 200, crashApiJson(**lookup, *status, report, fetching ? *fetching : std::vector<std::string>{}),
                  "application/json");
}

// The upkeep (refusal counts, retention) and the webhook's sender, each on a thread of its own.
void CrashReceiver::Impl::startBackground() {
    upkeepThread = std::thread([this] { upkeep->serve(); });
    if (config.webhookUrl.empty()) return;
    WebhookSettings settings;
    settings.url = config.webhookUrl;
    settings.publicUrl = config.publicUrl;
    settings.secret = config.webhookSecret;
    if (settings.publicUrl.empty()) {
        // Without "publicUrl" the links name the address the receiver listens on.
        bool ipv6 = config.host.find(':') != std::string::npos;
        settings.publicUrl = "http://" + (ipv6 ? "[" + config.host + "]" : config.host) + ":" +
                             std::to_string(boundPort);
    }
    webhook = std::make_unique<WebhookSender>(*index, settings, [this](const std::string& line) {
        logLine("crashreporter-receiver: " + line);
    });
    webhookThread = std::thread([this] { webhook->serve(); });
}

// GET /api/groups?product=&version=&state=&q=&firstVersion=&sort=&page= and GET /api/groups/<id>?page=&version=&osVersion=
void CrashReceiver::Impl::serveGroupsApi(ReceivedRequest& request) {
    std::string token;
    if (!authorised(*request.exchange, token)) return answerJsonNow(request, 401, "missing or wrong page token");
    auto failed = [&](const std::string& reason, IndexError kind) {
        logLine("crashreporter-receiver: group query failed: " + printable(reason) + "\n");
        if (kind == IndexError::Unavailable) return answerJsonNow(request, 503, "the index cannot be reached");
        return answerJsonNow(request, 500, "the index could not be read");
    };
    std::int64_t now = nowUnixMs();
    if (request.path == "/api/groups") {
        GroupQuery query;
        query.product = queryParameter(*request.exchange, "product");
        query.version = queryParameter(*request.exchange, "version");
        query.state = queryParameter(*request.exchange, "state");
        if (query.state.empty()) query.state = "all";
        if (query.state != "new" && query.state != "regressed" && query.state != "fixed" && query.state != "all" &&
            query.state != "ignored")
            return answerJsonNow(request, 400, "state must be new, regressed, fixed, ignored or all");
        query.search = queryParameter(*request.exchange, "q");
        query.firstVersion = queryParameter(*request.exchange, "firstVersion");
        std::string sort = queryParameter(*request.exchange, "sort");
        auto order = groupOrderNamed(sort.empty() ? "last" : sort);
        if (!order) return answerJsonNow(request, 400, "sort must be last, top24h, top7d or top30d");
        query.order = *order;
        query.page = pageParameter(*request.exchange);
        query.nowMs = now;
        auto page = index->groups(query);
        if (!page) return failed(page.error, page.kind);
        return answer(request, 200, groupsApiJson(*page, query.page), "application/json");
    }
    auto groupId = groupIdPath(request.path, "/api/groups/");
    if (!groupId) return answerJsonNow(request, 404, "no such resource");
    auto group = index->group(*groupId, now);
    if (!group) return failed(group.error, group.kind);
    if (!*group) return answerJsonNow(request, 404, "no group with this id");
    GroupCrashQuery query;
    query.version = queryParameter(*request.exchange, "version");
    query.osVersion = queryParameter(*request.exchange, "osVersion");
    query.page = pageParameter(*request.exchange);
    auto osVersions = index->groupOsVersions(*groupId, osVersionsShown);
    if (!osVersions) return failed(osVersions.error, osVersions.kind);
    auto crashes = index->groupCrashes(*groupId, query);
    if (!crashes) return failed(crashes.error, crashes.kind);
    auto history = index->groupHistory(*groupId);
    if (!history) return failed(history.error, history.kind);
    return answer(request, 200, groupApiJson(**group, *osVersions, *crashes, query.page, groupHistoryJson(*history)),
                  "application/json");
}

CrashReceiver::CrashReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CrashReceiver::~CrashReceiver() = default;

std::unique_ptr<CrashReceiver> CrashReceiver::create(const ReceiverConfig& config, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->dumpsFolder = config.storage / "dumps";
    impl->temporaryFolder = config.storage / "tmp";
    std::error_code failure;
    std::filesystem::create_directories(impl->dumpsFolder, failure);
    if (!failure) std::filesystem::create_directories(impl->temporaryFolder, failure);
    if (failure) {
        error = "cannot make the storage folders: " + failure.message();
        return nullptr;
    }
    // Whatever is in tmp/ belonged to uploads that never got an answer. With
    // the index in a database server, other receivers may share this folder
    // and be writing their uploads there now: only files nobody has written
    // to for a minute are theirs no more (a live upload writes as its body
    // arrives, and a stalled one is cut off well before that).
    const bool sharedStorage = !config.database.empty();
    const auto abandonedBefore = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
    for (const auto& entry : std::filesystem::directory_iterator(impl->temporaryFolder, failure)) {
        std::error_code unreadable;
        if (sharedStorage && entry.last_write_time(unreadable) > abandonedBefore && !unreadable) continue;
        std::filesystem::remove(entry.path(), failure);
    }
    syncFolder(config.storage);
    IndexLocation indexLocation;
    indexLocation.sqliteFile = config.storage / "index.sqlite3";
    indexLocation.databaseUri = config.database;
    indexLocation.queueGroupEvents = !config.webhookUrl.empty();
    impl->index = openCrashIndex(indexLocation, error);
    if (!impl->index) return nullptr;
    auto secret = sharedFormSecret(config.storage, impl->temporaryFolder, error);
    if (!secret) return nullptr;
    impl->antiForgerySecret = std::move(*secret);

    // Dumps stored without their row (the process stopped between the two) are
    // real crashes. Those of the last minute are left alone: on a shared folder
    // they may be another receiver's uploads whose rows are being written. The
    // upkeep adopts them once they are a minute old.
    auto adoption = adoptOrphanDumps(*impl->index, impl->dumpsFolder, nowUnixMs() - orphanMinimumAgeMs, error);
    if (!adoption) return nullptr;
    std::fprintf(stderr, "crashreporter-receiver: %zu stored dumps without a row were given one\n", adoption->adopted);
    if (adoption->tooRecent > 0)
        std::fprintf(stderr,
                     "crashreporter-receiver: %zu stored dumps without a row are younger than a minute and were "
                     "left for their uploads, or the upkeep a minute on, to give them one\n",
                     adoption->tooRecent);

    // Refusals, retention: the sweep runs once before the first upload is taken.
    std::set<std::string, std::less<>> productNames;
    for (const auto& [product, key] : config.products) productNames.insert(product);
    impl->refusals = std::make_unique<RefusalTally>(std::move(productNames));
    UpkeepSettings upkeep;
    upkeep.retention.dumpsFolder = impl->dumpsFolder;
    upkeep.retention.maxDumpAgeMs = static_cast<std::int64_t>(config.maxDumpAgeDays) * 24 * 3600 * 1000;
    upkeep.retention.maxStoredBytes = static_cast<std::int64_t>(config.maxStoredBytes);
    Impl* owner = impl.get();
    impl->upkeep = std::make_unique<StoreUpkeep>(*impl->index, *impl->refusals, upkeep,
                                                 [owner](const std::string& line) {
                                                     owner->logLine("crashreporter-receiver: " + line);
                                                 });
    impl->upkeep->adoptWhenOld(std::move(adoption->waiting));
    SweepResult swept = impl->upkeep->sweepNow();
    if (!swept.ok())
        std::fprintf(stderr, "crashreporter-receiver: %s\n", swept.error.c_str());

    ConnectionWatch::Limits limits;
    limits.headDeadline = std::chrono::seconds(config.headDeadlineSeconds);
    // The body gets as long to get going as the head had to arrive.
    limits.bodyGrace = limits.headDeadline;
    limits.minBodyRate = config.minBodyBytesPerSecond;
    Impl* self = impl.get();
    impl->watch = std::make_unique<ConnectionWatch>(limits, [self](const std::string& peer, const std::string& reason) {
        self->logLine(printable(peer) + " closed: " + reason + "\n");
    });
    return std::unique_ptr<CrashReceiver>(new CrashReceiver(std::move(impl)));
}

int CrashReceiver::bind() {
    Impl& impl = *impl_;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    std::string port = std::to_string(impl.config.port);
    if (getaddrinfo(impl.config.host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
    int bound = -1;
    for (addrinfo* at = found; at && bound < 0; at = at->ai_next) {
        int socket = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (socket < 0) continue;
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // A burst of uploads (many plug-in hosts restarting after one bad
        // release) waits in a long accept queue instead of being refused.
        if (::bind(socket, at->ai_addr, at->ai_addrlen) == 0 && ::listen(socket, listenBacklog) == 0) {
            bound = socket;
        } else {
            ::close(socket);
        }
    }
    freeaddrinfo(found);
    if (bound < 0) return -1;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(bound, reinterpret_cast<sockaddr*>(&address), &length);
    impl.listenSocket = bound;
    impl.boundPort = address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

bool CrashReceiver::run() {
    Impl& impl = *impl_;
    if (impl.listenSocket < 0) return false;
    for (unsigned i = 0; i < storeThreads; ++i) {
        impl.storeWorkers.emplace_back([&impl] {
            std::unique_lock lock(impl.queueMutex);
            while (true) {
                impl.queueWake.wait(lock, [&] { return impl.queuesClosing || !impl.toStore.empty(); });
                if (impl.toStore.empty()) return;
                ReceivedRequest* request = impl.toStore.front();
                impl.toStore.pop_front();
                lock.unlock();
                if (request->isSymbolUpload)
                    impl.storeSymbol(*request);
                else
                    impl.store(*request);
                lock.lock();
            }
        });
    }
    impl.committer = std::thread([&impl] { impl.commitLoop(); });
    impl.spareMaker = std::thread([&impl] { impl.makeSpareDumpFiles(); });
    impl.startBackground();
    if (impl.config.processors > 0) {
        ProcessingSettings settings;
        settings.processorProgram = processorProgram();
        settings.dumpsFolder = impl.dumpsFolder;
        settings.symbolsFolder = impl.config.storage / "symbols";
        settings.limits = defaultProcessingLimits();
        settings.signatureFrames = impl.config.signatureFrames;
        impl.symbolFetcher = startSymbolFetcher(
            impl.config, *impl.index, settings.processorProgram, [&impl] { impl.processing->wake(); },
            [&impl](const std::string& line) { impl.logLine("crashreporter-receiver: " + printable(line) + "\n"); });
        settings.symbolFetcher = impl.symbolFetcher.get();
        impl.processing = std::make_unique<ProcessingQueue>(*impl.index, settings);
        for (std::uint64_t i = 0; i < impl.config.processors; ++i)
            impl.processors.emplace_back([&impl] { impl.processing->serve(); });
    }

    HttpServer::Limits limits;
    limits.maxHeadBytes = static_cast<std::size_t>(impl.config.maxHeadBytes);
    limits.maxHeaderLines = static_cast<std::size_t>(impl.config.maxHeaderLines);
    limits.maxConnections = static_cast<std::size_t>(impl.config.maxConnections);
    limits.maxConnectionsPerAddress = static_cast<std::size_t>(impl.config.maxConnectionsPerAddress);
    // A trusted proxy carries everyone's connections.
    for (const std::string& proxy : impl.config.trustedProxies)
        limits.addressesWithoutLimit.push_back(connectionAddressKey(proxy));
    limits.idleTimeoutSeconds = idleTimeoutSeconds;
    // A refused body is read away up to the largest body accepted.
    limits.drainOnRefusal = static_cast<std::size_t>(impl.config.maxUploadBytes);
    impl.server = std::make_unique<HttpServer>(limits, impl, *impl.watch);
    bool started = impl.server->start(impl.listenSocket, eventThreads);
    impl.listenSocket = -1; // the server's now, started or not
    if (!started) return false;

    std::unique_lock lock(impl.stopMutex);
    impl.stopWake.wait(lock, [&] { return impl.stopRequested; });
    lock.unlock();
    // Stop taking connections, then let every upload being stored get its answer out.
    impl.server->stopAccepting();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (impl.inFlight > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    impl.server->stop();
    return true;
}

void CrashReceiver::stop() {
    {
        std::lock_guard lock(impl_->stopMutex);
        impl_->stopRequested = true;
    }
    impl_->stopWake.notify_all();
}

} // namespace crashreporter
