#include "receiver/pages/html_text.h"

#include <cstdio>
#include <ctime>

namespace crashreporter {

std::string escapeHtml(std::string_view text) {
    std::string output;
    output.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&': output += "&amp;"; break;
        case '<': output += "&lt;"; break;
        case '>': output += "&gt;"; break;
        case '"': output += "&quot;"; break;
        case '\'': output += "&#39;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                output += "\xEF\xBF\xBD";
            } else {
                output += c;
            }
        }
    }
    return output;
}

std::string percentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string output;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            output += c;
        } else {
            output += '%';
            output += digits[byte >> 4];
            output += digits[byte & 0x0F];
        }
    }
    return output;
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
