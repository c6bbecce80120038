/*
 * Fetches symbol files the store lacks from the configured symbol servers on a pool of worker
 * threads. fetchMissing skips files the store already holds, claims each remaining file in the
 * index and queues it. A worker pops the file, marks it Fetching and calls fetch, which tries
 * every server with the paths from symbolServerRequests: each download goes into a temporary file,
 * cabinets are unpacked in a limited child, and the result is handed to takeSymbolFile. The worker
 * then records the outcome in the index, with how long that outcome stands. mutex_ guards the
 * queue, queuedKeys_ and the server pauses; stop, which the destructor also calls, joins the
 * workers and releases the claims of files still queued.
 */
#include "receiver/queue/symbol_fetcher.h"

#include <curl/curl.h>

#include <memory>

#include "platform/limited_process.h"
#include "receiver/processing/crash_report.h"
#include "receiver/queue/processing_limits.h"
#include "text/ascii_case.h"
#include "text/percent_encoding.h"

namespace crashreporter {
namespace {

// Wall-clock milliseconds since the Unix epoch, the unit in which claim and expiry times are
// passed to the index.
std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Lets unique_ptr end the libcurl easy handle on every return path of download.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// How one request ended, which fetch maps onto its own Outcome: NotThere and TooLarge move on to
// the next path, ServerFailed pauses the server, and Stopped ends the fetch.
enum class Download { Got, NotThere, TooLarge, ServerFailed, Stopped };

// State shared by the write and progress callbacks of one transfer; it lives on download's stack
// for the whole of curl_easy_perform.
struct Transfer {
    const FileDescriptor* file = nullptr;
    std::uint64_t received = 0;
    std::uint64_t maxBytes = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const std::atomic<bool>* stopping = nullptr;
};

// libcurl's write callback appends each chunk to the file while the running total stays within
// maxBytes. For example, with maxBytes 100 and 90 bytes already received, a 20-byte chunk sets
// tooLarge and returns 0, which libcurl treats as a failed write and stops the transfer.
std::size_t keepBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    std::size_t bytes = size * count;
    if (transfer.received + bytes > transfer.maxBytes) {
        transfer.tooLarge = true;
        return 0; // ends the transfer (CURLE_WRITE_ERROR)
    }
    // A failed write also returns 0; writeFailed lets download name the disk, not the network, as
    // the cause.
    if (!transfer.file->writeAll(std::as_bytes(std::span(data, bytes)))) {
        transfer.writeFailed = true;
        return 0;
    }
    transfer.received += bytes;
    return bytes;
}

// Ends a transfer at once when the receiver stops.
int checkStopping(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // libcurl calls this during the transfer once NOPROGRESS is off; a nonzero return aborts the
    // transfer, so a stop takes effect without waiting for the timeouts.
    return static_cast<Transfer*>(context)->stopping->load() ? 1 : 0;
}

// One GET into `file`. Certificates are checked (libcurl's default, kept);
// redirects are followed (a symbol server may send to its CDN), from https to
// https only.
Download download(const std::string& url, const FileDescriptor& file, const SymbolServerSettings& settings,
                  const std::atomic<bool>& stopping, std::string& why) {
    // curl_global_init runs once per process, on the first download; if it failed, every later
    // download fails at once as ServerFailed.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    std::unique_ptr<CURL, EasyDeleter> handle(initialised ? curl_easy_init() : nullptr);
    if (!handle) {
        why = "libcurl could not be started";
        return Download::ServerFailed;
    }
    // The same maxFileBytes bounds both what libcurl accepts from a declared length and what
    // keepBody writes, so a body sent without a length is cut off too.
    Transfer transfer{&file, 0, settings.maxFileBytes, false, false, &stopping};
    CURL* curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request begun over https may only be redirected to https; a request to a plain http server
    // may be redirected to either.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L); // timeouts without SIGALRM in a threaded server
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.requestTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxFileBytes));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "crashreporter-receiver");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress callbacks are off by default; turning them on is what makes checkStopping run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    CURLcode performed = curl_easy_perform(curl);
    long status = 0;
    // The status is read even when the transfer failed, because it is what tells an oversized
    // error page apart from an oversized file.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A stop outranks every other result, so an aborted transfer is never logged as a server
    // failure and never pauses the server.
    if (stopping) return Download::Stopped;
    if (transfer.tooLarge || performed == CURLE_FILESIZE_EXCEEDED) {
        why = "larger than maxSymbolBytes";
        // A 4xx or 5xx whose error body ran past the limit counts as NotThere, not as an oversized
        // symbol file.
        return status >= 400 ? Download::NotThere : Download::TooLarge;
    }
    if (performed != CURLE_OK) {
        why = transfer.writeFailed ? "cannot write the temporary file" : curl_easy_strerror(performed);
        return Download::ServerFailed;
    }
    // Only 200 counts as a file; a 204 or 304, for example, falls through to ServerFailed below.
    if (status == 200) return Download::Got;
    why = "HTTP " + std::to_string(status);
    // A 4xx says the server has no such file; a 5xx (or anything else) that it is in trouble.
    return status >= 400 && status < 500 ? Download::NotThere : Download::ServerFailed;
}

} // namespace

// Builds two requests for each distinct name. For "Foo.PDB" the lower-case name differs, giving
// Foo.PDB/<id>/Foo.PDB, Foo.PDB/<id>/Foo.PD_, then foo.pdb/<id>/foo.pdb and foo.pdb/<id>/foo.pd_;
// a name already in lower case gives only the first two.
std::vector<SymbolServerRequest> symbolServerRequests(const SymbolFilePath& file) {
    std::vector<SymbolServerRequest> requests;
    std::string lower = file.fileName;
    for (char& c : lower) c = lowerAscii(c);
    std::vector<std::string> names{file.fileName};
    if (lower != file.fileName) names.push_back(lower);
    for (const std::string& name : names) {
        std::string compressed = name;
        // The compressed name keeps the name's length and swaps only its last character.
        compressed.back() = '_';
        std::string folder = percentEncoded(name) + "/" + percentEncoded(file.identifier) + "/";
        requests.push_back({folder + percentEncoded(name), false});
        requests.push_back({folder + percentEncoded(compressed), true});
    }
    return requests;
}

// The workers start at once and block on wake_ until fetchMissing queues a file. With workers set
// to 0 none start, and queued files wait until stop releases them.
SymbolFetcher::SymbolFetcher(CrashIndex& index, SymbolServerSettings settings, std::function<void()> filePlaced,
                             std::function<void(const std::string&)> log)
    : index_(index), settings_(std::move(settings)), filePlaced_(std::move(filePlaced)), log_(std::move(log)) {
    for (std::string& server : settings_.servers) {
        while (!server.empty() && server.back() == '/') server.pop_back();
    }
    for (unsigned i = 0; i < settings_.workers; ++i) workers_.emplace_back([this] { work(); });
}

SymbolFetcher::~SymbolFetcher() { stop(); }

// A second call, such as the destructor's after an explicit stop, finds the threads already joined
// and the queue empty, and changes nothing.
void SymbolFetcher::stop() {
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the mutex so that a worker between its predicate check and its
        // sleep cannot miss the notify.
        stopping_ = true;
    }
    wake_.notify_all();
    // Each join waits for that worker's current step to end; transfers in flight are aborted
    // through checkStopping.
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    // Files queued and not begun: let another receiver ask for them at once.
    std::lock_guard lock(mutex_);
    for (const SymbolFilePath& file : queue_)
        index_.recordSymbolFetch(symbolFileKey(file.fileName, file.identifier), SymbolFetchState::Found, 0);
    queue_.clear();
}

std::int64_t SymbolFetcher::leaseMs() const {
    // Every request of the file, at its longest, and a minute for unpacking and checking it.
    auto perRequest = settings_.connectTimeout + settings_.requestTimeout;
    // Up to four requests per server. With two servers, a 5 s connect timeout and a 60 s request
    // timeout: 2 × 4 × 65 000 + 60 000 = 580 000 ms.
    return static_cast<std::int64_t>(settings_.servers.size() * 4) * perRequest.count() + 60'000;
}

// Runs on the caller's thread. The index claim is made outside the mutex, so a slow index does not
// hold up the workers.
void SymbolFetcher::fetchMissing(const std::vector<SymbolFilePath>& files) {
    StoredSymbolFiles store(settings_.intake.symbolsFolder, 0);
    for (const SymbolFilePath& file : files) {
        std::string key = symbolFileKey(file.fileName, file.identifier);
        if (store.existingFile(file.fileName, file.identifier)) continue;
        {
            std::lock_guard lock(mutex_);
            // A stop or a full queue drops the file without a claim, so a later call can still ask
            // for it.
            if (stopping_ || queuedKeys_.count(key) || queue_.size() >= settings_.maxQueued) continue;
        }
        std::int64_t now = nowUnixMs();
        auto claimed = index_.claimSymbolFetch(key, now, now + leaseMs());
        // Nothing is queued when the index call fails (empty optional) or the index refuses the
        // claim.
        if (!claimed || !*claimed) continue;
        {
            std::lock_guard lock(mutex_);
            // queuedKeys_ keeps the key until the worker has recorded the outcome, so a repeated
            // fetchMissing for the same file skips it.
            queuedKeys_.insert(key);
            queue_.push_back(file);
        }
        wake_.notify_one();
    }
}

// Each worker loops: wait for a file, fetch it with the mutex released, record the outcome in the
// index, then drop the key under the mutex.
void SymbolFetcher::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // A stop ends the worker even while files are still queued; stop itself releases those
        // files.
        if (stopping_) return;
        SymbolFilePath file = queue_.front();
        queue_.pop_front();
        lock.unlock();
        std::string key = symbolFileKey(file.fileName, file.identifier);
        // The lease is renewed from now, because the file may have spent part of its claim-time
        // lease waiting in the queue.
        index_.recordSymbolFetch(key, SymbolFetchState::Fetching, nowUnixMs() + leaseMs());
        Outcome outcome = fetch(file);
        std::int64_t now = nowUnixMs();
        switch (outcome) {
        case Outcome::Found:
        case Outcome::Stopped: // another receiver may ask for it at once
            index_.recordSymbolFetch(key, SymbolFetchState::Found, 0);
            break;
        case Outcome::Missed:
            // A miss is remembered for missMemory, while server trouble lasts only serverPause, so
            // trouble is retried sooner than a true miss.
            index_.recordSymbolFetch(key, SymbolFetchState::Missed, now + settings_.missMemory.count());
            log_("symbol servers: no server has " + key);
            break;
        case Outcome::ServerTrouble: // asked again once the servers' pause ends
            index_.recordSymbolFetch(key, SymbolFetchState::Missed, now + settings_.serverPause.count());
            log_("symbol servers: " + key + " not fetched, a server failed");
            break;
        }
        // filePlaced_ runs without the mutex held, so it may call back into fetchMissing.
        if (outcome == Outcome::Found && filePlaced_) filePlaced_();
        lock.lock();
        // The key is erased only after the index holds the outcome, so this process cannot queue
        // the key again while the outcome is being recorded.
        queuedKeys_.erase(key);
    }
}

bool SymbolFetcher::serverPaused(const std::string& server) {
    std::lock_guard lock(mutex_);
    auto found = pausedUntil_.find(server);
    // steady_clock, so a change of the wall clock neither lengthens nor shortens a pause; pauses
    // are shared by all workers and keyed by the trimmed server URL.
    return found != pausedUntil_.end() && std::chrono::steady_clock::now() < found->second;
}

void SymbolFetcher::pauseServer(const std::string& server) {
    std::lock_guard lock(mutex_);
    pausedUntil_[server] = std::chrono::steady_clock::now() + settings_.serverPause;
}

// Tries the servers in their configured order and, on each server, the paths in order, and stops
// at the first file that enters the store.
SymbolFetcher::Outcome SymbolFetcher::fetch(const SymbolFilePath& file) {
    bool trouble = false;
    const std::vector<SymbolServerRequest> requests = symbolServerRequests(file);
    for (std::size_t place = 0; place < settings_.servers.size(); ++place) {
        const std::string& server = settings_.servers[place];
        // Named by its place in the config, never by its URL, which may carry credentials.
        const std::string named = "server " + std::to_string(place + 1);
        if (serverPaused(server)) {
            // A paused server counts as trouble, so a file that no other server has is recorded
            // with the short serverPause expiry, not with missMemory.
            trouble = true;
            continue;
        }
        for (const SymbolServerRequest& request : requests) {
            if (stopping_) return Outcome::Stopped;
            // Each request gets a new temporary file; if one cannot be made, the fetch ends at
            // once as ServerTrouble.
            auto body = TemporaryFile::create(settings_.temporaryFolder, "fetched-");
            if (!body) return Outcome::ServerTrouble;
            std::string why;
            Download got = download(server + "/" + request.path, body->file(), settings_, stopping_, why);
            if (got == Download::Stopped) return Outcome::Stopped;
            if (got == Download::ServerFailed) {
                log_("symbol servers: " + named + " failed (" + why + "); skipped for " +
                     std::to_string(settings_.serverPause.count() / 1000) + " s");
                pauseServer(server);
                trouble = true;
                // A failed server is asked for none of the remaining paths, and the next server is
                // tried.
                break;
            }
            // NotThere and TooLarge move on to the next path on the same server.
            if (got != Download::Got) continue;
            std::optional<TemporaryFile> unpacked;
            if (request.cabinet) {
                // Unpacked in a limited child, like every other input from outside.
                if (auto created = TemporaryFile::create(settings_.temporaryFolder, "unpacked-"))
                    unpacked.emplace(std::move(*created));
                if (!unpacked) return Outcome::ServerTrouble;
                ProcessLimits limits = defaultProcessingLimits();
                // Only the child's error text is used, and only its first line, up to 200 bytes.
                limits.maxOutputBytes = 4096;
                ProcessResult result = runLimitedProcess(
                    {settings_.intake.processorProgram.string(), "--unpack", body->path().string(), file.fileName,
                     unpacked->path().string(), std::to_string(settings_.maxFileBytes)},
                    limits);
                if (!result.succeeded()) {
                    log_("symbol servers: " + named + ": " + request.path + " dropped: " +
                         result.errorText.substr(0, result.errorText.find('\n')).substr(0, 200));
                    continue;
                }
            }
            SymbolIntakeResult taken = takeSymbolFile(unpacked ? *unpacked : *body, file, settings_.intake, index_);
            if (taken.outcome == SymbolIntake::Placed || taken.outcome == SymbolIntake::AlreadyThere) {
                log_("symbol servers: fetched " + symbolFileKey(file.fileName, file.identifier) + " from " + named +
                     "; " + std::to_string(taken.requeued) + " crashes are processed again");
                return Outcome::Found;
            }
            // A store that cannot keep the file ends the fetch as trouble, rather than asking
            // other servers for a file that could not be stored either.
            if (taken.outcome == SymbolIntake::StoreFailed) return Outcome::ServerTrouble;
            // Not the file asked for: dropped, and counted as that server's miss.
            log_("symbol servers: " + named + ": " + request.path + " dropped: " + taken.reason.substr(0, 200));
        }
    }
    // Missed only when every server was asked and none of them failed or was paused.
    return trouble ? Outcome::ServerTrouble : Outcome::Missed;
}

} // namespace crashreporter
