#include "receiver/queue/store_upkeep.h"

#include <algorithm>
#include <limits>

namespace crashreporter {
namespace {

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

StoreUpkeep::StoreUpkeep(CrashIndex& index, RefusalTally& refusals, UpkeepSettings settings, Log log)
    : index_(index), refusals_(refusals), settings_(std::move(settings)), log_(std::move(log)) {}

void StoreUpkeep::runSweep(std::int64_t reserveBytes) {
    SweepResult result = sweepStoredDumps(index_, settings_.retention, nowUnixMs(), reserveBytes);
    if (result.purged > 0)
        log_("retention: removed " + std::to_string(result.purged) + " dump files (" +
             std::to_string(result.freedBytes) + " bytes); their crashes stay in the index\n");
    if (!result.ok()) log_(result.error + "\n");
    std::lock_guard lock(mutex_);
    // On a failed sweep the figure is what it was, less what was freed.
    storedBytes_ = result.ok() || result.storedBytes > 0 ? result.storedBytes : storedBytes_ - result.freedBytes;
    const std::int64_t max = settings_.retention.maxStoredBytes;
    bool roomMade = max == 0 || storedBytes_ + reserveBytes <= max;
    lastSweepRoom_ = roomMade ? -1 : reserveBytes;
    lastSweep_ = std::chrono::steady_clock::now();
    ++sweepsDone_;
    swept_.notify_all();
}

void StoreUpkeep::adoptWhenOld(std::vector<StoredDumpFile> dumps) {
    {
        std::lock_guard lock(mutex_);
        for (auto& dump : dumps) waitingOrphans_.push_back(std::move(dump));
        scheduleAdoption();
    }
    wake_.notify_all();
}

void StoreUpkeep::scheduleAdoption() {
    nextAdoption_.reset();
    if (waitingOrphans_.empty()) return;
    std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
    for (const StoredDumpFile& dump : waitingOrphans_) oldest = std::min(oldest, dump.modifiedMs);
    // Old enough one millisecond after the minimum age: the cut-off is exclusive.
    // At least 100 ms (a clock set back makes no busy loop), at most an hour (a
    // file dated far ahead is looked at again then, as the clock may be wrong).
    std::int64_t dueInMs = std::clamp<std::int64_t>(oldest + settings_.orphanMinimumAge.count() + 1 - nowUnixMs(),
                                                    100, 3'600'000);
    nextAdoption_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(dueInMs);
}

void StoreUpkeep::adoptOrphans(std::vector<StoredDumpFile> dumps) {
    std::string error;
    auto adoption = adoptOrphanDumpsAgain(index_, settings_.retention.dumpsFolder, dumps,
                                          nowUnixMs() - settings_.orphanMinimumAge.count(), error);
    if (!adoption)
        log_("cannot give stored dumps without a row their rows: " + error + "; tried again in a minute\n");
    else if (adoption->adopted > 0)
        log_(std::to_string(adoption->adopted) +
             " stored dumps without a row were given one, now that they are a minute old\n");
    std::lock_guard lock(mutex_);
    if (!adoption) {
        for (auto& dump : dumps) {
            dump.modifiedMs = nowUnixMs(); // for the schedule only: the file is looked at again then
            waitingOrphans_.push_back(std::move(dump));
        }
    } else {
        for (auto& dump : adoption->waiting) waitingOrphans_.push_back(std::move(dump));
    }
    scheduleAdoption();
}

SweepResult StoreUpkeep::sweepNow() {
    SweepResult result = sweepStoredDumps(index_, settings_.retention, nowUnixMs());
    if (result.purged > 0)
        log_("retention: removed " + std::to_string(result.purged) + " dump files (" +
             std::to_string(result.freedBytes) + " bytes); their crashes stay in the index\n");
    std::lock_guard lock(mutex_);
    storedBytes_ = result.storedBytes;
    lastSweep_ = std::chrono::steady_clock::now();
    return result;
}

void StoreUpkeep::serve() {
    auto nextFlush = std::chrono::steady_clock::now() + settings_.flushEvery;
    auto nextSweep = std::chrono::steady_clock::now() + settings_.sweepEvery;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        bool askedSweepDue = wantedRoom_ > 0 && now >= lastSweep_ + settings_.minSweepGap;
        if (askedSweepDue || now >= nextSweep) {
            std::int64_t room = wantedRoom_;
            wantedRoom_ = 0;
            lock.unlock();
            runSweep(room);
            lock.lock();
            if (now >= nextSweep) nextSweep = std::chrono::steady_clock::now() + settings_.sweepEvery;
            continue;
        }
        if (nextAdoption_ && now >= *nextAdoption_) {
            std::vector<StoredDumpFile> due = std::move(waitingOrphans_);
            waitingOrphans_.clear();
            nextAdoption_.reset();
            lock.unlock();
            adoptOrphans(std::move(due));
            lock.lock();
            continue;
        }
        if (now >= nextFlush) {
            lock.unlock();
            if (!refusals_.flushTo(index_)) log_("cannot write the refused uploads' counts; kept for the next try\n");
            lock.lock();
            nextFlush = std::chrono::steady_clock::now() + settings_.flushEvery;
            continue;
        }
        auto until = std::min(nextFlush, nextSweep);
        if (wantedRoom_ > 0) until = std::min(until, lastSweep_ + settings_.minSweepGap);
        if (nextAdoption_) until = std::min(until, *nextAdoption_);
        wake_.wait_until(lock, until);
    }
    lock.unlock();
    if (!refusals_.flushTo(index_)) log_("cannot write the refused uploads' counts at stop\n");
}

void StoreUpkeep::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    swept_.notify_all();
}

bool StoreUpkeep::reserve(std::int64_t bytes) {
    const std::int64_t max = settings_.retention.maxStoredBytes;
    std::unique_lock lock(mutex_);
    auto fits = [&] { return max == 0 || storedBytes_ + bytes <= max; };
    if (!fits()) {
        // The last sweep could not make this much room, and another may not run yet.
        bool hopeless = lastSweepRoom_ >= 0 && lastSweepRoom_ <= bytes &&
                        std::chrono::steady_clock::now() < lastSweep_ + settings_.minSweepGap;
        if (hopeless || stopping_) return false;
        wantedRoom_ = std::max(wantedRoom_, bytes);
        std::uint64_t before = sweepsDone_;
        wake_.notify_all();
        swept_.wait_for(lock, settings_.roomWait, [&] { return sweepsDone_ != before || stopping_; });
        if (!fits()) return false;
    }
    storedBytes_ += bytes;
    return true;
}

} // namespace crashreporter
