// The receiver's background upkeep of its store, on one thread: the refused
// uploads' counts go to the index every few seconds (and at stop), and the
// retention sweep runs at start, hourly, and when an upload finds no room;
// stored dumps without a row that were too young to be adopted at start are
// adopted once they are old enough (index_repair.h).
//
// It keeps a running figure of the dump files' bytes (the index's sum, read at
// each sweep, plus what was stored since), so that an upload is checked
// against maxStoredBytes without a query. An upload that would go over it asks
// for a sweep and waits for it, a few seconds at most; sweeps asked for by
// uploads run at most once a second, and while the last one could not make
// room for as much, the answer comes at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "receiver/index/crash_index.h"
#include "receiver/index/index_repair.h"
#include "receiver/queue/refusal_tally.h"
#include "receiver/queue/retention_sweep.h"

namespace crashreporter {

struct UpkeepSettings {
    RetentionSettings retention;
    std::chrono::milliseconds flushEvery{5000};
    std::chrono::milliseconds sweepEvery{std::chrono::hours(1)};
    std::chrono::milliseconds minSweepGap{1000}; // between sweeps asked for by uploads
    std::chrono::milliseconds roomWait{5000};    // an upload waits for its sweep at most this long
    std::chrono::milliseconds orphanMinimumAge{orphanMinimumAgeMs};
};

class StoreUpkeep {
public:
    using Log = std::function<void(const std::string&)>;
    StoreUpkeep(CrashIndex& index, RefusalTally& refusals, UpkeepSettings settings, Log log);

    // One sweep on the caller's thread (at start); it sets the running figure.
    SweepResult sweepNow();
    // Flushes and sweeps until stop(); then flushes once more.
    void serve();
    void stop();

    // Room for a dump of `bytes`: true (and the bytes counted) when it fits
    // under maxStoredBytes, after a sweep if needed; false when the store is
    // full even so. Always true without a maxStoredBytes.
    bool reserve(std::int64_t bytes);
    std::int64_t storedBytes() const { return storedBytes_; }

    // Stored dumps without a row that were too young to adopt (an adoption's
    // `waiting`): each gets its row once it is orphanMinimumAge old, unless its
    // upload gave it one meanwhile or it is gone. Served by serve().
    void adoptWhenOld(std::vector<StoredDumpFile> dumps);

private:
    void runSweep(std::int64_t reserveBytes);
    void adoptOrphans(std::vector<StoredDumpFile> dumps);
    void scheduleAdoption(); // with mutex_ held

    CrashIndex& index_;
    RefusalTally& refusals_;
    UpkeepSettings settings_;
    Log log_;
    std::atomic<std::int64_t> storedBytes_{0};

    std::mutex mutex_;
    std::condition_variable wake_;     // the upkeep thread
    std::condition_variable swept_;    // uploads waiting for room
    bool stopping_ = false;
    std::int64_t wantedRoom_ = 0;      // the largest room asked for since the last sweep; 0: none asked
    std::uint64_t sweepsDone_ = 0;
    std::chrono::steady_clock::time_point lastSweep_{};
    std::int64_t lastSweepRoom_ = -1;  // what the last sweep was asked to make room for, when it could not
    std::vector<StoredDumpFile> waitingOrphans_;
    std::optional<std::chrono::steady_clock::time_point> nextAdoption_;
};

} // namespace crashreporter
