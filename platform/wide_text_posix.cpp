/*
 * Converts UTF-16 to UTF-8 by hand in one pass, writing into a buffer sized for the worst case and
 * trimming it afterwards to what was written.
 */
#include "platform/wide_text.h"

#include <cstdint>

namespace crashreporter {

std::string wideToUtf8(std::u16string_view text) {
    // Each UTF-16 unit becomes at most three bytes (a surrogate pair, two units, four).
    std::string narrow(text.size() * 3, '\0');
    char* out = narrow.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t codePoint = text[i];
        if (codePoint < 0x80) {
            *out++ = static_cast<char>(codePoint);
            continue;
        }
        // A high surrogate followed by a low one combines into one code point; for example, D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
            codePoint = 0xFFFD; // unpaired surrogate, as the Windows conversion does
        }
        // The lead byte is chosen by size: below 0x800 two bytes, below 0x10000 three, else four,
        // and every branch ends with the shared last continuation byte.
        if (codePoint < 0x800) {
            *out++ = static_cast<char>(0xC0 | (codePoint >> 6));
        } else {
            if (codePoint < 0x10000) {
                *out++ = static_cast<char>(0xE0 | (codePoint >> 12));
            } else {
                *out++ = static_cast<char>(0xF0 | (codePoint >> 18));
                *out++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
            }
            *out++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        }
        *out++ = static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    // Trims the unused tail; empty input leaves an empty string.
    narrow.resize(static_cast<std::size_t>(out - narrow.data()));
    return narrow;
}

} // namespace crashreporter
