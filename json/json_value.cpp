/*
 * Builds, moves and reads JsonValue objects. Each constructor sets the kind and only its matching
 * member. Both moves carry every member across and then reset the source to an empty Null. The
 * accessors fall back on shared static Null and empty-array objects, so they can return references
 * without allocating. Equality compares kinds first, then only the member of that kind.
 */
#include "json/json_value.h"

#include <utility>

namespace crashreporter {

JsonValue::JsonValue(bool value) : kind_(JsonKind::Bool), boolValue_(value) {}
JsonValue::JsonValue(double value) : kind_(JsonKind::Number), numberValue_(value) {}
JsonValue::JsonValue(std::string value) : kind_(JsonKind::String), stringValue_(std::move(value)) {}
JsonValue::JsonValue(Array elements) : kind_(JsonKind::Array), arrayValue_(std::move(elements)) {}
JsonValue::JsonValue(Object members) : kind_(JsonKind::Object), objectValue_(std::move(members)) {}

JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind_(other.kind_),
      boolValue_(other.boolValue_),
      numberValue_(other.numberValue_),
      stringValue_(std::move(other.stringValue_)),
      arrayValue_(std::move(other.arrayValue_)),
      objectValue_(std::move(other.objectValue_)) {
    // A moved-from std::string, vector or map is valid but its content is unspecified; resetToNull
    // empties them so the source reads as a plain Null.
    other.resetToNull();
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    // Without this test a self-move would move each member into itself and then reset, leaving
    // this value Null.
    if (this == &other) return *this;
    kind_ = other.kind_;
    boolValue_ = other.boolValue_;
    numberValue_ = other.numberValue_;
    stringValue_ = std::move(other.stringValue_);
    arrayValue_ = std::move(other.arrayValue_);
    objectValue_ = std::move(other.objectValue_);
    other.resetToNull();
    return *this;
}

// Leaves a moved-from value a valid Null with every field in its empty state.
void JsonValue::resetToNull() noexcept {
    kind_ = JsonKind::Null;
    boolValue_ = false;
    numberValue_ = 0.0;
    stringValue_.clear();
    arrayValue_.clear();
    objectValue_.clear();
}

// Function-local statics: created once, thread-safely, on first use, and never changed.
const JsonValue& sharedNullValue() {
    static const JsonValue nullValue;
    return nullValue;
}

const JsonValue::Array& sharedEmptyArray() {
    static const JsonValue::Array emptyArray;
    return emptyArray;
}

const JsonValue& JsonValue::get(const std::string& key) const {
    // A non-object and a missing key both give the shared Null, so lookups like
    // v.get("a").get("b") can be chained with no kind checks.
    if (kind_ != JsonKind::Object) return sharedNullValue();
    auto found = objectValue_.find(key);
    return found == objectValue_.end() ? sharedNullValue() : found->second;
}

std::string JsonValue::asString() const {
    return kind_ == JsonKind::String ? stringValue_ : std::string();
}

const JsonValue::Array& JsonValue::asArray() const {
    return kind_ == JsonKind::Array ? arrayValue_ : sharedEmptyArray();
}

bool operator==(const JsonValue& left, const JsonValue& right) {
    if (left.kind_ != right.kind_) return false;
    switch (left.kind_) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return left.boolValue_ == right.boolValue_;
    // Numbers compare as doubles: NaN is unequal to itself, and 0.0 equals -0.0.
    case JsonKind::Number: return left.numberValue_ == right.numberValue_;
    case JsonKind::String: return left.stringValue_ == right.stringValue_;
    case JsonKind::Array: return left.arrayValue_ == right.arrayValue_;
    case JsonKind::Object: return left.objectValue_ == right.objectValue_;
    }
    // Reached only for a kind_ outside the six enum values.
    return false;
}

} // namespace crashreporter
