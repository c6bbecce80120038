// A lenient recursive-descent JSON reader over bytes, all or nothing.
//
// Standard JSON plus a few leniencies: number tokens are whatever strtod
// accepts from a run of [+-.0-9eE] (so "+1", "007", ".5", "1.2.3" parse),
// raw control and high bytes in strings pass through, a lone low surrogate
// escape is encoded as is, and the first of two equal keys wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace crashreporter {

inline constexpr int maxJsonDepth = 200;

// Parses all of `text`. Any error gives a Null value (and *ok = false).
JsonValue parseJson(std::string_view text, bool* ok = nullptr);

// Parser state: the next byte to read and one past the last. Every step
// compares `cur` with `end` before it reads. Each parse operation writes its
// output only on success.
class JsonReader {
public:
    JsonReader(const char* begin, const char* end) : cur(begin), end(end) {}

    bool parseValue(JsonValue& output, int depth);
    bool parseArray(JsonValue& output, int depth);
    bool parseObject(JsonValue& output, int depth);
    bool parseNumber(JsonValue& output);
    bool parseString(std::string& output);
    bool parseHex4(std::uint16_t& output);
    void skipWhitespace();

    const char* cur;
    const char* end;

private:
    bool atEnd() const { return cur >= end; }
    bool consumeLiteral(std::string_view literal);
};

} // namespace crashreporter
