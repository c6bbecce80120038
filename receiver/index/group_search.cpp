/*
 * Turns a group search into folded words and into the patterns each database matches them with,
 * and maps the "top" orders to the first UTC day they count. searchWords splits and caps the text
 * and marks the words that can be SHA-256 prefixes; globContaining and likeContaining escape a
 * word for SQLite GLOB and PostgreSQL LIKE; sha256PrefixEnd closes a prefix range. The day
 * arithmetic and the conversions between order names and values keep no state.
 */
#include "receiver/index/group_search.h"

#include "receiver/processing/search_terms.h"

namespace crashreporter {

namespace {

bool isHexDigit(char c) {
    // Only lower-case digits are accepted, because the words are tested after folding.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

} // namespace

std::vector<SearchWord> searchWords(std::string_view search) {
    std::vector<SearchWord> words;
    std::size_t at = 0;
    // Words after the first maxSearchWords are ignored.
    while (at < search.size() && words.size() < maxSearchWords) {
        while (at < search.size() && (search[at] == ' ' || search[at] == '\t')) ++at;
        std::size_t end = at;
        while (end < search.size() && search[end] != ' ' && search[end] != '\t') ++end;
        // Only trailing spaces or tabs were left, so there are no more words.
        if (end == at) break;
        std::string_view word = search.substr(at, end - at);
        at = end;
        if (word.size() > maxSearchWordBytes) word = word.substr(0, maxSearchWordBytes);
        SearchWord found{foldSearchCase(word), std::nullopt};
        // "DEADBEEF" folds to "deadbeef", 8 hex digits, and becomes a prefix too; a 7-digit word
        // stays a plain word.
        bool hex = found.text.size() >= minSha256PrefixDigits && found.text.size() <= 64;
        for (char c : found.text) hex = hex && isHexDigit(c);
        if (hex) found.sha256Prefix = found.text;
        words.push_back(std::move(found));
    }
    return words;
}

bool acceptableSearch(std::string_view search) {
    return search.find('\0') == std::string_view::npos;
}

std::string globContaining(std::string_view word) {
    std::string pattern = "*";
    for (char c : word) {
        // Inside brackets GLOB reads the character literally: "a*b" becomes "*a[*]b*".
        if (c == '*' || c == '?' || c == '[') {
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern + "*";
}

std::string likeContaining(std::string_view word) {
    std::string pattern = "%";
    for (char c : word) {
        // Backslash is LIKE's default escape character: "50%" becomes "%50\%%".
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

std::string sha256PrefixEnd(std::string_view prefix) {
    // 'g' sorts after every hex digit, in byte order and in the usual collations.
    return std::string(prefix) + "g";
}

std::int64_t utcDayNumber(std::int64_t unixMs) {
    constexpr std::int64_t dayMs = 86'400'000;
    // Negative times round down rather than toward zero: -1 ms gives day -1, -86400000 gives -1,
    // -86400001 gives -2.
    return unixMs >= 0 ? unixMs / dayMs : -((-unixMs + dayMs - 1) / dayMs);
}

std::int64_t orderWindowFirstDay(GroupOrder order, std::int64_t nowMs) {
    std::int64_t today = utcDayNumber(nowMs);
    switch (order) {
    // When now is noon of day 100, Top24h starts at day 99, which covers the last 24 hours and the
    // rest of day 99.
    case GroupOrder::Top24h: return today - 1;
    case GroupOrder::Top7d: return today - 7;
    case GroupOrder::Top30d: return today - 30;
    case GroupOrder::LastSeen: break;
    }
    return today;
}

std::optional<GroupOrder> groupOrderNamed(std::string_view name) {
    if (name == "last") return GroupOrder::LastSeen;
    if (name == "top24h") return GroupOrder::Top24h;
    if (name == "top7d") return GroupOrder::Top7d;
    if (name == "top30d") return GroupOrder::Top30d;
    return std::nullopt;
}

// The inverse of groupOrderNamed.
const char* groupOrderName(GroupOrder order) {
    switch (order) {
    case GroupOrder::Top24h: return "top24h";
    case GroupOrder::Top7d: return "top7d";
    case GroupOrder::Top30d: return "top30d";
    case GroupOrder::LastSeen: break;
    }
    return "last";
}

} // namespace crashreporter
