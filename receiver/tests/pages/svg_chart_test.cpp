/*
 * Checks the SVG chart helpers: sparklines and bar charts escape their texts, scale their bars,
 * and stay bounded whatever their input; day counts become dense daily series with a summary
 * sentence. The barHeights helper finds the filled bars by their exact rect markup and fill
 * colour, so a change to how bars are drawn must be made here too.
 */
#include "receiver/pages/svg_chart.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace crashreporter {
namespace {

// Counts non-overlapping occurrences, since each search restarts after the end of the last match.
std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

// The heights of the filled bars, in order.
std::vector<int> barHeights(const std::string& svg) {
    std::vector<int> heights;
    // Only rects with the filled-bar colour match, so a value drawn with no bar does not appear in
    // the list.
    std::regex bar(R"re(<rect x="\d+" y="\d+" width="\d+" height="(\d+)" fill="#3b6db3"/>)re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it)
        heights.push_back(std::stoi((*it)[1]));
    return heights;
}

TEST(SvgChart, ASparklineIsAnImageNamedByItsSentenceWithBarsToScale) {
    const std::vector<std::int64_t> values = {0, 1, 10, 5, 0};
    std::string svg = svgSparkline(values, "3 crashes & more <b>");
    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_NE(svg.find("role=\"img\""), std::string::npos);
    EXPECT_NE(svg.find("aria-label=\"3 crashes &amp; more &lt;b&gt;\""), std::string::npos);
    EXPECT_NE(svg.find("<title>3 crashes &amp; more &lt;b&gt;</title>"), std::string::npos);
    EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
    // 0 draws nothing, any other value at least a pixel, the largest the full height.
    EXPECT_EQ(barHeights(svg), (std::vector<int>{2, 20, 10}));
    EXPECT_EQ(countOf(svg, "<script"), 0u);
}

TEST(SvgChart, ABarChartEscapesItsLabelsAndNamesEachBar) {
    std::vector<ChartBar> bars = {{"1.0", 3}, {"<script>alert(1)</script>", 6}, {"\"quoted\" & 'single'", 0}};
    std::string svg = svgBarChart(bars, "Crashes per version");
    EXPECT_EQ(countOf(svg, "<script"), 0u);
    EXPECT_NE(svg.find("<title>&lt;script&gt;alert(1)&lt;/script&gt;: 6</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>&quot;quoted&quot; &amp; &#39;single&#39;: 0</title>"), std::string::npos);
    // The bar with value 0 draws no rect but still has its own titled group, so there are 3 groups
    // and only 2 heights.
    EXPECT_EQ(countOf(svg, "<g><title>"), 3u);
    // The largest value, 6, gets 120 pixels, and 3 gets half of that, 60.
    EXPECT_EQ(barHeights(svg), (std::vector<int>{60, 120}));
    // The axis shows the largest value.
    EXPECT_NE(svg.find(">6</text>"), std::string::npos);
    EXPECT_NE(svg.find("aria-label=\"Crashes per version\""), std::string::npos);
}

TEST(SvgChart, SizeIsBoundedWhateverItIsGiven) {
    std::vector<ChartBar> bars;
    for (int i = 0; i < 10'000; ++i) bars.push_back({std::string(5'000, 'v'), i});
    std::string svg = svgBarChart(bars, std::string(100'000, 'd'));
    // Only maxChartBars of the 10,000 bars are drawn, and labels are cut, so the size stays under
    // the bound.
    EXPECT_EQ(countOf(svg, "<g><title>"), maxChartBars);
    EXPECT_LT(svg.size(), maxChartBars * (chartLabelBytes + 400) + 4'000);
    std::vector<std::int64_t> values(10'000, 7);
    std::string line = svgSparkline(values, "many");
    EXPECT_EQ(barHeights(line).size(), maxChartBars);
    // Values up to the largest 64-bit number keep their proportions.
    std::vector<std::int64_t> huge = {INT64_MAX, INT64_MAX / 2, 1};
    // Scaling INT64_MAX must not overflow. Half of it gives half the height, and 1 still gets at
    // least one pixel.
    EXPECT_EQ(barHeights(svgSparkline(huge, "huge")), (std::vector<int>{20, 10, 1}));
    EXPECT_EQ(barHeights(svgBarChart({}, "empty")).size(), 0u);
}

TEST(SvgChart, DaysBecomeADenseSeriesWithASummary) {
    const std::int64_t today = 20'000; // 2024-10-04
    std::vector<DayCount> days = {{today - 40, 9}, {today - 2, 4}, {today, 1}, {today + 3, 8}};
    // The 5-day window runs from today − 4 to today. today − 2 lands at index 2 and today at index
    // 4. The days 40 back and 3 ahead fall outside.
    EXPECT_EQ(dailyCrashes(days, today, 5), (std::vector<std::int64_t>{0, 0, 4, 0, 1}));
    std::vector<ChartBar> bars = dailyBars(days, today, 3);
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0].label, "2024-10-02");
    EXPECT_EQ(bars[0].value, 4);
    EXPECT_EQ(bars[2].label, "2024-10-04");
    EXPECT_EQ(dayText(0), "1970-01-01");
    std::vector<std::int64_t> values = dailyCrashes(days, today, 30);
    // Only 4 + 1 = 5 crashes fall inside the 30 days, and the busiest day is named with its count.
    EXPECT_EQ(dailySummary(values, today), "5 crashes in the last 30 days, most on 2024-10-02 (4).");
    std::vector<std::int64_t> none(30, 0);
    EXPECT_EQ(dailySummary(none, today), "0 crashes in the last 30 days.");
    // The series is capped at maxChartBars however many days are asked for.
    EXPECT_EQ(dailyCrashes(days, today, 100'000).size(), maxChartBars);
}

} // namespace
} // namespace crashreporter
