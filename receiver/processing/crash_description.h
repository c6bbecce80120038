// The crash in words, from the exception record: what kind of fault, at what
// address, and what that address was ("a null pointer", "a non-canonical
// address", "outside every module"); a fast fail's reason; an unhandled C++
// exception's type when its throw information can be read. Pure over the
// record, the module list and bounded reads of the crashed process's memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "receiver/processing/minidump_threads.h"

namespace crashreporter {

struct ExceptionRecordFacts {
    std::uint32_t code = 0;
    std::uint64_t address = 0;               // ExceptionAddress
    std::vector<std::uint64_t> parameters;   // ExceptionInformation, at most 15
};

// Reads `length` bytes of the crashed process's memory at an address; false
// when the dump did not save them all.
using ProcessMemoryReader = std::function<bool(std::uint64_t address, std::span<std::byte> output)>;

// Addresses below this are taken for a null pointer plus an offset (Windows
// never maps the first 64 KiB).
inline constexpr std::uint64_t nullPointerRegion = 64 * 1024;
// The longest C++ type name read from memory.
inline constexpr std::size_t maxCxxTypeNameBytes = 512;

// One sentence; "Exception 0x…" for a code the table does not know.
// `typeNames` as for cxxExceptionTypeName.
std::string describeException(const ExceptionRecordFacts& record, const std::vector<DumpModule>& modules,
                              const ProcessMemoryReader& memory, const ProcessMemoryReader& typeNames = {});

// The type of an unhandled C++ exception (0xE06D7363), from its ThrowInfo:
// parameters are the magic number, the object's address, the ThrowInfo's
// address and (x64) the throwing module's base, to which the ThrowInfo's
// fields are RVAs. The first catchable type's TypeDescriptor name, undecorated
// ("std::runtime_error"); nothing when memory does not hold it. The name is
// read from `typeNames` where `memory` lacks it: compilers place the
// TypeDescriptor in writable data (its spare field is a run-time cache), but
// never write its name, so a binary's file holds it as the process did.
std::optional<std::string> cxxExceptionTypeName(const ExceptionRecordFacts& record, const ProcessMemoryReader& memory,
                                                const ProcessMemoryReader& typeNames = {});

// ".?AVruntime_error@std@@" as "std::runtime_error"; a name with templates or
// other decorations this does not read is returned as it is.
std::string undecorateTypeName(std::string_view decorated);

} // namespace crashreporter
