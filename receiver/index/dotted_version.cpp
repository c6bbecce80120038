#include "receiver/index/dotted_version.h"

#include <algorithm>

namespace crashreporter {
namespace {

bool allDigits(std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length, without converting (a part may be longer than any integer).
int compareNumbers(std::string_view a, std::string_view b) {
    auto significant = [](std::string_view digits) {
        std::size_t first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    a = significant(a);
    b = significant(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The part before the next dot; `rest` moves past it. An empty part (a missing
// one, or "1..2") counts as the number 0.
std::string_view nextPart(std::string_view& rest) {
    std::size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return part;
}

} // namespace

int compareDottedVersions(std::string_view a, std::string_view b) {
    // A version ending in a dot has one more part, which is empty: "1." is "1.0".
    bool aLeft = true, bLeft = true;
    while (aLeft || bLeft) {
        bool aHasDot = a.find('.') != std::string_view::npos;
        bool bHasDot = b.find('.') != std::string_view::npos;
        std::string_view aPart = aLeft ? nextPart(a) : std::string_view();
        std::string_view bPart = bLeft ? nextPart(b) : std::string_view();
        aLeft = aLeft && aHasDot;
        bLeft = bLeft && bHasDot;
        bool aNumber = allDigits(aPart), bNumber = allDigits(bPart);
        int order;
        if (aNumber && bNumber) {
            order = compareNumbers(aPart, bPart);
        } else if (aNumber != bNumber) {
            order = aNumber ? -1 : 1; // text after every number
        } else {
            int text = aPart.compare(bPart);
            order = text < 0 ? -1 : text > 0 ? 1 : 0;
        }
        if (order != 0) return order;
    }
    return 0;
}

std::optional<std::string> parseFixedInVersion(std::string_view typed) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!typed.empty() && isSpace(typed.front())) typed.remove_prefix(1);
    while (!typed.empty() && isSpace(typed.back())) typed.remove_suffix(1);
    if (!typed.empty() && (typed.front() == 'v' || typed.front() == 'V')) typed.remove_prefix(1);
    if (typed.empty() || typed.size() > maxFixedInBytes) return std::nullopt;
    std::size_t parts = 0;
    std::string_view rest = typed;
    for (;;) {
        std::size_t dot = rest.find('.');
        std::string_view part = rest.substr(0, dot);
        if (part.empty() || !allDigits(part) || ++parts > maxDottedVersionParts) return std::nullopt;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return std::string(typed);
}

} // namespace crashreporter
