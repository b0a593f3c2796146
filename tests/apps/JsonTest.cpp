// The scenario files' JSON reader: what it accepts, what it refuses and with which message.
#include <gtest/gtest.h>

#include <string>

#include "platform/scenario/Json.h"

namespace platform {
namespace scenario {
namespace {

// Feeds literal texts to ParseJson and checks the filled JsonValue tree or the entire error
// message, so the wording and the byte offset are part of what is tested. Tests share no state:
// each declares its own value and error string, and the depth, size and failed-parse tests reuse
// theirs over several parses. Nested builds arrays inside arrays for the depth test, so Nested(2)
// is "[[]]".
std::string Nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonTest, ReadsEveryKindOfValue) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(
        ParseJson(" {\"a\" : [1, -2.5e1, true, false, null], \"b\": {\"c\": \"x\"}}\r\n", v, error))
        << error;
    ASSERT_TRUE(v.IsObject());
    ASSERT_EQ(v.members.size(), 2u);
    EXPECT_EQ(v.members[0].first, "a");  // file order kept
    const JsonValue* a = v.Find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->IsArray());
    ASSERT_EQ(a->items.size(), 5u);
    EXPECT_EQ(a->items[0].number, 1);
    // -2.5e1 is -2.5 times 10, and -25 is exact in a double, so plain equality works.
    EXPECT_EQ(a->items[1].number, -25);
    EXPECT_TRUE(a->items[2].boolean);
    EXPECT_EQ(a->items[3].kind, JsonValue::Kind::Bool);
    EXPECT_FALSE(a->items[3].boolean);
    EXPECT_EQ(a->items[4].kind, JsonValue::Kind::Null);
    ASSERT_NE(v.Find("b"), nullptr);
    ASSERT_NE(v.Find("b")->Find("c"), nullptr);
    EXPECT_EQ(v.Find("b")->Find("c")->text, "x");
    EXPECT_EQ(v.Find("missing"), nullptr);
    EXPECT_EQ(a->Find("a"), nullptr);  // not an object
}

TEST(JsonTest, GoodTexts) {
    struct Case {
        const char* json;
        std::string text;  // the string value it holds
    };
    const Case cases[] = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xEF\xBB\xBF\"bom\"", "bom"},  // a leading byte-order mark is skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        JsonValue v;
        std::string error;
        ASSERT_TRUE(ParseJson(c.json, v, error)) << error;
        EXPECT_EQ(v.kind, JsonValue::Kind::String);
        EXPECT_EQ(v.text, c.text);
    }
}

TEST(JsonTest, GoodNumbers) {
    // The expected values are exact in a double, such as -1.25e2 = -125 and 5e-1 = 0.5, so the
    // comparison needs no tolerance. -0 compares equal to 0, so the sign of zero is not checked.
    const std::pair<const char*, double> cases[] = {
        {"0", 0},          {"-0", 0},      {"10", 10},    {"0.5", 0.5},
        {"-1.25e2", -125}, {"2E+3", 2000}, {"5e-1", 0.5},
    };
    for (const auto& [json, number] : cases) {
        SCOPED_TRACE(json);
        JsonValue v;
        std::string error;
        ASSERT_TRUE(ParseJson(json, v, error)) << error;
        EXPECT_EQ(v.kind, JsonValue::Kind::Number);
        EXPECT_EQ(v.number, number);
    }
}

TEST(JsonTest, BadInputsAreRefusedWithTheirPlace) {
    struct Case {
        // A std::string and not a const char*, because the last row holds a zero byte at which a C
        // string would end.
        std::string json;
        std::string error;  // the whole message
    };
    // Offsets count bytes from 0. In {"a":1,} the comma is byte 6, so the brace standing where a
    // name should be is 7. A bad escape is placed at its backslash, a repeated member at its
    // opening quote, and a missing digit where it should stand: "1." gives 2, "1e+" gives 3.
    const Case cases[] = {
        {"", "offset 0: value expected"},
        {"   ", "offset 3: value expected"},
        {"{", "offset 1: member name expected"},
        {"{\"a\":1,}", "offset 7: member name expected"},
        {"{\"a\" 1}", "offset 5: ':' expected"},
        {"{\"a\":1 \"b\":2}", "offset 7: ',' or '}' expected"},
        {"{\"a\":1,\"a\":2}", "offset 7: member \"a\" repeated"},
        {"[1,]", "offset 3: unexpected character ']'"},
        {"[1 2]", "offset 3: ',' or ']' expected"},
        {"{} x", "offset 3: text after the value"},
        {"nul", "offset 0: unexpected character 'n'"},
        {"'a'", "offset 0: unexpected character '''"},
        {"\"abc", "offset 4: unterminated string"},
        {"\"a\\q\"", "offset 2: bad escape"},
        {"\"\\u12\"", "offset 1: short \\u escape"},
        {"\"\\u12G4\"", "offset 1: bad \\u escape"},
        {"\"\\ud800\"", "offset 1: lone surrogate"},
        {"\"\\udc00\"", "offset 1: lone surrogate"},
        {"\"\\ud800x\"", "offset 1: lone surrogate"},
        {"\"\\ud800\\u0041\"", "offset 1: bad surrogate pair"},
        {"\"a\x01\"", "offset 2: control character in a string"},
        {"\"a\nb\"", "offset 2: control character in a string"},
        {"\"\xFF\"", "offset 1: invalid UTF-8 in a string"},
        {"\"\x80\"", "offset 1: invalid UTF-8 in a string"},              // stray continuation byte
        {"\"\xC0\xAF\"", "offset 1: invalid UTF-8 in a string"},          // overlong '/'
        {"\"\xE0\x80\xAF\"", "offset 1: invalid UTF-8 in a string"},      // overlong, 3 bytes
        {"\"\xED\xA0\x80\"", "offset 1: invalid UTF-8 in a string"},      // encoded surrogate
        {"\"\xF4\x90\x80\x80\"", "offset 1: invalid UTF-8 in a string"},  // past U+10FFFF
        {"\"\xE2\x82\"", "offset 1: invalid UTF-8 in a string"},          // cut short
        {"01", "offset 0: number with a leading zero"},
        {"-01", "offset 1: number with a leading zero"},
        {"-", "offset 1: digits expected"},
        {"1.", "offset 2: digits expected after '.'"},
        {"1e", "offset 2: digits expected in the exponent"},
        {"1e+", "offset 3: digits expected in the exponent"},
        {"1e999", "offset 5: number out of range"},
        {"+1", "offset 0: unexpected character '+'"},
        {".5", "offset 0: unexpected character '.'"},
        {std::string("[\0]", 3), "offset 1: unexpected byte 0x00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        JsonValue v;
        std::string error;
        EXPECT_FALSE(ParseJson(c.json, v, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(JsonTest, NestingIsLimited) {
    JsonValue v;
    std::string error;
    // The limit itself is accepted, one level more is not. The bracket that opens level
    // kJsonMaxDepth + 1 sits at offset kJsonMaxDepth, as offsets start at 0.
    EXPECT_TRUE(ParseJson(Nested(kJsonMaxDepth), v, error)) << error;
    EXPECT_FALSE(ParseJson(Nested(kJsonMaxDepth + 1), v, error));
    EXPECT_EQ(error, "offset " + std::to_string(kJsonMaxDepth) + ": nested too deeply");

    // Objects count as arrays do, and a deep attack stops at the limit, not at the stack's end.
    std::string objects;
    // The <= opens kJsonMaxDepth + 1 objects and closes none, so the depth error has to come
    // before the parser finds the text unfinished.
    for (int i = 0; i <= kJsonMaxDepth; ++i) objects += "{\"a\":";
    EXPECT_FALSE(ParseJson(objects, v, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
    EXPECT_FALSE(ParseJson(std::string(200000, '['), v, error));
    EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
}

TEST(JsonTest, InputSizeIsLimited) {
    JsonValue v;
    std::string error;
    // The two quotes make up the 2 bytes, so the text is exactly kJsonMaxInput long.
    std::string big = "\"" + std::string(kJsonMaxInput - 2, 'a') + "\"";
    ASSERT_EQ(big.size(), kJsonMaxInput);
    EXPECT_TRUE(ParseJson(big, v, error)) << error;
    // A trailing blank is otherwise allowed, so only the size can cause the refusal.
    big += " ";
    EXPECT_FALSE(ParseJson(big, v, error));
    EXPECT_EQ(error, "offset 0: file larger than 1 MiB");
}

TEST(JsonTest, AFailedParseLeavesNoHalfValue) {
    JsonValue v;
    std::string error;
    // Fills v first: the failing parse below must drop this older member as well as the 1 and 2 it
    // reads before the x.
    ASSERT_TRUE(ParseJson("{\"a\":1}", v, error));
    EXPECT_FALSE(ParseJson("[1, 2, x]", v, error));
    EXPECT_EQ(v.kind, JsonValue::Kind::Null);
    EXPECT_TRUE(v.items.empty());
    EXPECT_TRUE(v.members.empty());
}

}  // namespace
}  // namespace scenario
}  // namespace platform
