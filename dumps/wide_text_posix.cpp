/*
 * Converts UTF-16 to UTF-8 unit by unit: a high surrogate followed by a low one becomes one code
 * point, and any other surrogate becomes U+FFFD.
 */
#include "dumps/wide_text.h"

#include <cstdint>

#include "json/utf8_encode.h"

namespace crashreporter {

std::string wideToUtf8(std::u16string_view text) {
    std::string narrow;
    narrow.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t codePoint = text[i];
        if (codePoint >= 0xD800 && codePoint <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
            codePoint = 0xFFFD; // unpaired surrogate, as the Windows conversion does
        }
        appendUtf8(narrow, codePoint);
    }
    return narrow;
}

} // namespace crashreporter
