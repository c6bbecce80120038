// Appending one Unicode code point as UTF-8 (1 to 4 bytes, RFC 3629 layout).
#pragma once

#include <cstdint>
#include <string>

namespace crashreporter {

// Picks the length from the code point's range and puts six bits in each continuation byte, below
// a lead byte marking the length. Example: U+00E9 gives 0xC3 0xA9. Surrogate values are encoded as
// three bytes like any other code point.
inline void appendUtf8(std::string& output, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        output += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        output += static_cast<char>(0xC0 | (codePoint >> 6));
        output += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        output += static_cast<char>(0xE0 | (codePoint >> 12));
        output += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        output += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        output += static_cast<char>(0xF0 | (codePoint >> 18));
        output += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        output += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        output += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

} // namespace crashreporter
