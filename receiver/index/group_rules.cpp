/*
 * Implements the crash-group rules shared by both indexes: the signature a crash or an older
 * stored row is grouped by, when a new crash regresses a fixed group, the state a group shows, the
 * order its versions are listed in, and whether a merge is allowed. Versions are compared through
 * compareDottedVersions throughout, so "1.2" and "1.2.0" count as one version. The functions keep
 * no state of their own; callers pass in the counts, the current time and, for merges, a reader of
 * the index.
 */
#include "receiver/index/group_rules.h"

#include <algorithm>
#include <chrono>

#include "receiver/index/dotted_version.h"
#include "receiver/processing/crash_report.h"
#include "receiver/processing/crash_signature.h"

namespace crashreporter {

std::string fallbackSignature(std::string_view moduleName, std::uint64_t exceptionAddress) {
    // A module name is used whenever there is one, even if the address is also known.
    if (!moduleName.empty()) return std::string(moduleName);
    return hexAddress(exceptionAddress);
}

std::string groupSignature(const StoredCrash& crash) {
    if (!crash.signature.empty()) return crash.signature;
    return fallbackSignature(crash.moduleName, crash.exceptionAddress);
}

std::string signatureOfStoredRow(std::string_view processed, std::string_view moduleName,
                                 std::uint64_t exceptionAddress) {
    if (!processed.empty()) {
        // A report that does not parse, has no frames, or whose one-frame signature comes out
        // empty falls back to the module name or address.
        if (auto report = parseCrashReportJson(processed); report && !report->frames.empty()) {
            std::string signature = crashSignature(report->frames, 1);
            if (!signature.empty()) return signature;
        }
    }
    return fallbackSignature(moduleName, exceptionAddress);
}

std::string resignedSignature(std::string_view processed, std::string_view currentSignature) {
    auto report = parseCrashReportJson(processed);
    if (!report || report->frames.empty()) return {};
    // Frames are counted as separators plus one, up to 10: "a | b | c" has two " | " and gives 3
    // frames; the search continues 3 bytes past each match, just after the separator.
    std::size_t frames = 1;
    for (std::size_t at = currentSignature.find(" | "); at != std::string_view::npos && frames < 10;
         at = currentSignature.find(" | ", at + 3))
        ++frames;
    std::string signature = crashSignature(report->frames, frames);
    // Empty means nothing changes, so the caller can skip the row.
    return signature == currentSignature ? std::string() : signature;
}

bool regresses(std::string_view version, std::string_view fixedIn, std::string_view regressedIn) {
    // With fixedIn "1.2", a crash of "1.2.0" compares equal and regresses, while "1.1.9" does not;
    // a non-empty regressedIn stops a second regression.
    return !fixedIn.empty() && regressedIn.empty() && compareDottedVersions(version, fixedIn) >= 0;
}

std::set<std::string> newestVersions(const std::vector<std::string>& versions) {
    std::set<std::string> newest;
    // The first pass finds one newest version and the second collects every spelling equal to it:
    // {"1.2", "1.10", "1.10.0"} gives {"1.10", "1.10.0"}. Empty input gives an empty set.
    const std::string* best = nullptr;
    for (const std::string& version : versions) {
        if (!best || compareDottedVersions(version, *best) > 0) best = &version;
    }
    if (!best) return newest;
    for (const std::string& version : versions) {
        if (compareDottedVersions(version, *best) == 0) newest.insert(version);
    }
    return newest;
}

std::string groupState(const CrashGroup& group, std::int64_t versionCount,
                       const std::set<std::string>& newestOfProduct, std::int64_t nowMs) {
    // The order of the checks is the precedence: ignored, then regressed, fixed, new by age, and
    // finally new or open by versions.
    if (group.ignored) return "ignored";
    if (!group.regressedIn.empty()) return "regressed";
    if (!group.fixedIn.empty()) return "fixed";
    if (group.firstSeenMs >= nowMs - newGroupMs) return "new";
    // versionCount must be at least 1 and no more than the versions listed, so a list cut to
    // maxGroupVersions is not treated as all the group's versions.
    bool onlyNewest = versionCount >= 1 && static_cast<std::size_t>(versionCount) <= group.versions.size() &&
                      std::all_of(group.versions.begin(), group.versions.end(), [&](const VersionCount& version) {
                          return newestOfProduct.count(version.version) > 0;
                      });
    return onlyNewest ? "new" : "open";
}

void orderGroupVersions(std::vector<VersionCount>& versions) {
    std::sort(versions.begin(), versions.end(), [](const VersionCount& a, const VersionCount& b) {
        int order = compareDottedVersions(a.version, b.version);
        // Equal dotted versions ("1.2" and "1.2.0") are ordered by text, descending, so the sort
        // always gives the same order.
        return order != 0 ? order > 0 : a.version > b.version;
    });
    if (versions.size() > maxGroupVersions) versions.resize(maxGroupVersions);
}

bool isGroupStateFilter(std::string_view state) {
    return state.empty() || state == "all" || state == "new" || state == "regressed" || state == "fixed" ||
           state == "open" || state == "ignored";
}

bool isOffsetSignature(std::string_view signature) {
    // rfind takes the last "+0x", so in "a+0xb+0x1428" only "1428" is checked; a match at position
    // 0 has no module name and is refused.
    std::size_t plus = signature.rfind("+0x");
    if (plus == std::string_view::npos || plus == 0) return false;
    std::string_view digits = signature.substr(plus + 3);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::int64_t firstEventAttemptMs(std::string_view kind, std::string_view signature, std::int64_t nowMs) {
    // Zero means due at once; only a "new" event for an offset signature is delayed.
    return kind == "new" && isOffsetSignature(signature) ? nowMs + groupEventWaitMs : 0;
}

std::optional<MergeDecision> mergeRefusal(std::int64_t id, const std::string& product, std::int64_t mergedInto,
                                          std::int64_t into,
                                          const std::function<std::optional<MergeCandidate>(std::int64_t)>& read) {
    const std::string self = "group " + std::to_string(id);
    // The checks run in a fixed order: already merged, self, then the index read, where a failed
    // read returns nothing instead of a decision.
    if (mergedInto != 0)
        return MergeDecision{0, self + " is already merged into group " + std::to_string(mergedInto) + "; unmerge it first"};
    if (into == id) return MergeDecision{0, "a group cannot be merged into itself"};
    auto target = read(into);
    if (!target) return std::nullopt;
    if (!target->exists) return MergeDecision{0, "there is no group " + std::to_string(into)};
    if (target->product != product)
        return MergeDecision{0, "group " + std::to_string(into) + " is of another product (" + target->product + ")"};
    std::int64_t final = into;
    // The target is followed one step only: merging 5 into 7 when 7 is merged into 3 gives target
    // 3, but when 7 is merged into 5 the merge is refused.
    if (target->mergedInto != 0) {
        final = target->mergedInto;
        if (final == id)
            return MergeDecision{0, "group " + std::to_string(into) + " is merged into " + self +
                                        ": merging would make a cycle"};
    }
    return MergeDecision{final, {}};
}

std::int64_t unixNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace crashreporter
