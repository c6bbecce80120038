// Names of the Windows exception codes crashes most often carry
// (EXCEPTION_RECORD.ExceptionCode, from winnt.h / ntstatus.h), as data: a
// code is added in one line of exception_codes.cpp.
#pragma once

#include <cstdint>
#include <string_view>

namespace crashreporter {

// The code's name ("EXCEPTION_ACCESS_VIOLATION"); empty for a code not in the table.
std::string_view exceptionCodeName(std::uint32_t code);

} // namespace crashreporter
