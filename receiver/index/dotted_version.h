// Product versions compare as dotted numbers: "1.10" is after "1.9", and a
// missing part counts as 0 ("1.2" equals "1.2.0"). A part that is not all
// digits compares after every number, then as text, so that any two texts
// have one order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crashreporter {

// Negative, zero or positive as `a` is before, equal to or after `b`.
int compareDottedVersions(std::string_view a, std::string_view b);

// A "fixed in" version as a maker types it, in the form the group's versions
// compare with: spaces around it and one leading 'v' or 'V' are dropped, and
// the rest must be 1 to maxDottedVersionParts numbers of digits joined by
// single dots, at most maxFixedInBytes in all ("v1.1.0" gives "1.1.0").
// Nothing for anything else ("1.1.0-beta", "1..2", "latest"), since a part
// that is not a number sorts after every number and would never regress.
std::optional<std::string> parseFixedInVersion(std::string_view typed);
inline constexpr std::size_t maxDottedVersionParts = 8;
inline constexpr std::size_t maxFixedInBytes = 64;

} // namespace crashreporter
