// The inbox (one line per crash group, paged and filtered, and the refused
// uploads of the last days) and a group's page (its frames, counts per version
// and OS version, its crashes paged, the "fixed in version" form). Pure:
// records in, HTML text out, every recorded text escaped and cut, so that a
// page stays under maxGroupPageBytes whatever the index holds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "receiver/index/crash_index.h"
#include "receiver/processing/crash_report.h"

namespace crashreporter {

// The inbox and a group page stay under this size.
inline constexpr std::size_t maxGroupPageBytes = 1'000'000;
// Signatures are shown up to this many bytes on the inbox (whole on a group page, up to maxTextBytesShown).
inline constexpr std::size_t signatureBytesShown = 300;
// Products, versions and OS versions in lists and tables.
inline constexpr std::size_t nameBytesShown = 64;
// Versions listed on an inbox line; the group page lists all the index gives.
inline constexpr std::size_t inboxVersionsShown = 6;
// The server reads a filter's value (product, version, OS version) up to this
// many bytes; longer names get no filter link.
inline constexpr std::size_t filterValueBytes = 256;
// Refusal lines shown on the inbox.
inline constexpr std::size_t refusalLinesShown = 100;
// Days of refusals on the inbox, today included.
inline constexpr int refusalDaysShown = 7;

// Days in an inbox line's chart and in a group page's chart.
inline constexpr int inboxChartDays = 30;
inline constexpr int groupChartDays = 90;

struct InboxView {
    GroupQuery query;
    GroupPage page;
    std::vector<GroupDays> days; // the page's groups' last inboxChartDays days
    std::int64_t today = 0;      // the UTC day the charts end with
    std::vector<RefusalCount> refusals; // newest day first
    std::string token; // carried into links and forms; empty when opened with a header
};

std::string renderInboxPage(const InboxView& view);

struct GroupView {
    CrashGroup group;
    std::vector<NamedCount> osVersions;
    std::vector<DayCount> days; // the last groupChartDays days, oldest first
    std::int64_t today = 0;
    GroupCrashQuery query;
    CrashPage crashes;
    // The newest crash's processing, for its frames; null when not known.
    const ProcessingStatus* newestStatus = nullptr;
    const CrashReport* newestReport = nullptr;
    std::string token;
    std::string antiForgery; // the value the "fixed" form sends
    std::string notice;      // a line above the form, e.g. why a post was refused
    std::vector<GroupHistoryEntry> history; // its triage, oldest first
};

std::string renderGroupPage(const GroupView& view);

// A link to `path` with the non-empty parameters in order (and the page token when one is carried).
std::string pageLink(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parameters,
                     const std::string& token);

// "YYYY-MM-DD" (UTC) of the day `daysBack` days before the one holding `nowMs`.
std::string utcDayText(std::int64_t nowMs, int daysBack = 0);

} // namespace crashreporter
