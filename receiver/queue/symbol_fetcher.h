// Files the store lacks, asked of the configured symbol servers (the config's
// "symbolServers"), off every other thread: processing goes on with what the
// store has, the crash says its file is being fetched, and a file that arrives
// enters the store as an upload does (symbol_intake.h), which queues the
// crashes that lacked it again.
//
// What leaves the machine: the file's name and identity in the request path
// (a PE's TimeDateStamp and SizeOfImage, a PDB's GUID and age), never dump
// bytes. Only Windows' and the runtimes' modules are asked for (system_modules.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "receiver/index/crash_index.h"
#include "receiver/queue/symbol_intake.h"
#include "receiver/store/symbol_store.h"

namespace crashreporter {

struct SymbolServerSettings {
    std::vector<std::string> servers; // base URLs (http:// or https://), asked in order
    std::chrono::milliseconds connectTimeout{5'000};
    // Each request's whole time; a server that runs past it is skipped for `serverPause`.
    std::chrono::milliseconds requestTimeout{60'000};
    std::uint64_t maxFileBytes = 2ull << 30; // the config's maxSymbolBytes
    std::chrono::milliseconds missMemory{24LL * 3600 * 1000}; // symbolServerMissHours
    std::chrono::milliseconds serverPause{5LL * 60 * 1000};
    unsigned workers = 2; // fetches at once in this process
    std::size_t maxQueued = 256;
    std::filesystem::path temporaryFolder; // on the store's file system
    SymbolIntakeSettings intake;
};

// The paths asked of each server for one file, in order: the symbol-server
// layout "<name>/<id>/<name>", then its compressed form (the name's last
// character replaced by "_", a cabinet), then both again with the name in
// lower case (a mirror on a case-sensitive disk) when that differs. Each part
// percent-encoded (RFC 3986 2.1) but for unreserved characters.
struct SymbolServerRequest {
    std::string path;
    bool cabinet = false;
};
std::vector<SymbolServerRequest> symbolServerRequests(const SymbolFilePath& file);

class SymbolFetcher {
public:
    // `filePlaced` is called after a fetched file entered the store (to wake
    // the processing queue); `log` gets one line per fetch that ended.
    SymbolFetcher(CrashIndex& index, SymbolServerSettings settings, std::function<void()> filePlaced,
                  std::function<void(const std::string&)> log);
    ~SymbolFetcher();
    SymbolFetcher(const SymbolFetcher&) = delete;
    SymbolFetcher& operator=(const SymbolFetcher&) = delete;

    // Queues each file unless the store has it, this process has it queued,
    // another fetch of it is under way or its miss is remembered. The claim is
    // made in the index at once, so that the crash says its file is being fetched.
    void fetchMissing(const std::vector<SymbolFilePath>& files);
    void stop();

private:
    enum class Outcome { Found, Missed, ServerTrouble, Stopped };
    void work();
    Outcome fetch(const SymbolFilePath& file);
    bool serverPaused(const std::string& server);
    void pauseServer(const std::string& server);
    std::int64_t leaseMs() const;

    CrashIndex& index_;
    SymbolServerSettings settings_;
    std::function<void()> filePlaced_;
    std::function<void(const std::string&)> log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<SymbolFilePath> queue_;
    std::set<std::string> queuedKeys_; // queued or being fetched here
    std::map<std::string, std::chrono::steady_clock::time_point> pausedUntil_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};

} // namespace crashreporter
