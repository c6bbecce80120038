// The codes a Windows crash is told by, as data: exception codes (NTSTATUS
// values an exception record carries) and fast-fail codes (__fastfail's
// argument, the first parameter of STATUS_STACK_BUFFER_OVERRUN). One line per
// code in exception_codes.cpp; names as winnt.h and ntstatus.h spell them.
#pragma once

#include <cstdint>
#include <string_view>

namespace crashreporter {

struct ExceptionCodeEntry {
    std::uint32_t code;
    std::string_view name;  // the documented constant, e.g. "EXCEPTION_ACCESS_VIOLATION"
    std::string_view words; // what it means, for the crash's description
};

struct FastFailCodeEntry {
    std::uint32_t code;
    std::string_view name;  // e.g. "FAST_FAIL_STACK_COOKIE_CHECK_FAILURE"
    std::string_view words;
};

// The entry of a code; nullptr when the table does not know it.
const ExceptionCodeEntry* findExceptionCode(std::uint32_t code);
const FastFailCodeEntry* findFastFailCode(std::uint32_t code);
// The code's documented name; empty for a code the table does not know.
std::string_view exceptionCodeName(std::uint32_t code);

// Codes the description treats apart.
inline constexpr std::uint32_t exceptionAccessViolation = 0xC0000005;
inline constexpr std::uint32_t exceptionInPageError = 0xC0000006;
inline constexpr std::uint32_t exceptionStackBufferOverrun = 0xC0000409; // __fastfail
inline constexpr std::uint32_t exceptionCxx = 0xE06D7363;                // "msc" | 0xE0000000
inline constexpr std::uint32_t exceptionFatalAppExit = 0x40000015;        // abort()

} // namespace crashreporter
