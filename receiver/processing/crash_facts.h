// What the receiver records about a crash from the minidump itself: whether the
// file is a minidump at all, the exception code and address, and the module
// whose image holds that address. Reads go through MinidumpSource, so damaged
// or hostile files give absent facts, never a read outside the file; the facts
// take the same small memory whatever the module list holds (module_list.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dumps/minidump_inspection.h"
#include "dumps/minidump_source.h"
#include "receiver/processing/module_file_name.h" // how the faulting module is named

namespace crashreporter {

// MINIDUMP_HEADER.Version keeps MINIDUMP_VERSION in its low 16 bits.
inline constexpr std::uint32_t minidumpVersion = 0xA793;

struct CrashFacts {
    bool hasException = false;
    std::uint32_t exceptionCode = 0;    // MINIDUMP_EXCEPTION.ExceptionCode
    std::uint64_t exceptionAddress = 0; // MINIDUMP_EXCEPTION.ExceptionAddress
    std::optional<MinidumpModule> faultingModule; // the module whose image holds the address
};

// True when the file starts with a minidump header ("MDMP", version 0xA793)
// whose stream directory lies inside the file.
bool isMinidump(const MinidumpSource& dump);

// The facts of a minidump; each is absent when its stream is missing or damaged.
CrashFacts readCrashFacts(const MinidumpSource& dump);

// What MINIDUMP_SYSTEM_INFO says of the machine, in the words the uploader's
// form uses: "win" and "Windows major.minor.build" for a Windows NT dump;
// empty texts for any other platform or a missing stream.
struct SystemFacts {
    std::string platform;
    std::string osVersion;
};
SystemFacts readSystemFacts(const MinidumpSource& dump);

} // namespace crashreporter
