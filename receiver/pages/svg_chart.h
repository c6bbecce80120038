// Charts drawn on the server as inline SVG, so pages need no script and the
// content security policy stays strict. Pure: values in, SVG text out. Every
// chart is an image to assistive technology (role="img") named by a sentence
// that says what it shows (aria-label and <title>); each bar carries its own
// <title> (label and value). Labels are escaped and cut; the bar count is
// capped, so a chart's size is bounded whatever the index holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/index/crash_index.h"

namespace crashreporter {

// Bars drawn at most; values past this are left out.
inline constexpr std::size_t maxChartBars = 120;
// A bar's label is shown up to this many bytes.
inline constexpr std::size_t chartLabelBytes = 64;

struct ChartBar {
    std::string label; // e.g. "2026-12-01" or a version
    std::int64_t value = 0;
};

// A small chart of values oldest first (an inbox line's 30 days): bars, no
// axes; `description` is its text alternative.
std::string svgSparkline(std::span<const std::int64_t> values, std::string_view description);

// A bar chart with the largest value on its axis and the first and last labels
// under it; `description` is its text alternative.
std::string svgBarChart(const std::vector<ChartBar>& bars, std::string_view description);

// The counts of `count` days ending with `lastDay`, oldest first; a day the
// list lacks counts 0. `days` is oldest first.
std::vector<std::int64_t> dailyCrashes(const std::vector<DayCount>& days, std::int64_t lastDay, int count);

// The same days as bars labelled "YYYY-MM-DD".
std::vector<ChartBar> dailyBars(const std::vector<DayCount>& days, std::int64_t lastDay, int count);

// "YYYY-MM-DD" of a day since 1970-01-01.
std::string dayText(std::int64_t day);

// A sentence for a series of days: "N crashes in the last D days, most on DAY (M)."
std::string dailySummary(std::span<const std::int64_t> values, std::int64_t lastDay);

} // namespace crashreporter
