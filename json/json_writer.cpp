#include "json/json_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace crashreporter {

void writeJsonString(std::string& output, std::string_view text) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    output += '"';
    for (char byte : text) {
        switch (byte) {
        case '\b': output += "\\b"; break;
        case '\t': output += "\\t"; break;
        case '\n': output += "\\n"; break;
        case '\f': output += "\\f"; break;
        case '\r': output += "\\r"; break;
        case '"': output += "\\\""; break;
        case '\\': output += "\\\\"; break;
        default:
            if (static_cast<unsigned char>(byte) < 0x20) {
                output += "\\u00";
                output += hexDigits[(byte >> 4) & 0x0F];
                output += hexDigits[byte & 0x0F];
            } else {
                output += byte;
            }
        }
    }
    output += '"';
}

void writeJsonNumber(std::string& output, double number) {
    if (!std::isfinite(number)) {
        output += "null";
        return;
    }
    if (number >= -9.2e18 && number <= 9.2e18) {
        auto truncated = static_cast<std::int64_t>(number);
        if (static_cast<double>(truncated) == number) {
            // Negative zero truncates to 0 and is written "0".
            std::uint64_t magnitude = truncated < 0 ? 0 - static_cast<std::uint64_t>(truncated)
                                                    : static_cast<std::uint64_t>(truncated);
            char digits[24];
            int length = 0;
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
