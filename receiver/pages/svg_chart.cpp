/*
 * Turns series of integers into inline SVG text. dailyCrashes lays a list of day counts onto a
 * fixed run of days, dailyBars labels those days with dayText, and svgSparkline or svgBarChart
 * draw them, each scaling bars against the largest shown value through barHeight. dailySummary
 * gives a sentence for such a series, fit to serve as a chart's description. Every chart starts
 * with openChart, and bar counts are capped at maxChartBars in both drawing functions and in
 * dailyCrashes.
 */
#include "receiver/pages/svg_chart.h"

#include <algorithm>
#include <ctime>

#include "receiver/pages/html_text.h"

namespace crashreporter {

namespace {

// The opening tag and the text alternative every chart shares.
std::string openChart(int width, int height, std::string_view description, std::string_view cssClass) {
    // The same escaped text, cut to 400 bytes, serves as both aria-label and title.
    std::string text = escapeHtmlCut(description, 400);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"" + std::string(cssClass) + "\" role=\"img\" width=\"" +
           std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
           std::to_string(width) + " " + std::to_string(height) + "\" aria-label=\"" + text + "\"><title>" + text +
           "</title>";
}

// A bar's height in whole pixels: 0 for 0, at least 1 for any other value.
int barHeight(std::int64_t value, std::int64_t largest, int height) {
    // Non-positive values, or a series whose largest is 0, draw nothing.
    if (value <= 0 || largest <= 0) return 0;
    long double share = static_cast<long double>(value) / static_cast<long double>(largest);
    // Rounds to the nearest pixel but never below 1, so a small nonzero value stays visible: 1
    // against 1000 at height 20 is 0.02 pixels, drawn as 1.
    return std::max(1, static_cast<int>(share * height + 0.5L));
}

std::int64_t largestOf(std::span<const std::int64_t> values) {
    // Starting at 0 means negative values never set the scale.
    std::int64_t largest = 0;
    for (std::int64_t value : values) largest = std::max(largest, value);
    return largest;
}

} // namespace

std::string dayText(std::int64_t day) {
    // Day 0 is 1970-01-01 UTC; gmtime_r fills the local parts rather than a shared buffer.
    std::time_t seconds = static_cast<std::time_t>(day) * 86400;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string svgSparkline(std::span<const std::int64_t> values, std::string_view description) {
    // Keeps the first 120 values, the oldest, and drops later ones.
    values = values.first(std::min(values.size(), maxChartBars));
    constexpr int barWidth = 4, height = 20;
    // Each bar takes 4 pixels, 3 drawn and 1 gap: 30 days give width 120, and an empty series
    // still gets width 1.
    const int width = std::max<int>(1, static_cast<int>(values.size()) * barWidth);
    std::int64_t largest = largestOf(values);
    std::string svg = openChart(width, height, description, "sparkline");
    // A baseline, so that an empty month still shows as a chart.
    svg += "<line x1=\"0\" y1=\"" + std::to_string(height - 1) + ".5\" x2=\"" + std::to_string(width) + "\" y2=\"" +
           std::to_string(height - 1) + ".5\" stroke=\"#bbb\" stroke-width=\"1\"/>";
    for (std::size_t i = 0; i < values.size(); ++i) {
        int bar = barHeight(values[i], largest, height);
        if (bar == 0) continue;
        // SVG's y grows downward, so a bar starts at height - bar and rests on the bottom edge.
        svg += "<rect x=\"" + std::to_string(i * barWidth) + "\" y=\"" + std::to_string(height - bar) +
               "\" width=\"" + std::to_string(barWidth - 1) + "\" height=\"" + std::to_string(bar) +
               "\" fill=\"#3b6db3\"/>";
    }
    return svg + "</svg>";
}

std::string svgBarChart(const std::vector<ChartBar>& bars, std::string_view description) {
    const std::size_t shown = std::min(bars.size(), maxChartBars);
    constexpr int plotHeight = 120, axisWidth = 48, labelHeight = 18;
    // Bars narrow from 16 to 6 pixels past 40 of them: 90 days give 48 + 540 + 8 = 596 pixels
    // wide, and the height is 120 + 18 + 4 = 142.
    const int barWidth = shown > 40 ? 6 : 16;
    const int width = axisWidth + std::max<int>(1, static_cast<int>(shown) * barWidth) + 8;
    const int height = plotHeight + labelHeight + 4;
    std::int64_t largest = 0;
    // The scale comes only from bars that are shown, not from any cut off past maxChartBars.
    for (std::size_t i = 0; i < shown; ++i) largest = std::max(largest, bars[i].value);
    std::string svg = openChart(width, height, description, "chart");
    // The axis: the largest value at its top, 0 at its foot.
    svg += "<text x=\"" + std::to_string(axisWidth - 4) + "\" y=\"10\" text-anchor=\"end\" font-size=\"10\">" +
           std::to_string(largest) + "</text>";
    svg += "<text x=\"" + std::to_string(axisWidth - 4) + "\" y=\"" + std::to_string(plotHeight) +
           "\" text-anchor=\"end\" font-size=\"10\">0</text>";
    // The .5 offset centres the 1-pixel axis line on a pixel row.
    svg += "<line x1=\"" + std::to_string(axisWidth) + "\" y1=\"" + std::to_string(plotHeight) + ".5\" x2=\"" +
           std::to_string(width) + "\" y2=\"" + std::to_string(plotHeight) + ".5\" stroke=\"#888\"/>";
    for (std::size_t i = 0; i < shown; ++i) {
        const ChartBar& bar = bars[i];
        int barPixels = barHeight(bar.value, largest, plotHeight);
        // The label is escaped and cut to chartLabelBytes before going into the tooltip.
        std::string tip = escapeHtmlCut(bar.label, chartLabelBytes) + ": " + std::to_string(bar.value);
        // A transparent full-height rectangle carries each bar's <title>, so
        // that pointing at an empty day still names it.
        svg += "<g><title>" + tip + "</title><rect x=\"" + std::to_string(axisWidth + i * barWidth) +
               "\" y=\"0\" width=\"" + std::to_string(barWidth) + "\" height=\"" + std::to_string(plotHeight) +
               "\" fill=\"transparent\"/>";
        if (barPixels > 0)
            svg += "<rect x=\"" + std::to_string(axisWidth + i * barWidth) + "\" y=\"" +
                   std::to_string(plotHeight - barPixels) + "\" width=\"" + std::to_string(barWidth - 1) +
                   "\" height=\"" + std::to_string(barPixels) + "\" fill=\"#3b6db3\"/>";
        svg += "</g>";
    }
    // Only the first and last shown labels are printed, the last right-aligned at the right edge;
    // a single bar gets just the first.
    if (shown > 0) {
        svg += "<text x=\"" + std::to_string(axisWidth) + "\" y=\"" + std::to_string(height - 4) +
               "\" font-size=\"10\">" + escapeHtmlCut(bars.front().label, chartLabelBytes) + "</text>";
        if (shown > 1)
            svg += "<text x=\"" + std::to_string(width - 4) + "\" y=\"" + std::to_string(height - 4) +
                   "\" text-anchor=\"end\" font-size=\"10\">" + escapeHtmlCut(bars[shown - 1].label, chartLabelBytes) +
                   "</text>";
    }
    return svg + "</svg>";
}

std::vector<std::int64_t> dailyCrashes(const std::vector<DayCount>& days, std::int64_t lastDay, int count) {
    // Clamping keeps the vector within maxChartBars, and a negative count gives an empty series.
    count = std::clamp(count, 0, static_cast<int>(maxChartBars));
    std::vector<std::int64_t> values(static_cast<std::size_t>(count), 0);
    const std::int64_t firstDay = lastDay - count + 1;
    for (const DayCount& day : days) {
        if (day.day < firstDay || day.day > lastDay) continue;
        // Days outside the window are skipped and repeated entries for one day add up: with
        // lastDay 100 and count 3 the window is 98..100, and an entry for day 99 lands in
        // values[1].
        values[static_cast<std::size_t>(day.day - firstDay)] += day.crashes;
    }
    return values;
}

std::vector<ChartBar> dailyBars(const std::vector<DayCount>& days, std::int64_t lastDay, int count) {
    std::vector<std::int64_t> values = dailyCrashes(days, lastDay, count);
    std::vector<ChartBar> bars;
    // firstDay uses the clamped size, so labels stay aligned with values even when count was out
    // of range.
    const std::int64_t firstDay = lastDay - static_cast<std::int64_t>(values.size()) + 1;
    for (std::size_t i = 0; i < values.size(); ++i)
        bars.push_back({dayText(firstDay + static_cast<std::int64_t>(i)), values[i]});
    return bars;
}

std::string dailySummary(std::span<const std::int64_t> values, std::int64_t lastDay) {
    std::int64_t total = 0, most = 0;
    std::size_t mostAt = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        total += values[i];
        // Strictly greater keeps the earliest of tied days as the peak.
        if (values[i] > most) {
            most = values[i];
            mostAt = i;
        }
    }
    // An empty series reads "0 crashes in the last 0 days."
    std::string sentence = std::to_string(total) + (total == 1 ? " crash" : " crashes") + " in the last " +
                           std::to_string(values.size()) + " days";
    if (most > 0) {
        // Index 0 is lastDay - size + 1: with lastDay 100, three values and the peak at index 2,
        // the day named is 100.
        std::int64_t day = lastDay - static_cast<std::int64_t>(values.size()) + 1 + static_cast<std::int64_t>(mostAt);
        sentence += ", most on " + dayText(day) + " (" + std::to_string(most) + ")";
    }
    return sentence + ".";
}

} // namespace crashreporter
