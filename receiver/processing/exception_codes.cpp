#include "receiver/processing/exception_codes.h"

#include <array>
#include <utility>

namespace crashreporter {
namespace {

constexpr std::array<std::pair<std::uint32_t, std::string_view>, 9> exceptionCodes = {{
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0xE06D7363, "C++ exception"}, // MSVC's throw (0xE0 'msc')
}};

} // namespace

std::string_view exceptionCodeName(std::uint32_t code) {
    for (const auto& [known, name] : exceptionCodes)
        if (known == code) return name;
    return {};
}

} // namespace crashreporter
