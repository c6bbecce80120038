// What a crash adds to its group's search text: the distinct function, module
// and source file names on its crashing thread's frames (inlined calls
// included), folded to lower case (foldSearchCase) so that a search ignores
// case the same way on every database. One name per line, capped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/processing/crash_report.h"

namespace crashreporter {

// A name longer than this is cut; a group's search text holds at most
// maxSearchTextBytes of names beside its signature.
inline constexpr std::size_t maxSearchNameBytes = 256;
inline constexpr std::size_t maxSearchTextBytes = 4096;
// Frames read from the top of the stack.
inline constexpr std::size_t searchFramesRead = 64;

// The letters a search folds, as two texts of UTF-8 characters: the n-th
// character of `searchFoldFrom` folds to the n-th of `searchFoldTo`. A-Z and
// the one-to-one lower cases of the Latin, Greek and Cyrillic blocks. Fixed
// here, not taken from a library, because the databases fold stored text with
// this table too (a schema step holds it): a table that changed would leave
// stored text folded one way and searches another.
extern const std::string_view searchFoldFrom;
extern const std::string_view searchFoldTo;

// `text` with each letter of searchFoldFrom replaced by its lower case; every
// other character, and bytes that are not UTF-8, as they are.
std::string foldSearchCase(std::string_view text);

// The frames' names, one per line, each once, in stack order, at most
// maxSearchTextBytes in all.
std::string frameSearchTerms(const std::vector<ReportFrame>& frames);

// `existing` with the lines of `added` it lacks appended, while the result
// stays within `maxBytes`; a line that does not fit is left out.
std::string mergeSearchTerms(std::string_view existing, std::string_view added, std::size_t maxBytes);

} // namespace crashreporter
