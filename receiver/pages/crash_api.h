// The JSON API's answers: one crash (GET /api/crash/<sha256>: the stored facts,
// its group, the processing state and, once processed, the crashing thread's
// frames, the missing symbol files, the registers, the stack memory and the
// modules with their symbols), the groups (GET /api/groups) and one
// group with its crashes (GET /api/groups/<id>). Field names are stable;
// receiver/README.md documents them. Every text is made valid UTF-8.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "receiver/index/crash_index.h"
#include "receiver/processing/crash_report.h"

namespace crashreporter {

// `report` is the processed report when the state is "done".
// `fetchingSymbols`: the crash's files being fetched from the symbol servers now.
std::string crashApiJson(const StoredCrash& crash, const ProcessingStatus& status,
                         const std::optional<CrashReport>& report,
                         const std::vector<std::string>& fetchingSymbols = {});

// {"page", "pageSize", "total", "groups": [group...]}
std::string groupsApiJson(const GroupPage& page, std::int64_t pageNumber);

// {"group": {...}, "osVersions": [{"osVersion", "crashes"}], "page", "pageSize",
//  "total", "crashes": [{"sha256", "version", "osVersion", "firstReceivedMs",
//  "lastReceivedMs", "arrivals", "purged", "link"}], "history": historyJson}
// (historyJson from groupHistoryJson, triage_forms.h).
std::string groupApiJson(const CrashGroup& group, const std::vector<NamedCount>& osVersions, const CrashPage& crashes,
                         std::int64_t pageNumber, const std::string& historyJson = "[]");

} // namespace crashreporter
