// The crash as a debugger shows it, on the crash page: the crashing thread's
// registers, the stack memory above its stack pointer as a hex view whose
// words that point into a module say module+offset, and the module list with
// what the symbol store holds for each, folded under the frames. Pure: the
// processed report in, HTML out, every recorded text escaped.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "receiver/processing/crash_report.h"

namespace crashreporter {

// Empty when the report has no registers.
std::string registersHtml(const CrashReport& report);

// Eight bytes a row; empty when the report holds no stack memory.
std::string stackMemoryHtml(const CrashReport& report);

// The modules folded (<details>), each with its symbols as moduleSymbolsShown
// says; the module holding `faultingAddress` is marked. Rows stop once the
// HTML passes `budgetBytes`, and the page says how many it left out.
std::string reportModulesHtml(const CrashReport& report, const std::vector<std::string>& fetchingSymbols,
                              std::optional<std::uint64_t> faultingAddress, std::size_t budgetBytes);

} // namespace crashreporter
