// A group page's triage: the forms (POST /group/<id>/<action>: "fixed",
// "merge", "unmerge", "ignore", "unignore") and the history of what was done,
// by whom and when. The server checks where a post came from and its
// anti-forgery value (fixed_form.h) before any of this runs. Pure but for the
// index call: texts in, the answer out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/index/crash_index.h"

namespace crashreporter {

// The merge form's field: the id of the group to merge into.
inline constexpr std::string_view mergeIntoField = "into";

struct TriagePath {
    std::int64_t groupId = 0;
    std::string action;
};

// "/group/<id>/<action>" for one of the triage actions; nothing otherwise.
std::optional<TriagePath> triageFormPath(std::string_view path);

// The answer to a checked triage post.
struct TriageFormAnswer {
    int status = 303;       // 303 done; 400 refused (notice); 404 no such group; 500 or 503 the index failed
    std::string notice;     // 400: the line shown above the forms, and 404's message
    std::string failure;    // 500/503: why, for the log
    std::string logged;     // what was done, for the log
};

// Reads the form's fields (`body`: application/x-www-form-urlencoded), checks
// them ("fixed": parseFixedInVersion; "merge": a group id), and asks the index
// (triageGroup) on behalf of `user`.
TriageFormAnswer applyTriageForm(CrashIndex& index, const TriagePath& path, std::string_view body,
                                 const std::string& user, std::int64_t nowMs);

// The group page's triage section: a line when the group is merged or was
// emptied, the forms (the "fixed" one offers the versions seen, in a
// datalist), and the history. `actionQuery` is appended to each form's action
// ("" or "?token=..."); `antiForgery` rides in each form's body.
std::string triageSectionHtml(const CrashGroup& group, const std::vector<GroupHistoryEntry>& history,
                              const std::string& actionQuery, const std::string& antiForgery);

// [{"user", "action", "version" | "into", "time"}], oldest first; "time" in Unix milliseconds.
std::string groupHistoryJson(const std::vector<GroupHistoryEntry>& history);

} // namespace crashreporter
