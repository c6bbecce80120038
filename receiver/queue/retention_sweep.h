// Retention: removes stored dump files past the configured age, then the
// oldest ones while the store holds more than the configured bytes. A crash's
// row, counts and processed report stay; the index marks it purged. Only
// crashes whose processing has ended are offered (CrashIndex::purgeCandidates),
// so a dump waiting for its job is never removed.
//
// The file goes first, then the mark: a stop in between leaves a row not yet
// marked whose file is gone, which the next sweep marks (a missing file is no
// error). The other order could leave a file no sweep would ever remove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "receiver/index/crash_index.h"

namespace crashreporter {

struct RetentionSettings {
    std::filesystem::path dumpsFolder; // <sha256>.dmp
    std::int64_t maxDumpAgeMs = 0;     // 0: no age limit
    std::int64_t maxStoredBytes = 0;   // 0: no size limit
};

struct SweepResult {
    std::int64_t purged = 0;      // dump files removed (or found gone) and marked
    std::int64_t freedBytes = 0;  // their sizes as recorded
    std::int64_t storedBytes = 0; // the index's figure after the sweep
    std::string error;            // set when the index failed part way; what was done stays done
    bool ok() const { return error.empty(); }
};

// One sweep. `reserveBytes`: room to make beyond the limit, for an upload of
// that size waiting to be stored (purges while stored + reserve > max).
SweepResult sweepStoredDumps(CrashIndex& index, const RetentionSettings& settings, std::int64_t nowMs,
                             std::int64_t reserveBytes = 0);

} // namespace crashreporter
