// What a crash adds to its group's search text: the distinct function, module
// and source file names on its crashing thread's frames (inlined calls
// included), folded to ASCII lower case so that a search ignores case the same
// way on every database. One name per line, capped.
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

// A-Z to a-z; every other byte as it is.
std::string foldAsciiCase(std::string_view text);

// The frames' names, one per line, each once, in stack order, at most
// maxSearchTextBytes in all.
std::string frameSearchTerms(const std::vector<ReportFrame>& frames);

// `existing` with the lines of `added` it lacks appended, while the result
// stays within `maxBytes`; a line that does not fit is left out.
std::string mergeSearchTerms(std::string_view existing, std::string_view added, std::size_t maxBytes);

} // namespace crashreporter
