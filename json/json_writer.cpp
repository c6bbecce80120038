/*
 * Writes JsonValue trees as compact JSON text and checks or repairs UTF-8. dump recurses through
 * values, sending strings and member names to writeJsonString and numbers to writeJsonNumber.
 * utf8SequenceLength checks one sequence against RFC 3629's ranges; isValidUtf8 walks text with it
 * and stops at the first bad byte, while validUtf8Text replaces each bad byte with U+FFFD and goes
 * on.
 */
#include "json/json_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace crashreporter {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    // Callers pass non-empty text, so byte(0) exists; later bytes are read only after the size
    // test below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The second byte's range rules out the edge cases: after 0xE0 it must be A0..BF (no overlong
    // forms), after 0xED 80..9F (no surrogates), after 0xF0 90..BF, after 0xF4 80..8F (nothing
    // past U+10FFFF). Leads 0x80..0xC1 and 0xF5..0xFF return 0.
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte (RFC 3629, section 4)
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else return 0;
    // The size test comes first, so a truncated sequence returns 0 before byte(1) is read past the
    // end.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

} // namespace

bool isValidUtf8(std::string_view text) {
    while (!text.empty()) {
        // ASCII bytes take length 1 without the call.
        std::size_t length = static_cast<unsigned char>(text[0]) < 0x80 ? 1 : utf8SequenceLength(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

std::string validUtf8Text(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = utf8SequenceLength(text);
        // Only one byte is replaced and skipped, so the truncated E2 82 becomes two U+FFFD: E2
        // fails the size test, then 82 is not a lead byte.
        if (length == 0) {
            valid += "\xEF\xBF\xBD"; // U+FFFD REPLACEMENT CHARACTER
            length = 1;
        } else {
            valid.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return valid;
}

void writeJsonString(std::string& output, std::string_view text) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    output += '"';
    // Runs of bytes that need no escape (nearly all of a ledger key or a path) are appended whole.
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight bytes at a time while none of them needs an escape (SWAR: a byte below
        // 0x20, a quote or a backslash sets its high bit in `special`).
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, 8);
            constexpr std::uint64_t ones = 0x0101010101010101u;
            constexpr std::uint64_t highs = 0x8080808080808080u;
            auto zeroByte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
            // `special` is nonzero if and only if one of the eight bytes is below 0x20, a quote or
            // a backslash; bytes of 0x80 and up are masked out by ~word. Which bit is set is not
            // used: the bytes are then checked one by one from i.
            std::uint64_t special = ((word - 0x20 * ones) & ~word & highs) | zeroByte(word ^ ('"' * ones)) |
                                    zeroByte(word ^ ('\\' * ones));
            if (special) break;
            i += 8;
        }
        // The word loop may have run to the end of the text.
        if (i >= text.size()) break;
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        // The plain run before this byte is appended before its escape.
        output.append(text, runStart, i - runStart);
        runStart = i + 1;
        switch (byte) {
        case '\b': output += "\\b"; break;
        case '\t': output += "\\t"; break;
        case '\n': output += "\\n"; break;
        case '\f': output += "\\f"; break;
        case '\r': output += "\\r"; break;
        case '"': output += "\\\""; break;
        case '\\': output += "\\\\"; break;
        default:
            output += "\\u00";
            output += hexDigits[(byte >> 4) & 0x0F];
            output += hexDigits[byte & 0x0F];
        }
    }
    output.append(text, runStart, text.size() - runStart);
    output += '"';
}

void writeJsonNumber(std::string& output, double number) {
    if (!std::isfinite(number)) {
        output += "null";
        return;
    }
    // ±9.2e18 lies inside int64_t's range (about ±9.22e18), so the cast is defined. Example: 3.0
    // is written "3"; 2.5 truncates to 2, which differs, so it goes to "%.17g".
    if (number >= -9.2e18 && number <= 9.2e18) {
        auto truncated = static_cast<std::int64_t>(number);
        if (static_cast<double>(truncated) == number) {
            // Negative zero truncates to 0 and is written "0".
            std::uint64_t magnitude = truncated < 0 ? 0 - static_cast<std::uint64_t>(truncated)
                                                    : static_cast<std::uint64_t>(truncated);
            char digits[24];
            int length = 0;
            // Digits come out least significant first and are written back in reverse: 120 gives
            // '0','2','1', then "120".
            do {
                digits[length++] = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (truncated < 0) output += '-';
            while (length > 0) output += digits[--length];
            return;
        }
    }
    char buffer[32];
    // "%.17g" of a finite double takes at most 24 characters.
    int written = std::snprintf(buffer, sizeof buffer, "%.17g", number);
    // 17 significant digits are enough to read the same double back, e.g. 0.1 is written
    // 0.10000000000000001.
    if (written > 0) output.append(buffer, static_cast<std::size_t>(written));
}

void JsonValue::dump(std::string& output) const {
    switch (kind_) {
    case JsonKind::Null: output += "null"; break;
    case JsonKind::Bool: output += boolValue_ ? "true" : "false"; break;
    case JsonKind::Number: writeJsonNumber(output, numberValue_); break;
    case JsonKind::String: writeJsonString(output, stringValue_); break;
    case JsonKind::Array: {
        output += '[';
        bool first = true;
        for (const JsonValue& element : arrayValue_) {
            if (!first) output += ',';
            first = false;
            element.dump(output);
        }
        output += ']';
        break;
    }
    case JsonKind::Object: {
        output += '{';
        bool first = true;
        // std::map gives the members in ascending byte order of their keys, so equal objects
        // always produce the same text.
        for (const auto& [key, value] : objectValue_) {
            if (!first) output += ',';
            first = false;
            writeJsonString(output, key);
            output += ':';
            value.dump(output);
        }
        output += '}';
        break;
    }
    }
}

} // namespace crashreporter
