// The receiver's shared state and its route handlers, private to this folder:
// receiver_server.cpp holds the wiring (the HTTP layer's calls, the store
// threads, the commit loop), receiver_routes.cpp the table of routes, and
// one file per family of routes their handlers (uploads, symbols, pages,
// forms and sign-in, API).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/durable_file.h"
#include "receiver/http/connection_watch.h"
#include "receiver/http/http_server.h"
#include "receiver/http/multipart_reader.h"
#include "receiver/http/password_check_pool.h"
#include "receiver/http/receiver_config.h"
#include "receiver/http/receiver_server.h"
#include "receiver/http/route_table.h"
#include "receiver/http/sign_in_budget.h"
#include "receiver/http/upload_form.h"
#include "receiver/index/crash_index.h"
#include "receiver/pages/page_answers.h"
#include "receiver/pages/sign_in.h"
#include "receiver/queue/processing_queue.h"
#include "receiver/queue/refusal_tally.h"
#include "receiver/queue/store_upkeep.h"
#include "receiver/queue/symbol_fetcher.h"
#include "receiver/queue/webhook_sender.h"
#include "receiver/store/streamed_extraction.h"
#include "receiver/store/symbol_store.h"

namespace crashreporter {

// Store threads: the minidump check and the dump's fsync, which waits on the
// disk; several let concurrent uploads' flushes overlap.
inline constexpr unsigned storeThreads = 8;
// Page threads: pages and the API read the index here, off the event threads,
// so that a slow page never holds up the uploads its event thread also serves.
inline constexpr unsigned pageThreads = 4;
// How many spare dump files (emptied, or made ahead) wait for the next uploads.
inline constexpr std::size_t spareDumpFileCount = 2 * storeThreads;
// A spare younger than this is taken without checking it is still in tmp/:
// well inside the minute after which leftovers there are anyone's to remove.
inline constexpr auto spareSurelyNamedFor = std::chrono::seconds(20);
// A form's body (the "fixed" form, sign-in) is a few short fields.
inline constexpr std::size_t maxFormBytes = 4096;

std::int64_t nowUnixMs();
// A log field with anything but printable ASCII replaced, so a request cannot forge log lines.
std::string printable(std::string_view text, std::size_t limit = 200);
// A query parameter, cut at filterValueBytes (filters are product and version names); empty when absent.
std::string queryParameter(const HttpExchange& exchange, std::string_view name);
// "page=" as a number from 1 on; 1 when absent or not a number.
std::int64_t pageParameter(const HttpExchange& exchange);
std::optional<std::string_view> headerValue(const HttpExchange& exchange, std::string_view name);
// The processor program beside the receiver's own.
std::filesystem::path processorProgram();
// RFC 6750 2.1: "Authorization: Bearer <secret>", compared in constant time.
bool hasBearerToken(const HttpExchange& exchange, std::string_view secret);

// Who sent a request: a session's user, or the page token as a Bearer header
// (which reads as a viewer: scripts, monitoring and debuggers read).
struct Caller {
    bool known = false;
    std::string name;          // the user's name; empty for the page token
    UserRole role = UserRole::Viewer;
    std::string sessionIdHash; // empty for the page token
};

// True when `role` may call a route of `access`.
bool roleAllows(UserRole role, Access access);

struct ReceivedRequest;
using RouteHandler = void (CrashReceiver::Impl::*)(ReceivedRequest&);

// One line of the route table (receiver_routes.cpp).
struct Route {
    std::string_view method; // "GET" also answers HEAD
    std::string pattern;     // route_table.h
    Access access;
    RouteFamily family;
    // Called at the request's head; for a form, once its body has arrived and passed the forms' checks.
    RouteHandler handler;
};

// The table, in the order it is matched; `uploadPath` is the configured "path".
std::vector<Route> receiverRoutes(const std::string& uploadPath);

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
    // The route that answers it, and what its pattern matched.
    const Route* route = nullptr;
    RouteMatch match;
    // Who sent it (routes other than Anyone's): a signed-in user, or a script with the page token.
    Caller caller;

    // Forms only: the handler that takes the body once it has arrived (at most maxFormBytes).
    RouteHandler formHandler = nullptr;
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
    bool submitted = false; // handed to the store threads, the page threads or the password checks; counted in `inFlight`
    // A page or API call: its handler runs on a page thread once its (empty) body is in.
    bool servedByPageThread = false;
    StoredCrash crash;

    // The upload form's parts, from the form reader.
    bool partStarts(std::string_view name, std::optional<std::string_view> fileName) override;
    void partData(std::string_view bytes) override;
};

// A sign-in's fields, on their way to the password check pool.
struct SignInTry {
    std::string name;
    std::string password;
    std::string next;
    std::vector<SignInLimit> limits; // the counts its failure is added to
    bool knownDevice = false;        // the browser carries this user's device cookie
};

struct CrashReceiver::Impl : HttpHandler {
    ReceiverConfig config;
    std::filesystem::path dumpsFolder;
    std::filesystem::path temporaryFolder;
    std::unique_ptr<CrashIndex> index;
    // Drawn at the first start and kept in the storage folder: a group page's
    // "fixed" form carries an HMAC over it (fixed_form.h), and the device
    // cookie one keyed with it (device_cookie.h).
    std::string antiForgerySecret;
    // Password checks, off the event threads (made at start, stopped first).
    std::unique_ptr<PasswordCheckPool> passwordChecks;
    SignInBudget signInBudget;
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
    // Page threads (pageThreads), under queueMutex.
    std::condition_variable pageWake;
    std::deque<ReceivedRequest*> toServe;
    std::vector<std::thread> pageWorkers;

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
        // The checks still waiting answer their requests while the server can still send.
        passwordChecks.reset();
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
        pageWake.notify_all();
        for (auto& worker : storeWorkers) worker.join();
        for (auto& worker : pageWorkers) worker.join();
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

    void answer(ReceivedRequest& request, int status, const std::string& body, const char* contentType,
                const HttpHeaders& headers = {});
    void answerJsonNow(ReceivedRequest& request, int status, const std::string& reason);
    void startBackground();
    void commitLoop();

    // Routing (receiver_server.cpp): the table's line for the request, its
    // access checked, then its handler.
    std::vector<Route> routes;
    void begin(ReceivedRequest& request);
    // Sessions are sent Secure unless the pages are plainly reached over loopback HTTP.
    bool secureCookies = true;
    // Fills request.caller from the session cookie or the Bearer page token
    // (never from the query); false when the index could not be asked (answered).
    bool identifyCaller(ReceivedRequest& request);
    void refuseUnauthorised(ReceivedRequest& request);
    void refuseRole(ReceivedRequest& request);
    void answerNoRoute(ReceivedRequest& request);

    // Uploads (upload_routes.cpp).
    void beginUpload(ReceivedRequest& request);
    void continueUpload(ReceivedRequest& request, std::string_view data, std::uint64_t framedBytes);
    void finishUpload(ReceivedRequest& request);
    void onPartStart(ReceivedRequest& request, std::string_view name, std::optional<std::string_view> fileName);
    void onPartData(ReceivedRequest& request, std::string_view bytes);
    void submit(ReceivedRequest& request);
    void store(ReceivedRequest& request);
    void countRefusal(const ReceivedRequest& request, std::string_view reason);
    void refuseUpload(ReceivedRequest& request, int status, const std::string& answerReason, std::string_view refusal);
    void refuseStored(ReceivedRequest& request, int status, const std::string& answerReason, std::string_view refusal);
    void completeUpload(ReceivedRequest& request, int status, const std::string& reason);

    // Symbol files (symbol_routes.cpp).
    void serveSymbolFile(ReceivedRequest& request);
    void answerSymbolQuestion(ReceivedRequest& request);
    void beginSymbolUpload(ReceivedRequest& request);
    void continueSymbolUpload(ReceivedRequest& request, std::string_view data, std::uint64_t framedBytes);
    void storeSymbol(ReceivedRequest& request);

    // Pages (page_routes.cpp).
    void serveInbox(ReceivedRequest& request);
    void serveGroupPage(ReceivedRequest& request);
    void serveCrashPage(ReceivedRequest& request);
    void serveDump(ReceivedRequest& request);
    void serveProductPage(ReceivedRequest& request);
    void sendPage(ReceivedRequest& request, const PageAnswer& page, bool hasForms, const HttpHeaders& extraHeaders = {});
    void sendFile(ReceivedRequest& request, const std::filesystem::path& path, const std::string& attachment);

    // Forms (form_routes.cpp): the checks every form passes, then each form's handler.
    void beginFormPost(ReceivedRequest& request);
    void finishFormPost(ReceivedRequest& request);
    void refuseForm(ReceivedRequest& request, int status, const std::string& title, const std::string& message);
    void triageGroup(ReceivedRequest& request);

    // Signing in and out (sign_in_routes.cpp).
    void serveSignInPage(ReceivedRequest& request);
    void signIn(ReceivedRequest& request);
    void checkSignIn(ReceivedRequest& request, const SignInTry& attempt);
    void refuseBusySignIn(ReceivedRequest& request, const std::string& next);
    void signInAgain(ReceivedRequest& request, const std::string& next, int status, const std::string& notice,
                     const HttpHeaders& headers = {});
    void signOut(ReceivedRequest& request);

    // The API (api_routes.cpp).
    void serveCrashApi(ReceivedRequest& request);
    void serveGroupList(ReceivedRequest& request);
    void serveGroupApi(ReceivedRequest& request);
    void answerNoApiResource(ReceivedRequest& request);
};

} // namespace crashreporter
