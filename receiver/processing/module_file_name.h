// The one rule that cuts a module's file name from the path a minidump records
// for it (MINIDUMP_MODULE.ModuleNameRva). Signatures, the index's module column,
// symbol look-ups and pages all name a module by it, so a crash keeps its name
// from arrival through processing.
#pragma once

#include <string>
#include <string_view>

namespace crashreporter {

// The last component of a module's recorded path: after the last '\\' when the
// path holds one (a Windows path, whose file name is then kept whole even when
// it holds '/'), else after the last '/' (a POSIX path); the whole text when it
// holds neither.
std::string moduleFileName(std::string_view modulePath);

} // namespace crashreporter
