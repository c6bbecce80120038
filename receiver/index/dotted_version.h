// Product versions compare as dotted numbers: "1.10" is after "1.9", and a
// missing part counts as 0 ("1.2" equals "1.2.0"). A part that is not all
// digits compares after every number, then as text, so that any two texts
// have one order.
#pragma once

#include <string_view>

namespace crashreporter {

// Negative, zero or positive as `a` is before, equal to or after `b`.
int compareDottedVersions(std::string_view a, std::string_view b);

} // namespace crashreporter
