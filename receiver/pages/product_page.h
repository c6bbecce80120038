// A product's page: its crashes per day (every group summed, the last
// productChartDays days) and its top groups by crashes in the last 30 days.
// Pure rendering plus the one call that reads the index for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/index/crash_index.h"
#include "receiver/pages/page_answers.h"

namespace crashreporter {

inline constexpr int productChartDays = 90;
inline constexpr std::size_t productTopGroups = 10;

struct ProductView {
    std::string product;
    std::vector<DayCount> days; // oldest first
    std::int64_t today = 0;     // the UTC day the chart ends with
    std::vector<CrashGroup> top; // most crashes in the last 30 days first, at most productTopGroups
    std::vector<GroupDays> topDays; // their last 30 days
    std::string token;
};

std::string renderProductPage(const ProductView& view);

// The page of `product` (a path segment, percent-decoded by the caller); a
// product without crashes answers 404.
PageAnswer answerProductPage(CrashIndex& index, const std::string& product, std::int64_t nowMs,
                             const std::string& linkToken);

} // namespace crashreporter
