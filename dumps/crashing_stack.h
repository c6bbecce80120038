// Which modules the excepting thread's saved stack points into: what a maker
// looks at when choosing a registration's name.
#pragma once

#include <vector>

#include "dumps/minidump_inspection.h"
#include "dumps/minidump_source.h"

namespace crashreporter {

// Marks every module whose image a pointer-sized word of the excepting thread's
// saved stack lies in (base <= word < base + SizeOfImage, an image whose end
// wraps past 2^64 holding none). All false when the dump records no such stack.
CrashingStackMarks markModulesOnCrashingStack(const MinidumpFacts& facts, const MinidumpSource& dump);

// The flags of markModulesOnCrashingStack.
std::vector<bool> modulesOnCrashingStack(const MinidumpFacts& facts, const MinidumpSource& dump);

} // namespace crashreporter
