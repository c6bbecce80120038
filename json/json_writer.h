// Compact JSON text: no spaces, no line breaks. `JsonValue::dump` writes a value;
// this header adds the string form it uses for strings and member names.
#pragma once

#include <string>
#include <string_view>

#include "json/json_value.h"

namespace crashreporter {

// Appends `text` as a JSON string, quotes included. Only the bytes below 0x20,
// the quote and the backslash are escaped; every other byte passes unchanged.
void writeJsonString(std::string& output, std::string_view text);

// `text` with every byte that is not part of a well-formed UTF-8 sequence
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF) replaced
// by U+FFFD. Well-formed text comes back unchanged.
std::string validUtf8Text(std::string_view text);
bool isValidUtf8(std::string_view text);

// Appends a number: integral values within +-9.2e18 as plain integers, other
// finite values with "%.17g", and non-finite values as `null` so the text stays JSON.
void writeJsonNumber(std::string& output, double number);

} // namespace crashreporter
