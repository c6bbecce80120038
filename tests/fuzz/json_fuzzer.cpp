// Any bytes: the parser answers without crashing, and whatever it accepts
// writes back to text that parses to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/json_parser.h"

namespace {

// Recurses through array elements and object members and returns true at the first number that is
// infinite or NaN; scalars other than numbers fall through to false.
bool holdsNonFiniteNumber(const crashreporter::JsonValue& value) {
    if (value.kind() == crashreporter::JsonKind::Number) return !std::isfinite(value.numberValue());
    for (const auto& element : value.asArray())
        if (holdsNonFiniteNumber(element)) return true;
    for (const auto& member : value.objectValue())
        if (holdsNonFiniteNumber(member.second)) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    bool ok = false;
    crashreporter::JsonValue value = crashreporter::parseJson(text, &ok);
    // A rejected input must come back as null, so failing never leaves a partial value behind.
    if (!ok) {
        if (value.kind() != crashreporter::JsonKind::Null) std::abort();
        return 0;
    }
    std::string written;
    value.dump(written);
    bool again = false;
    crashreporter::JsonValue reparsed = crashreporter::parseJson(written, &again);
    if (!again) std::abort();
    // Non-finite numbers are written as null, so only values without them must reparse equal.
    if (!holdsNonFiniteNumber(value) && !(reparsed == value)) std::abort();
    return 0;
}
