// Refused uploads, counted in memory per (UTC day, product, reason) and handed
// to the index in batches (CrashIndex::addRefusals): a flood of refusals costs
// a map entry each, not a write each, and no body is ever kept.
//
// The product is the text the form sent, so an outsider chooses it: names
// beyond `maxOtherProductsPerDay` distinct unknown ones in a day are counted
// under "(other)". The configured products are always counted by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "receiver/index/crash_index.h"

namespace crashreporter {

// The reasons, exactly as the index and the pages show them.
namespace refusal {
inline constexpr std::string_view wrongKey = "wrong key";
inline constexpr std::string_view unknownProduct = "unknown product";
inline constexpr std::string_view tooLarge = "too large";
inline constexpr std::string_view badForm = "bad form";
inline constexpr std::string_view badZip = "bad ZIP";
inline constexpr std::string_view notAMinidump = "not a minidump";
inline constexpr std::string_view couldNotStore = "could not store";
} // namespace refusal

inline constexpr std::size_t maxRefusalProductBytes = 64;
inline constexpr std::size_t maxOtherProductsPerDay = 100;
inline constexpr std::string_view otherProducts = "(other)";

// "YYYY-MM-DD" of a Unix time in milliseconds, UTC.
std::string utcDay(std::int64_t unixMs);

// The product text as counted: cut at 64 bytes, never inside a UTF-8 sequence.
std::string refusalProduct(std::string_view product);

class RefusalTally {
public:
    // `knownProducts`: the configured ones, never folded into "(other)".
    explicit RefusalTally(std::set<std::string, std::less<>> knownProducts = {});

    void add(std::string_view product, std::string_view reason, std::int64_t nowMs);
    // Everything counted since the last take, and an empty tally.
    std::vector<RefusalCount> take();
    // Counts that could not be written go back, to be tried with the next batch.
    void putBack(const std::vector<RefusalCount>& counts);
    // take() then addRefusals; on failure the counts are put back. False then.
    bool flushTo(CrashIndex& index);

private:
    void addLocked(const std::string& day, const std::string& product, std::string_view reason, std::int64_t count);

    std::mutex mutex_;
    std::set<std::string, std::less<>> knownProducts_;
    std::map<std::tuple<std::string, std::string, std::string>, std::int64_t> counts_;
    // Unknown product names counted by name today; the cap applies to them.
    std::string namedDay_;
    std::set<std::string, std::less<>> namedToday_;
};

} // namespace crashreporter
