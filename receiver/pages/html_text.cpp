#include "receiver/pages/html_text.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "text/percent_encoding.h"

namespace crashreporter {
namespace {

// A well-formed UTF-8 sequence at the start of `text` (RFC 3629): its code point
// and length; nothing for a stray or overlong byte, which is left to the
// browser's U+FFFD.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || text.size() < length) return std::nullopt;
    char32_t point = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
        point = (point << 6) | (byte(i) & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
    return std::pair{point, length};
}

} // namespace

bool isInvisibleFormatCharacter(char32_t point) {
    struct Range {
        char32_t first, last;
    };
    // Unicode's Cf (format) characters and the other code points that render as
    // nothing or reorder what follows (UTS #39 and the "Trojan Source" list).
    static constexpr Range ranges[] = {
        {0x007F, 0x009F},   // DEL and the C1 controls
        {0x00AD, 0x00AD},   // soft hyphen
        {0x034F, 0x034F},   // combining grapheme joiner
        {0x061C, 0x061C},   // Arabic letter mark
        {0x115F, 0x1160},   // Hangul fillers
        {0x17B4, 0x17B5},   // Khmer inherent vowels
        {0x180B, 0x180F},   // Mongolian variation selectors and vowel separator
        {0x200B, 0x200F},   // zero-width space, joiners, LRM, RLM
        {0x2028, 0x202E},   // line and paragraph separators; LRE, RLE, PDF, LRO, RLO
        {0x2060, 0x206F},   // word joiner, invisible operators, LRI, RLI, FSI, PDI, deprecated formats
        {0x3164, 0x3164},   // Hangul filler
        {0xFE00, 0xFE0F},   // variation selectors
        {0xFEFF, 0xFEFF},   // zero-width no-break space (BOM)
        {0xFFA0, 0xFFA0},   // halfwidth Hangul filler
        {0xFFF9, 0xFFFB},   // interlinear annotation
        {0x1D173, 0x1D17A}, // musical format characters
        {0xE0000, 0xE0FFF}, // tags and supplementary variation selectors
    };
    for (const Range& range : ranges)
        if (point >= range.first && point <= range.last) return true;
    return false;
}

std::string escapeHtml(std::string_view text) {
    std::string output;
    output.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            auto decoded = decodeUtf8(text.substr(i));
            if (decoded && isInvisibleFormatCharacter(decoded->first)) {
                // Shown as "<U+202E>", so a name cannot be reordered or padded invisibly.
                char buffer[24];
                std::snprintf(buffer, sizeof buffer, "&lt;U+%04X&gt;", static_cast<unsigned>(decoded->first));
                output += buffer;
                i += decoded->second - 1;
                continue;
            }
            if (decoded) {
                output.append(text.substr(i, decoded->second));
                i += decoded->second - 1;
                continue;
            }
        }
        switch (c) {
        case '&': output += "&amp;"; break;
        case '<': output += "&lt;"; break;
        case '>': output += "&gt;"; break;
        case '"': output += "&quot;"; break;
        case '\'': output += "&#39;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                output += "\xEF\xBF\xBD";
            } else if (c == 0x7F) {
                output += "&lt;U+007F&gt;";
            } else {
                output += c;
            }
        }
    }
    return output;
}

std::string_view cutText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    // Back to the start of a UTF-8 sequence, so the cut never splits a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string escapeHtmlCut(std::string_view text, std::size_t maxBytes) {
    std::string_view shown = cutText(text, maxBytes);
    std::string html = escapeHtml(shown);
    if (shown.size() < text.size()) html += "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
    return html;
}

std::string percentEncode(std::string_view text) {
    return percentEncoded(text);
}

std::string hexNumber(std::uint64_t value, int digits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buffer;
}

std::string utcTimeText(std::int64_t unixMs) {
    std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
    std::tm parts{};
    if (!gmtime_r(&seconds, &parts)) return "?";
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return buffer;
}

} // namespace crashreporter
