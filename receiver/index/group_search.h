// Finding and ordering groups, decided alike by both indexes: what a search
// text (`q=`) asks for, the patterns each database matches it with, and the
// windows of the "top crashers" orders.
//
// A group's search text is its signature and the function, module and source
// file names of its crashes' frames (frameSearchTerms), folded to lower case
// (foldSearchCase: A-Z and the Latin, Greek and Cyrillic letters). A search word
// matches a group whose text holds it anywhere, without regard to case; every word must match. A word of 8 to 64 hex digits also matches
// a group holding a crash whose SHA-256 starts with it. SQLite keeps the text in
// an FTS5 table with the trigram tokenizer, PostgreSQL in a table with a pg_trgm
// index: both find a word of three or more bytes from the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/index/crash_index.h"

namespace crashreporter {

// Words read from a search; the rest are ignored. Each is cut at maxSearchWordBytes.
inline constexpr std::size_t maxSearchWords = 8;
inline constexpr std::size_t maxSearchWordBytes = 256;
// The shortest SHA-256 prefix looked up as one (shorter hex reads as a name).
inline constexpr std::size_t minSha256PrefixDigits = 8;

struct SearchWord {
    std::string text; // folded (foldSearchCase)
    // The same word when it can be a SHA-256 prefix (8 to 64 hex digits), lower case.
    std::optional<std::string> sha256Prefix;
};

// The search's words, split at spaces, folded and capped; none for an empty search.
std::vector<SearchWord> searchWords(std::string_view search);
// False for a search no group's text can hold: one with a NUL character. The
// server refuses it (400) rather than ask either database.
bool acceptableSearch(std::string_view search);

// SQLite GLOB pattern holding the word anywhere: *, ? and [ taken literally.
std::string globContaining(std::string_view word);
// PostgreSQL LIKE pattern holding the word anywhere: %, _ and \ taken literally.
std::string likeContaining(std::string_view word);
// The first text after every SHA-256 that starts with `prefix` (lower-case hex):
// a prefix range [prefix, end) that an ordinary index on the column can scan.
std::string sha256PrefixEnd(std::string_view prefix);

// The UTC day (days since 1970-01-01) holding `unixMs`.
std::int64_t utcDayNumber(std::int64_t unixMs);
// The first day a top order counts: the day 1, 7 or 30 days before the one
// holding `nowMs`. A crash counts by the day it was first received, so the
// window holds the last 24 hours, 7 or 30 days and the rest of its first day.
std::int64_t orderWindowFirstDay(GroupOrder order, std::int64_t nowMs);

// "last", "top24h", "top7d", "top30d"; nothing for any other text.
std::optional<GroupOrder> groupOrderNamed(std::string_view name);
const char* groupOrderName(GroupOrder order);

} // namespace crashreporter
