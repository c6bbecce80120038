// Which modules the excepting thread's saved stack points into: what a maker
// looks at when choosing a registration's name.
#pragma once

#include <vector>

#include "dumps/minidump_inspection.h"
#include "dumps/minidump_source.h"

namespace crashreporter {

// One flag per record of facts.modules: true when some pointer-sized word of the
// excepting thread's saved stack lies inside that module's image. All false when
// the dump records no such stack.
std::vector<bool> modulesOnCrashingStack(const MinidumpFacts& facts, const MinidumpSource& dump);

} // namespace crashreporter
