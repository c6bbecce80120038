#include "receiver/queue/retention_sweep.h"

#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

namespace crashreporter {
namespace {

// Candidates are read in batches: a sweep over a large store holds no long list.
constexpr int sweepBatch = 200;

bool purge(CrashIndex& index, const RetentionSettings& settings, const StoredCrash& crash, SweepResult& result) {
    std::error_code failure;
    std::filesystem::remove(settings.dumpsFolder / (crash.sha256 + ".dmp"), failure);
    if (failure) {
        result.error = "cannot remove the dump " + crash.sha256 + ": " + failure.message();
        return false;
    }
    WriteResult marked = index.markPurged(crash.sha256);
    if (!marked) {
        result.error = "cannot mark " + crash.sha256 + " purged";
        return false;
    }
    ++result.purged;
    result.freedBytes += static_cast<std::int64_t>(crash.dumpSize);
    return true;
}

} // namespace

SweepResult sweepStoredDumps(CrashIndex& index, const RetentionSettings& settings, std::int64_t nowMs,
                             std::int64_t reserveBytes) {
    SweepResult result;
    if (settings.maxDumpAgeMs > 0) {
        const std::int64_t receivedBefore = nowMs - settings.maxDumpAgeMs;
        while (true) {
            auto candidates = index.purgeCandidates(receivedBefore, sweepBatch);
            if (!candidates) {
                result.error = "retention: " + candidates.error;
                return result;
            }
            for (const StoredCrash& crash : *candidates) {
                if (!purge(index, settings, crash, result)) return result;
            }
            if (candidates->size() < static_cast<std::size_t>(sweepBatch)) break;
        }
    }
    auto stored = index.storedDumpBytes();
    if (!stored) {
        result.error = "retention: " + stored.error;
        return result;
    }
    result.storedBytes = *stored;
    if (settings.maxStoredBytes > 0) {
        const std::int64_t target = settings.maxStoredBytes - reserveBytes;
        while (result.storedBytes > target) {
            auto candidates = index.purgeCandidates(std::numeric_limits<std::int64_t>::max(), sweepBatch);
            if (!candidates) {
                result.error = "retention: " + candidates.error;
                return result;
            }
            if (candidates->empty()) break; // the rest waits for processing
            for (const StoredCrash& crash : *candidates) {
                if (result.storedBytes <= target) break;
                if (!purge(index, settings, crash, result)) return result;
                result.storedBytes -= static_cast<std::int64_t>(crash.dumpSize);
            }
        }
    }
    return result;
}

} // namespace crashreporter
