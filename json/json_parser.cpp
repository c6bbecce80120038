/*
 * Parses JSON text by recursive descent. parseJson runs parseValue on a JsonReader, which picks a
 * parser from the first byte (string, array, object, literal or number), and each parser moves
 * `cur` forward, testing it against `end`. Arrays and objects pass depth + 1 to their members, and
 * anything deeper than maxJsonDepth is refused. Strings decode their escapes, surrogate pairs
 * included, into UTF-8 through appendUtf8. After the top value only whitespace may remain, or the
 * whole parse fails and gives Null.
 */
#include "json/json_parser.h"

#include "json/utf8_encode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace crashreporter {
namespace {

bool isJsonWhitespace(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// The run of these bytes is taken greedily and strtod converts only a prefix of it; the rest is
// dropped, so "1.2.3" becomes 1.2.
bool isNumberTokenByte(char byte) {
    return (byte >= '0' && byte <= '9') || byte == '+' || byte == '-' || byte == '.' || byte == 'e' ||
           byte == 'E';
}

} // namespace

JsonValue parseJson(std::string_view text, bool* ok) {
    JsonReader reader(text.data(), text.data() + text.size());
    JsonValue value;
    bool parsed = reader.parseValue(value, 0);
    reader.skipWhitespace();
    // Anything after the value but whitespace fails the parse, e.g. "1 2".
    parsed = parsed && reader.cur == reader.end;
    if (ok) *ok = parsed;
    return parsed ? std::move(value) : JsonValue();
}

void JsonReader::skipWhitespace() {
    while (cur < end && isJsonWhitespace(*cur)) ++cur;
}

bool JsonReader::consumeLiteral(std::string_view literal) {
    if (static_cast<std::size_t>(end - cur) < literal.size()) return false;
    if (std::string_view(cur, literal.size()) != literal) return false;
    cur += literal.size();
    return true;
}

bool JsonReader::parseValue(JsonValue& output, int depth) {
    // The top value has depth 0, so nesting beyond maxJsonDepth levels fails here before it can
    // exhaust the stack.
    if (depth > maxJsonDepth) return false;
    skipWhitespace();
    if (atEnd()) return false;
    switch (*cur) {
    case '"': {
        std::string text;
        if (!parseString(text)) return false;
        // Empties the members of the previous kind, keeping the rule that only the member of
        // `kind` holds data.
        if (output.kind_ != JsonKind::Null) output.resetToNull(); // a Null holds nothing else
        output.kind_ = JsonKind::String;
        output.stringValue_ = std::move(text);
        return true;
    }
    case '[': return parseArray(output, depth);
    case '{': return parseObject(output, depth);
    case 't':
        if (!consumeLiteral("true")) return false;
        output = JsonValue(true);
        return true;
    case 'f':
        if (!consumeLiteral("false")) return false;
        output = JsonValue(false);
        return true;
    case 'n':
        if (!consumeLiteral("null")) return false;
        output = JsonValue();
        return true;
    // Every other byte goes to parseNumber, which fails when no number byte follows.
    default: return parseNumber(output);
    }
}

bool JsonReader::parseArray(JsonValue& output, int depth) {
    ++cur; // '['
    skipWhitespace();
    JsonValue::Array elements;
    if (!atEnd() && *cur == ']') {
        ++cur;
        output = JsonValue(std::move(elements));
        return true;
    }
    for (;;) {
        // Parsed in place: a failure discards the whole array anyway.
        if (!parseValue(elements.emplace_back(), depth + 1)) return false;
        skipWhitespace();
        if (atEnd()) return false;
        if (*cur == ',') {
            ++cur;
            continue;
        }
        if (*cur != ']') return false;
        ++cur;
        output = JsonValue(std::move(elements));
        return true;
    }
}

bool JsonReader::parseObject(JsonValue& output, int depth) {
    ++cur; // '{'
    skipWhitespace();
    JsonValue::Object members;
    if (!atEnd() && *cur == '}') {
        ++cur;
        output = JsonValue(std::move(members));
        return true;
    }
    std::string key;
    if (!parseString(key)) return false;
    for (;;) {
        skipWhitespace();
        if (atEnd() || *cur != ':') return false;
        ++cur;
        JsonValue value;
        if (!parseValue(value, depth + 1)) return false;
        // The first occurrence of a key wins; a later duplicate was still parsed.
        members.try_emplace(std::move(key), std::move(value));
        skipWhitespace();
        if (atEnd()) return false;
        if (*cur == ',') {
            ++cur;
            skipWhitespace();
            // try_emplace moves the key only when it inserts; clearing gives a known empty key
            // either way.
            key.clear();
            if (!parseString(key)) return false;
            continue;
        }
        if (*cur != '}') return false;
        ++cur;
        output = JsonValue(std::move(members));
        return true;
    }
}

bool JsonReader::parseNumber(JsonValue& output) {
    const char* start = cur;
    // The sign is skipped before the run starts, so a lone "-" leaves the run empty and fails.
    if (!atEnd() && (*cur == '+' || *cur == '-')) ++cur;
    const char* runStart = cur;
    while (!atEnd() && isNumberTokenByte(*cur)) ++cur;
    if (cur == runStart) {
        cur = start;
        return false;
    }
    // strtod needs a terminated text; copying the token keeps it from reading past it.
    std::string token(start, cur);
    char* converted = nullptr;
    double number = std::strtod(token.c_str(), &converted);
    // A run strtod cannot begin on, such as "e5" or "--1", fails here.
    if (converted == token.c_str()) return false;
    output = JsonValue(number);
    return true;
}

bool JsonReader::parseString(std::string& output) {
    if (atEnd() || *cur != '"') return false;
    ++cur;
    std::string text;
    // Where the next quote and backslash lie, found with memchr and kept until the
    // reading passes them, so that every byte is searched once however many escapes.
    const char* nextQuote = nullptr;
    const char* nextBackslash = nullptr;
    while (!atEnd()) {
        if (nextQuote < cur) {
            nextQuote = static_cast<const char*>(std::memchr(cur, '"', static_cast<std::size_t>(end - cur)));
            if (!nextQuote) nextQuote = end;
        }
        if (nextBackslash < cur) {
            // Only up to the quote: a backslash beyond it belongs to a later string.
            nextBackslash =
                static_cast<const char*>(std::memchr(cur, '\\', static_cast<std::size_t>(nextQuote - cur)));
            if (!nextBackslash) nextBackslash = nextQuote;
        }
        // Copy the run of plain bytes up to the next quote or backslash in one go.
        const char* stop = std::min(nextQuote, nextBackslash);
        text.append(cur, stop);
        cur = stop;
        // Reaching `end` here means no closing quote was found; the loop then ends and the parse
        // fails.
        if (atEnd()) break;
        char byte = *cur++;
        if (byte == '"') {
            output = std::move(text);
            return true;
        }
        // A backslash as the last byte leaves the string unterminated.
        if (atEnd()) return false;
        char escape = *cur++;
        switch (escape) {
        case '"': text += '"'; break;
        case '/': text += '/'; break;
        case '\\': text += '\\'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
            std::uint16_t unit = 0;
            if (!parseHex4(unit)) return false;
            std::uint32_t codePoint = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (end - cur < 2 || cur[0] != '\\' || cur[1] != 'u') return false;
                cur += 2;
                std::uint16_t low = 0;
                if (!parseHex4(low)) return false;
                if (low < 0xDC00 || low > 0xDFFF) return false;
                codePoint = 0x10000 + ((unit - 0xD800u) << 10) + (low - 0xDC00u);
            }
            appendUtf8(text, codePoint);
            break;
        }
        // Any other escape letter, such as \x or \', fails the string.
        default: return false;
        }
    }
    return false; // the input ended before the closing quote
}

bool JsonReader::parseHex4(std::uint16_t& output) {
    // Needs all four digits to remain; a shorter tail fails and `cur` stays where it was.
    if (end - cur < 4) return false;
    std::uint16_t unit = 0;
    for (int i = 0; i < 4; ++i) {
        char digit = cur[i];
        unsigned nibble;
        if (digit >= '0' && digit <= '9') nibble = static_cast<unsigned>(digit - '0');
        else if (digit >= 'a' && digit <= 'f') nibble = static_cast<unsigned>(digit - 'a' + 10);
        else if (digit >= 'A' && digit <= 'F') nibble = static_cast<unsigned>(digit - 'A' + 10);
        else return false;
        // Each digit shifts in four bits, most significant first: "00e9" gives 0x00E9.
        unit = static_cast<std::uint16_t>((unit << 4) | nibble);
    }
    cur += 4;
    output = unit;
    return true;
}

} // namespace crashreporter
