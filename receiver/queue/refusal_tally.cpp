#include "receiver/queue/refusal_tally.h"

#include <ctime>

namespace crashreporter {

std::string utcDay(std::int64_t unixMs) {
    std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

std::string refusalProduct(std::string_view product) {
    if (product.size() <= maxRefusalProductBytes) return std::string(product);
    std::size_t end = maxRefusalProductBytes;
    // Back off continuation bytes (10xxxxxx), then the lead byte they belonged to.
    while (end > 0 && (static_cast<unsigned char>(product[end]) & 0xC0) == 0x80) --end;
    return std::string(product.substr(0, end));
}

RefusalTally::RefusalTally(std::set<std::string, std::less<>> knownProducts)
    : knownProducts_(std::move(knownProducts)) {}

void RefusalTally::addLocked(const std::string& day, const std::string& product, std::string_view reason,
                             std::int64_t count) {
    if (day != namedDay_) {
        namedDay_ = day;
        namedToday_.clear();
    }
    std::string counted = product;
    if (!product.empty() && !knownProducts_.contains(product) && !namedToday_.contains(product)) {
        if (namedToday_.size() < maxOtherProductsPerDay)
            namedToday_.insert(product);
        else
            counted = otherProducts;
    }
    counts_[{day, counted, std::string(reason)}] += count;
}

void RefusalTally::add(std::string_view product, std::string_view reason, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    addLocked(utcDay(nowMs), refusalProduct(product), reason, 1);
}

std::vector<RefusalCount> RefusalTally::take() {
    std::lock_guard lock(mutex_);
    std::vector<RefusalCount> taken;
    taken.reserve(counts_.size());
    for (const auto& [key, count] : counts_) {
        const auto& [day, product, reason] = key;
        taken.push_back(RefusalCount{day, product, reason, count});
    }
    counts_.clear();
    return taken;
}

void RefusalTally::putBack(const std::vector<RefusalCount>& counts) {
    std::lock_guard lock(mutex_);
    // Their products were judged when first counted; only the sums are merged.
    for (const RefusalCount& count : counts) counts_[{count.day, count.product, count.reason}] += count.count;
}

bool RefusalTally::flushTo(CrashIndex& index) {
    std::vector<RefusalCount> counts = take();
    if (counts.empty()) return true;
    if (index.addRefusals(counts)) return true;
    putBack(counts);
    return false;
}

} // namespace crashreporter
