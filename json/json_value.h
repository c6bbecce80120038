// The one in-memory form of JSON: registrations, the upload ledger and server answers.
//
// A value is a plain record carrying one member per kind; only the member that
// belongs to `kind` is meaningful, the others stay empty. Strings are byte
// strings with no encoding check. Copies are deep; nothing is shared.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace crashreporter {

enum class JsonKind : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    // std::string compares as unsigned bytes (char_traits<char>::lt), so members
    // iterate in ascending byte order of their keys.
    using Object = std::map<std::string, JsonValue>;

    JsonValue() = default;
    explicit JsonValue(bool value);
    explicit JsonValue(double value);
    explicit JsonValue(std::string value);
    explicit JsonValue(Array elements);
    explicit JsonValue(Object members);

    JsonValue(const JsonValue&) = default;
    JsonValue& operator=(const JsonValue&) = default;
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;

    JsonKind kind() const { return kind_; }
    bool isObject() const { return kind_ == JsonKind::Object; }
    bool isArray() const { return kind_ == JsonKind::Array; }
    bool isString() const { return kind_ == JsonKind::String; }

    // The member with exactly this key, or the shared null value.
    const JsonValue& get(const std::string& key) const;
    // The text of a String; empty text for every other kind.
    std::string asString() const;
    // The elements of an Array; the shared empty list for every other kind.
    const Array& asArray() const;

    bool boolValue() const { return boolValue_; }
    double numberValue() const { return numberValue_; }
    const std::string& stringValue() const { return stringValue_; }
    const Object& objectValue() const { return objectValue_; }

    // Appends the compact JSON text of this value to `output`.
    void dump(std::string& output) const;

    // Deep structural equality; numbers compare as doubles.
    friend bool operator==(const JsonValue& left, const JsonValue& right);

private:
    friend class JsonReader; // builds strings in place
    void resetToNull() noexcept;

    JsonKind kind_ = JsonKind::Null;
    bool boolValue_ = false;
    double numberValue_ = 0.0;
    std::string stringValue_;
    Array arrayValue_;
    Object objectValue_;
};

const JsonValue& sharedNullValue();
const JsonValue::Array& sharedEmptyArray();

} // namespace crashreporter
