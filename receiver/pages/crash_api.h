// The JSON API's answer for one crash (GET /api/crash/<sha256>): the stored
// facts, the processing state and, once processed, the crashing thread's frames
// and the missing symbol files. Field names are stable; receiver/README.md
// documents them.
#pragma once

#include <optional>
#include <string>

#include "receiver/index/crash_index.h"
#include "receiver/processing/crash_report.h"

namespace crashreporter {

// `report` is the processed report when the state is "done".
std::string crashApiJson(const StoredCrash& crash, const ProcessingStatus& status,
                         const std::optional<CrashReport>& report);

} // namespace crashreporter
