// Letter case of protocol text (header names, media types, URL schemes, the
// settings file's "on" and "off"): folded for A-Z only, so that no locale and
// no byte above 0x7F changes what matches.
#pragma once

#include <cstddef>
#include <string_view>

namespace crashreporter {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equalsIgnoringAsciiCase(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (lowerAscii(left[i]) != lowerAscii(right[i])) return false;
    return true;
}

constexpr bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

} // namespace crashreporter
