#include "receiver/http/receiver_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "json/json_writer.h"
#include "platform/durable_file.h"
#include "receiver/http/client_address.h"
#include "receiver/http/receiver_internals.h"
#include "receiver/http/request_head.h"
#include "receiver/http/side_call.h"
#include "receiver/http/symbol_server_setup.h"
#include "receiver/index/index_repair.h"
#include "receiver/index/password_hash.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/group_pages.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"
#include "receiver/pages/sign_in.h"
#include "receiver/processing/crash_signature.h"

namespace crashreporter {
namespace {

// Event threads: they parse heads, run the form parser and unpack, hash and
// write bodies as they arrive, and render pages. Four keep a page render or a
// big inflate in one from stalling the others on a small machine.
constexpr unsigned eventThreads = 4;
// A connection making no progress at all (a client not reading its answer) is
// closed after this long; the head deadline and body rate catch the slow ones.
constexpr unsigned idleTimeoutSeconds = 30;
constexpr int listenBacklog = 1024;

std::string jsonAnswer(int status, const std::string& reason) {
    if (status == 200 || status == 201) return "{\"status\":\"success\"}";
    std::string body = "{\"status\":\"error\",\"reason\":";
    writeJsonString(body, reason);
    body += "}";
    return body;
}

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

} // namespace

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string output;
    for (char c : text.substr(0, limit)) output += (c >= 0x20 && c < 0x7F) ? c : '?';
    return output;
}

std::string queryParameter(const HttpExchange& exchange, std::string_view name) {
    auto value = queryValue(exchange.head().query, name);
    return value ? value->substr(0, filterValueBytes) : std::string();
}

std::int64_t pageParameter(const HttpExchange& exchange) {
    std::string text = queryParameter(exchange, "page");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 1;
    return std::max<std::int64_t>(1, std::stoll(text));
}

std::optional<std::string_view> headerValue(const HttpExchange& exchange, std::string_view name) {
    return exchange.head().header(name);
}

std::filesystem::path processorProgram() {
    std::error_code failure;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failure);
    return self.parent_path() / "crashreporter-processor";
}

bool hasBearerToken(const HttpExchange& exchange, std::string_view secret) {
    std::string_view text = exchange.head().header("Authorization").value_or("");
    constexpr std::string_view bearer = "Bearer ";
    return text.size() > bearer.size() && text.substr(0, bearer.size()) == bearer &&
           constantTimeEquals(text.substr(bearer.size()), secret);
}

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
    if (request.formHandler) {
        if (request.formBody.size() + bytes.size() > maxFormBytes) request.formTooLarge = true;
        else request.formBody.append(bytes);
        return;
    }
    if (request.isUpload) continueUpload(request, bytes, framedBytes);
}

void CrashReceiver::Impl::bodyEnded(HttpExchange& exchange) {
    auto& request = static_cast<ReceivedRequest&>(*exchange.state);
    if (request.isSymbolUpload) return submit(request);
    if (request.formHandler) return finishFormPost(request);
    if (request.isUpload) return finishUpload(request);
    if (request.servedByPageThread) {
        // Counted as the store threads' work is, so that a stop waits for its answer.
        request.submitted = true;
        ++inFlight;
        {
            std::lock_guard lock(queueMutex);
            toServe.push_back(&request);
        }
        pageWake.notify_one();
        return;
    }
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
    for (const Route& route : routes) {
        if (!routeMethodMatches(route.method, request.method) ||
            !matchRoutePattern(route.pattern, request.path, request.match))
            continue;
        request.route = &route;
        if (route.access != Access::Anyone) {
            if (!identifyCaller(request)) return;
            if (!request.caller.known) return refuseUnauthorised(request);
            if (!roleAllows(request.caller.role, route.access)) return refuseRole(request);
        }
        if (route.family == RouteFamily::Form) return beginFormPost(request);
        if (route.method == "GET" && (route.family == RouteFamily::Page || route.family == RouteFamily::Api)) {
            request.servedByPageThread = true; // once the body has ended (bodyEnded)
            return;
        }
        return (this->*route.handler)(request);
    }
    answerNoRoute(request);
}

// A request without a session or the page token, answered as its route's
// family answers: a page sends the browser to sign in and come back.
void CrashReceiver::Impl::refuseUnauthorised(ReceivedRequest& request) {
    switch (request.route->family) {
    case RouteFamily::Page:
        return answer(request, 303, "", "text/html; charset=utf-8",
                      {{"Location", "/sign-in?next=" + percentEncode(localNextPath(request.path))}});
    case RouteFamily::Form:
        return refuseForm(request, 401, "Not signed in", "Nothing was changed: sign in first.");
    case RouteFamily::File:
        return answer(request, 401, renderMessagePage("Not authorised", "Send the page token as a Bearer token."),
                      "text/html; charset=utf-8", {{"WWW-Authenticate", "Bearer"}});
    case RouteFamily::Api:
    case RouteFamily::Upload:
        break;
    }
    return answerJsonNow(request, 401, "sign in, or send the page token as a Bearer token");
}

// A caller whose role does not reach the route's.
void CrashReceiver::Impl::refuseRole(ReceivedRequest& request) {
    const std::string message = "Nothing was changed: this needs the role " +
                                std::string(request.route->access == Access::Admin ? "admin" : "triager") + ".";
    if (request.route->family == RouteFamily::Api) return answerJsonNow(request, 403, message);
    return refuseForm(request, 403, "Refused", message);
}

// No route: a page for what a browser asks for, JSON for the rest.
void CrashReceiver::Impl::answerNoRoute(ReceivedRequest& request) {
    if (request.method == "GET" || request.method == "HEAD")
        return sendPage(request, {404, renderMessagePage("Not found", "No such page."), {}}, false);
    answerJsonNow(request, 404, "no such resource");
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

bool roleAllows(UserRole role, Access access) {
    switch (access) {
    case Access::Anyone:
    case Access::Viewer: return true;
    case Access::Triager: return role == UserRole::Triager || role == UserRole::Admin;
    case Access::Admin: return role == UserRole::Admin;
    }
    return false;
}

bool CrashReceiver::Impl::identifyCaller(ReceivedRequest& request) {
    const HttpExchange& exchange = *request.exchange;
    if (auto sessionId = sessionIdFromCookies(exchange.head().header("Cookie").value_or(""))) {
        std::string idHash = sessionIdHash(*sessionId);
        auto session = index->liveSession(idHash, nowUnixMs(), sessionIdleMs);
        if (!session) {
            logLine("crashreporter-receiver: session query failed: " + printable(session.error) + "\n");
            if (request.route->family == RouteFamily::Page || request.route->family == RouteFamily::Form)
                sendPage(request, failedPage("session query failed", session.kind), false);
            else
                answerJsonNow(request, session.kind == IndexError::Unavailable ? 503 : 500,
                              "the index could not be read");
            return false;
        }
        if (*session) {
            request.caller = {true, (*session)->name, (*session)->role, std::move(idHash)};
            return true;
        }
    }
    if (hasBearerToken(exchange, config.pageToken)) request.caller = {true, {}, UserRole::Viewer, {}};
    return true;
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


CrashReceiver::CrashReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CrashReceiver::~CrashReceiver() = default;

std::unique_ptr<CrashReceiver> CrashReceiver::create(const ReceiverConfig& config, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->routes = receiverRoutes(config.path);
    impl->secureCookies = !(isLoopbackHost(config.host) && config.trustedProxies.empty());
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
    // The stand-in hash for unknown names is made now, not by the first unknown name.
    if (!prepareStandInHash()) {
        error = "libsodium cannot start (password checks)";
        return nullptr;
    }
    impl->passwordChecks = std::make_unique<PasswordCheckPool>();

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
    for (unsigned i = 0; i < pageThreads; ++i) {
        impl.pageWorkers.emplace_back([&impl] {
            // Below the event and store threads: on a busy machine the CPU a
            // page's queries take comes from other pages, not from uploads.
            setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
            std::unique_lock lock(impl.queueMutex);
            while (true) {
                impl.pageWake.wait(lock, [&] { return impl.queuesClosing || !impl.toServe.empty(); });
                if (impl.toServe.empty()) return;
                ReceivedRequest* request = impl.toServe.front();
                impl.toServe.pop_front();
                lock.unlock();
                (impl.*(request->route->handler))(*request);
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
    // A refused body of unknown length is read away up to the largest body accepted.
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

