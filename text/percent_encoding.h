// Percent-encoding (RFC 3986 section 2.1): every byte outside the unreserved
// characters (A-Z a-z 0-9 - . _ ~) and the ones the caller keeps becomes
// "%" and two upper-case hex digits.
#pragma once

#include <string>
#include <string_view>

namespace crashreporter {

inline std::string percentEncoded(std::string_view text, std::string_view alsoKept = {}) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || alsoKept.find(c) != std::string_view::npos;
        if (unreserved) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += digits[byte >> 4];
            encoded += digits[byte & 0x0F];
        }
    }
    return encoded;
}

} // namespace crashreporter
