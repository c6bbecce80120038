/*
 * Checks the JSON library from several sides: JsonValue queries that never insert and that hand
 * back shared null or empty-array objects, deep copies and moves, a table of texts that parse
 * whole or fail whole, strtod-based number values, the string writer's escaping at every byte
 * position, exact written text, UTF-8 repair, and a public parsing suite read from test data. The
 * dumped and holdsNonFiniteNumber helpers serve the round-trip checks. The lenientAcceptances
 * table lists the suite's must-reject files that this parser accepts, and the corpus test compares
 * each file's outcome with its name prefix and with that table.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <cmath>
#include <set>

#include "platform/file_system.h"
#include "json/json_parser.h"
#include "json/json_writer.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

using namespace std::string_literals;

// Starts from an empty string because dump appends to whatever the string already holds, as the
// end of ExactText shows.
std::string dumped(const JsonValue& value) {
    std::string text;
    value.dump(text);
    return text;
}

TEST(JsonValue, QueriesNeverFailOrConvert) {
    const JsonValue values[] = {JsonValue(), JsonValue(true), JsonValue(5.0), JsonValue("s"s),
                                JsonValue(JsonValue::Array{JsonValue(1.0)})};
    for (const JsonValue& value : values) {
        // Compares addresses, so each non-object must hand back the one shared null value rather
        // than a fresh null.
        EXPECT_EQ(&value.get("status"), &sharedNullValue());
        EXPECT_EQ(value.get("status").asString(), "");
    }
    EXPECT_EQ(JsonValue(5.0).asString(), "");
    EXPECT_EQ(JsonValue(true).asString(), "");
    JsonValue::Object members;
    members.emplace("status", JsonValue("success"s));
    JsonValue object(std::move(members));
    // An object asked for its array gets the shared empty array, again checked by address.
    EXPECT_EQ(&object.asArray(), &sharedEmptyArray());
    EXPECT_EQ(object.get("status").asString(), "success");
    // Key lookup is case-sensitive: "Status" misses "status".
    EXPECT_EQ(&object.get("Status"), &sharedNullValue());
    EXPECT_EQ(object.objectValue().size(), 1u); // get inserts nothing
}

TEST(JsonValue, MembersIterateInByteOrderAndCopiesAreDeep) {
    JsonValue::Object members;
    // std::map orders keys by bytes: 'B' (0x42) precedes 'a' (0x61), a prefix precedes its
    // extensions, and the two-byte é, led by 0xC3, sorts after every ASCII key.
    for (const char* key : {"b", "a", "B", "ab", "abc", "\xC3\xA9"}) members.emplace(key, JsonValue());
    std::vector<std::string> order;
    for (const auto& member : members) order.push_back(member.first);
    EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "abc", "b", "\xC3\xA9"}));

    JsonValue::Object inner;
    inner.emplace("k", JsonValue(1.0));
    JsonValue source(JsonValue::Array{JsonValue(std::move(inner))});
    JsonValue copy = source;
    // Overwriting the copy must leave source's nested k at 1, which would fail if the copy shared
    // the inner object with source.
    copy = parseJson(R"([{"k":2}])");
    EXPECT_EQ(source.asArray()[0].get("k").numberValue(), 1.0);

    JsonValue moved = std::move(source);
    EXPECT_EQ(source.kind(), JsonKind::Null); // the source stays a valid value
    EXPECT_EQ(moved.asArray().size(), 1u);
    // The s suffix keeps the embedded NUL, so the stored string holds three bytes.
    EXPECT_EQ(JsonValue("a\0b"s).stringValue().size(), 3u);
}

struct ParseCase {
    std::string text;
    bool ok;
    std::string compact; // dump of the result when ok
};

class JsonParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(JsonParsing, ParsesOrFailsWhole) {
    const ParseCase& c = GetParam();
    // Starts ok at the opposite of the expected answer, so the check fails if parseJson never
    // writes it.
    bool ok = !c.ok;
    JsonValue value = parseJson(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(dumped(value), c.compact) << c.text;
    } else {
        EXPECT_EQ(value.kind(), JsonKind::Null) << c.text;
    }
}

// Wraps inner in depth brackets on each side: nested(2, "1") is [[1]].
std::string nested(int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Nesting counts the innermost value too: 201 empty arrays pass and 202 fail, while 200 arrays
// around 1 (201 levels) pass and 201 around it fail. Numbers take the longest prefix strtod
// converts, so 1-2 reads as 1 and 3e as 3, and 1e999 overflows to a value written as null. A
// repeated key keeps its first value, a byte-order mark is rejected, a lone low surrogate is kept
// as its three-byte encoding while a lone high one fails, and invalid raw bytes in strings pass
// through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParsing,
    ::testing::Values(
        ParseCase{"", false, ""}, ParseCase{" \t\r\n", false, ""},
        ParseCase{" {\"a\" : [1, 2]} \n", true, R"({"a":[1,2]})"}, ParseCase{"{\"a\":1} x", false, ""},
        ParseCase{"{\"a\":1}{}", false, ""}, ParseCase{"\xEF\xBB\xBF{}", false, ""},
        ParseCase{"[1,2,]", false, ""}, ParseCase{"{\"a\":1,}", false, ""}, ParseCase{"[,1]", false, ""},
        ParseCase{"{,}", false, ""}, ParseCase{"[]", true, "[]"}, ParseCase{"[ ]", true, "[]"},
        ParseCase{"{}", true, "{}"}, ParseCase{"{ }", true, "{}"}, ParseCase{"{a:1}", false, ""},
        ParseCase{"{'a':1}", false, ""}, ParseCase{"[1]//c", false, ""}, ParseCase{"/*c*/[1]", false, ""},
        ParseCase{R"({"k":1,"k":2})", true, R"({"k":1})"}, ParseCase{R"({"k":1,"k":})", false, ""},
        ParseCase{nested(201, ""), true, nested(201, "")}, ParseCase{nested(202, ""), false, ""},
        ParseCase{nested(200, "1"), true, nested(200, "1")}, ParseCase{nested(201, "1"), false, ""},
        ParseCase{std::string(100000, '['), false, ""},
        ParseCase{"+1", true, "1"}, ParseCase{"007", true, "7"}, ParseCase{".5", true, "0.5"},
        ParseCase{"5.", true, "5"}, ParseCase{"-.5", true, "-0.5"}, ParseCase{"1E+2", true, "100"},
        ParseCase{"1-2", true, "1"}, ParseCase{"1.2.3", true, "1.2"}, ParseCase{"3e", true, "3"},
        ParseCase{"-0", true, "0"}, ParseCase{"1e999", true, "null"}, ParseCase{"-", false, ""},
        ParseCase{"+", false, ""}, ParseCase{".", false, ""}, ParseCase{"e5", false, ""},
        ParseCase{"--1", false, ""}, ParseCase{"0x10", false, ""}, ParseCase{"Infinity", false, ""},
        ParseCase{"NaN", false, ""}, ParseCase{"inf", false, ""}, ParseCase{"tru", false, ""},
        ParseCase{"True", false, ""}, ParseCase{"NULL", false, ""}, ParseCase{"truex", false, ""},
        ParseCase{"[true false]", false, ""}, ParseCase{"42", true, "42"}, ParseCase{"null", true, "null"},
        ParseCase{R"("a\u00e9")", true, "\"a\xC3\xA9\""},
        ParseCase{R"("\ud83d\ude00")", true, "\"\xF0\x9F\x98\x80\""}, ParseCase{R"("\ud83d")", false, ""},
        ParseCase{R"("\ud83dx")", false, ""}, ParseCase{R"("\ud83d\u0041")", false, ""},
        ParseCase{R"("\ude00")", true, "\"\xED\xB8\x80\""}, ParseCase{R"("\u12")", false, ""},
        ParseCase{R"("\x41")", false, ""}, ParseCase{"\"abc\\", false, ""}, ParseCase{"\"abc", false, ""},
        ParseCase{"\"a\nb\tc\"", true, R"("a\nb\tc")"}, ParseCase{"\"\xFF\xC3(\"", true, "\"\xFF\xC3(\""},
        ParseCase{R"("a\u0000b")", true, R"("a\u0000b")"},
        ParseCase{R"("\"\\\/\b\f\n\r\t")", true, R"("\"\\/\b\f\n\r\t")"}));

TEST(JsonParsing, NumbersAreTheirStrtodValues) {
    // Negative zero keeps its sign bit even though the writer prints it as 0.
    EXPECT_TRUE(std::signbit(parseJson("-0").numberValue()));
    EXPECT_TRUE(std::isinf(parseJson("1e999").numberValue()));
    // Underflow gives zero rather than an error.
    EXPECT_EQ(parseJson("1e-400").numberValue(), 0.0);
    EXPECT_EQ(parseJson("\"a\\u0000b\"").stringValue(), "a\0b"s);
}

struct WriteCase {
    JsonValue value;
    std::string text;
};

TEST(JsonWriting, EveryByteAtEveryPlaceOfALongString) {
    // The writer skips runs eight bytes at a time: each byte must still be seen wherever it stands.
    auto expected = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            auto byte = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (byte < 0x20) {
                static const std::map<char, std::string> named = {
                    {'\b', "\\b"}, {'\t', "\\t"}, {'\n', "\\n"}, {'\f', "\\f"}, {'\r', "\\r"}};
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\u%04x", byte);
                out += named.count(c) ? named.at(c) : std::string(hex);
            } else {
                out += c;
            }
        }
        return out + "\"";
    };
    // Twenty bytes make two full eight-byte blocks and a four-byte tail, so every byte value lands
    // at each place within a block and within the tail.
    for (int value = 0; value < 256; ++value) {
        for (std::size_t place = 0; place < 20; ++place) {
            std::string text(20, 'a');
            text[place] = static_cast<char>(value);
            std::string written;
            writeJsonString(written, text);
            // ASSERT stops at the first mismatch, so one bad byte yields one report instead of
            // hundreds.
            ASSERT_EQ(written, expected(text)) << value << " at " << place;
        }
    }
}

TEST(JsonWriting, ExactText) {
    JsonValue::Object members;
    members.emplace("b", JsonValue(1.0));
    members.emplace("a", JsonValue(JsonValue::Array{JsonValue(true), JsonValue()}));
    // Whole numbers up to 9.2e18 are written as integers while 1e19 uses exponent form; other
    // numbers get 17 significant digits, so 0.1 writes as 0.10000000000000001; negative zero
    // writes as 0 and infinity or NaN as null; object members come out in key order, a before b.
    const WriteCase cases[] = {
        {JsonValue(JsonValue::Array{}), "[]"},
        {JsonValue(JsonValue::Object{}), "{}"},
        {JsonValue(JsonValue::Array{JsonValue("a"s), JsonValue("b"s)}), R"(["a","b"])"},
        {JsonValue(3.0), "3"},
        {JsonValue(-2.0), "-2"},
        {JsonValue(9.2e18), "9200000000000000000"},
        {JsonValue(-9.2e18), "-9200000000000000000"},
        {JsonValue(1e19), "1e+19"},
        {JsonValue(0.5), "0.5"},
        {JsonValue(0.1), "0.10000000000000001"},
        {JsonValue(1e-5), "1.0000000000000001e-05"},
        {JsonValue(2.5), "2.5"},
        {JsonValue(-0.0), "0"},
        {JsonValue(HUGE_VAL), "null"},
        {JsonValue(std::nan("")), "null"},
        {JsonValue("a\t\"b"s), R"("a\t\"b")"},
        {JsonValue("\x01\x1F"s), R"("\u0001\u001f")"},
        {JsonValue("\0"s), R"("\u0000")"},
        {JsonValue("\x7F/\xC3\xA9\\"s), "\"\x7F/\xC3\xA9\\\\\""},
        {JsonValue(std::move(members)), R"({"a":[true,null],"b":1})"},
    };
    for (const WriteCase& c : cases) EXPECT_EQ(dumped(c.value), c.text);
    // Writing into a string that already holds text appends after it.
    std::string output = "x";
    JsonValue(false).dump(output);
    EXPECT_EQ(output, "xfalse");
}

// Documents of the suite that a strict parser must reject but this one accepts,
// each with the leniency that lets it through.
const std::map<std::string, const char*> lenientAcceptances = {
    {"n_number_+1.json", "number token: leading +"},
    {"n_number_-01.json", "number token: leading zeros"},
    {"n_number_-2..json", "number token: strtod stops at the second dot"},
    {"n_number_.2e-3.json", "number token: no digit before the point"},
    {"n_number_0.e1.json", "number token: no digit after the point"},
    {"n_number_0.3e+.json", "number token: strtod converts the prefix 0.3"},
    {"n_number_0.3e.json", "number token: strtod converts the prefix 0.3"},
    {"n_number_0_capital_E+.json", "number token: strtod converts the prefix 0"},
    {"n_number_0_capital_E.json", "number token: strtod converts the prefix 0"},
    {"n_number_0e+.json", "number token: strtod converts the prefix 0"},
    {"n_number_0e.json", "number token: strtod converts the prefix 0"},
    {"n_number_1.0e+.json", "number token: strtod converts the prefix 1.0"},
    {"n_number_1.0e-.json", "number token: strtod converts the prefix 1.0"},
    {"n_number_1.0e.json", "number token: strtod converts the prefix 1.0"},
    {"n_number_2.e+3.json", "number token: no digit after the point"},
    {"n_number_2.e-3.json", "number token: no digit after the point"},
    {"n_number_2.e3.json", "number token: no digit after the point"},
    {"n_number_9.e+.json", "number token: strtod converts the prefix 9."},
    {"n_number_neg_int_starting_with_zero.json", "number token: leading zeros"},
    {"n_number_neg_real_without_int_part.json", "number token: no digit before the point"},
    {"n_number_real_without_fractional_part.json", "number token: no digit after the point"},
    {"n_number_starting_with_dot.json", "number token: no digit before the point"},
    {"n_number_with_leading_zero.json", "number token: leading zeros"},
    {"n_number_-1.0..json", "number token: strtod stops at the second dot"},
    {"n_number_0.1.2.json", "number token: strtod stops at the second dot"},
    {"n_number_1eE2.json", "number token: strtod converts the prefix 1"},
    {"n_number_expression.json", "number token: strtod converts the prefix 1 of 1+2"},
    {"n_number_invalid+-.json", "number token: strtod converts the prefix 0 of 0e+-1"},
    {"n_string_unescaped_ctrl_char.json", "raw control bytes pass through strings"},
    {"n_string_unescaped_newline.json", "raw control bytes pass through strings"},
    {"n_string_unescaped_tab.json", "raw control bytes pass through strings"},
};

// Recurses into array elements and object members and returns true at the first infinite or NaN
// number anywhere inside.
bool holdsNonFiniteNumber(const JsonValue& value) {
    if (value.kind() == JsonKind::Number) return !std::isfinite(value.numberValue());
    for (const JsonValue& element : value.asArray())
        if (holdsNonFiniteNumber(element)) return true;
    for (const auto& member : value.objectValue())
        if (holdsNonFiniteNumber(member.second)) return true;
    return false;
}

TEST(JsonWriting, TextMadeValidUtf8) {
    // Each byte of an invalid sequence becomes its own U+FFFD (EF BF BD): the overlong pair gives
    // two, the encoded surrogate three, the four-byte value past U+10FFFF four, and the truncated
    // start two.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB9"},
        {"a\xE9" "b", "a\xEF\xBF\xBD" "b"},                  // Latin-1
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // past U+10FFFF
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // cut short
        {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(validUtf8Text(text), valid) << text;
        // isValidUtf8 must agree with the repair: true exactly when repairing leaves the text
        // unchanged.
        EXPECT_EQ(isValidUtf8(text), text == valid) << text;
    }
}

// Runs every file of the suite directory through the parser; the directory's iteration order does
// not matter because surprises are collected in a sorted set.
TEST(JsonCorpus, PublicParsingSuite) {
    std::set<std::string> unexpected;
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testing::testDataPath("json/test_parsing"))) {
        std::string name = entry.path().filename().string();
        std::string text = readTextFile(entry.path());
        bool ok = false;
        JsonValue value = parseJson(text, &ok);
        ++seen;
        if (ok) {
            // Round trip: what was parsed writes back to text that parses to the same value.
            std::string written = dumped(value);
            bool again = false;
            JsonValue reparsed = parseJson(written, &again);
            EXPECT_TRUE(again) << name;
            // Non-finite numbers are written as null; every other value must come back equal.
            if (!holdsNonFiniteNumber(value)) {
                EXPECT_TRUE(reparsed == value) << name << " -> " << written;
            }
        }
        bool twice = false;
        // Parsing the same text a second time must give the same verdict.
        parseJson(text, &twice);
        EXPECT_EQ(ok, twice) << name;
        // File names lead with y for must-accept and n for must-reject; files with other prefixes
        // are only checked for round trip and repeatability.
        if (name[0] == 'y' && !ok) unexpected.insert(name + ": rejected");
        if (name[0] == 'n' && ok && !lenientAcceptances.count(name)) unexpected.insert(name + ": accepted");
        // A listed leniency that no longer applies is reported too, so the table stays in step
        // with the parser.
        if (name[0] == 'n' && !ok && lenientAcceptances.count(name)) unexpected.insert(name + ": now rejected");
    }
    // A fixed count catches a missing, partial or grown test data directory.
    EXPECT_EQ(seen, 318u);
    // Each unexpected outcome is reported separately, in name order.
    for (const std::string& line : unexpected) ADD_FAILURE() << line;
}

} // namespace
} // namespace crashreporter
