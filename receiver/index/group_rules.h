// The rules both indexes follow for crash groups, kept in one place so that
// SQLite and PostgreSQL decide alike: which group a crash goes to when it has
// no signature of its own, what a group's state is, and the order of its
// versions. The databases keep the counts; these functions decide.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/index/crash_index.h"

namespace crashreporter {

// A crash without a signature (from a receiver that gave none): its module's
// name, else "0x" and the exception address.
std::string fallbackSignature(std::string_view moduleName, std::uint64_t exceptionAddress);

// The signature a crash is grouped by: its own, else fallbackSignature.
std::string groupSignature(const StoredCrash& crash);

// The signature of a row stored before crashes had one: from its processor's
// report (the first counted frame) when it has one with frames, else fallbackSignature.
std::string signatureOfStoredRow(std::string_view processed, std::string_view moduleName,
                                 std::uint64_t exceptionAddress);

// A processed crash's signature under the current rule (inlined calls count as
// frames), as many frames as `currentSignature` has; empty when its report
// has no frames or the signature does not change. For the migration that
// signs stored crashes again.
std::string resignedSignature(std::string_view processed, std::string_view currentSignature);

// True when a new crash of `version` marks a group fixed in `fixedIn`
// regressed: it is fixed, not already regressed, and the version is at or after the fix.
bool regresses(std::string_view version, std::string_view fixedIn, std::string_view regressedIn);

// Of a product's versions that have crashes, those equal (as dotted numbers)
// to the newest: usually one, but "1.2" and "1.2.0" are the same version.
std::set<std::string> newestVersions(const std::vector<std::string>& versions);

// The state a group shows (see CrashGroup::state), its versions filled in;
// `newestOfProduct` from newestVersions. "Seen only in the newest version":
// every version it has is one of those (usually one version, its first).
std::string groupState(const CrashGroup& group, std::int64_t versionCount,
                       const std::set<std::string>& newestOfProduct, std::int64_t nowMs);

// Newest version first (dotted order, then text), cut to maxGroupVersions.
void orderGroupVersions(std::vector<VersionCount>& versions);

// The states a group list can be filtered by; false for any other text.
bool isGroupStateFilter(std::string_view state);

// True for a signature that names a module and an offset ("Plugin.dll+0x1428"):
// its module's symbols were missing, so its crashes may soon move to a named
// group once they come. Its "new" notice waits groupEventWaitMs.
bool isOffsetSignature(std::string_view signature);

// How long an event waits for its group's pending crashes before it is sent anyway.
inline constexpr std::int64_t groupEventWaitMs = 10LL * 60 * 1000;

// When a new event is first due: a "new" group named by an offset waits
// groupEventWaitMs (and is dropped then if its crashes have all moved to
// named groups), any other at once.
std::int64_t firstEventAttemptMs(std::string_view kind, std::string_view signature, std::int64_t nowMs);

// A group a merge may target, as the index reads it.
struct MergeCandidate {
    bool exists = false;
    std::string product;
    std::int64_t mergedInto = 0;
};

// The merge's answer: the group the crashes go to, or why it is refused.
struct MergeDecision {
    std::int64_t target = 0;
    std::string reason; // empty when allowed
};

// Decides a merge of group `id` (of `product`, merged into `mergedInto` or 0)
// into `into`. A target that is itself merged is followed to the group it is
// merged into (merges are one step deep, see triageGroup); refused for the
// group itself, a group of another product, an unknown group, a group already
// merged (unmerge it first), or when following leads back to it. `read` gives
// a group by id; nothing when the index failed (then so does this).
std::optional<MergeDecision> mergeRefusal(std::int64_t id, const std::string& product, std::int64_t mergedInto,
                                          std::int64_t into,
                                          const std::function<std::optional<MergeCandidate>(std::int64_t)>& read);

// The system clock in Unix milliseconds, when a group event is queued.
std::int64_t unixNowMs();

} // namespace crashreporter
