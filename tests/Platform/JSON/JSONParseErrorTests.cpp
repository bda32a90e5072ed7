#include <gtest/gtest.h>

#include "Platform/JSON/JSONValue.hpp"

using namespace vyre;

namespace {

std::string parseFailure(std::string_view text) {
    try {
        JSONValue::parse(text);
    } catch (const JSONParseError& error) {
        return error.reason();
    }
    return "(parsed)";
}

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

}  // namespace

TEST(JSONParseErrors, TextThatIsNotOneValue) {
    struct Case {
        std::string text;
        std::string reason;
    };
    const Case cases[] = {
        {"", "Unexpected end of input, expected a JSON value"},
        {"  \n ", "Unexpected end of input, expected a JSON value"},
        {"{} x", "Unexpected text after the JSON value"},
        {"1 2", "Unexpected text after the JSON value"},
        {"01", "Unexpected text after the JSON value"},
        {"[1,]", "Unexpected ']', expected a JSON value"},
        {"[1 2]", "Unexpected '2', expected ',' or ']' in array"},
        {"[1", "Unexpected end of input, expected ',' or ']' in array"},
        {R"({"a" 1})", "Unexpected '1', expected ':' after object key"},
        {"{a:1}", "Unexpected 'a', expected a string key in object"},
        {R"({"a":1,})", "Unexpected '}', expected a string key in object"},
        {R"({"a":1 "b":2})", "Unexpected '\"', expected ',' or '}' in object"},
        {"tru", "Unexpected 't', expected a JSON value"},
        {"nul", "Unexpected 'n', expected a JSON value"},
        {"NaN", "Unexpected 'N', expected a JSON value"},
        {"Infinity", "Unexpected 'I', expected a JSON value"},
        {"+1", "Unexpected '+', expected a JSON value"},
        {".5", "Unexpected '.', expected a JSON value"},
        {"-", "Invalid number"},
        {"1.", "Invalid number"},
        {"1.e5", "Invalid number"},
        {"1e", "Invalid number"},
        {"1e+", "Invalid number"},
        {"\xef\xbb\xbf{}", "Unexpected byte 0xEF, expected a JSON value"},
        {"\"abc", "Unterminated string"},
        {"\"a\tb\"", "Unescaped control character in string"},
        {"\"a\nb\"", "Unescaped control character in string"},
        {R"("\x")", "Invalid escape sequence"},
        {R"("\u12")", "Invalid \\u escape"},
        {R"("\u12G4")", "Invalid \\u escape"},
        {R"("\ud800")", "Unpaired surrogate in \\u escape"},
        {R"("\udc00\ud800")", "Unpaired surrogate in \\u escape"},
        {R"("\ud800\u0041")", "Unpaired surrogate in \\u escape"},
        {R"("\ud800\n")", "Unpaired surrogate in \\u escape"},
        {"\"\xff\"", "Invalid UTF-8 in string"},
        {"\"\x80\"", "Invalid UTF-8 in string"},
        {"\"\xc0\xaf\"", "Invalid UTF-8 in string"},          // overlong "/"
        {"\"\xe0\x80\xaf\"", "Invalid UTF-8 in string"},      // overlong "/"
        {"\"\xed\xa0\x80\"", "Invalid UTF-8 in string"},      // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "Invalid UTF-8 in string"},  // above U+10FFFF
        {"\"\xe2\x82\"", "Invalid UTF-8 in string"},          // cut short
        {"\"\xe2\x82", "Invalid UTF-8 in string"},
        {std::string("[\0]", 3), "Unexpected byte 0x00, expected a JSON value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseFailure(c.text), c.reason);
    }
}

TEST(JSONParseErrors, MessageGivesThePosition) {
    try {
        JSONValue::parse("{\n  \"a\": x}");
        FAIL() << "parsed";
    } catch (const JSONParseError& error) {
        EXPECT_EQ(error.offset(), 9u);
        EXPECT_EQ(error.line(), 2u);
        EXPECT_EQ(error.column(), 8u);
        EXPECT_STREQ(error.what(), "Unexpected 'x', expected a JSON value (line 2, column 8, byte 9)");
    }
}

TEST(JSONParseErrors, NestingIsLimited) {
    struct Case {
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {nested(512, "[", "", "]"), true},
        {nested(513, "[", "", "]"), false},
        {nested(512, "{\"a\":", "1", "}"), true},
        {nested(513, "{\"a\":", "1", "}"), false},
        {nested(300, "[{\"k\":", "[]", "}]"), false},  // 601 levels, mixed
        // A bomb far deeper than any stack could take: fails, does not crash.
        {std::string(1'000'000, '['), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.size());
        const std::string reason = parseFailure(c.text);
        if (c.parses) {
            EXPECT_EQ(reason, "(parsed)");
        } else {
            EXPECT_EQ(reason, "Nesting deeper than 512 levels");
        }
    }
}

TEST(JSONParseErrors, LongInputsParse) {
    // Long strings, numbers and containers take one pass each.
    const std::string longString = "\"" + std::string(1 << 20, 'a') + "\\n" + std::string(1 << 20, 'b') + "\"";
    EXPECT_EQ(JSONValue::parse(longString).stringValue()->size(), (2u << 20) + 1);
    const std::string longNumber = "0." + std::string(100'000, '0') + "1";
    EXPECT_EQ(JSONValue::parse(longNumber).kind(), JSONValue::Kind::floating);
    const std::string wholeLongNumber = "1" + std::string(100'000, '0') + "e-100000";
    EXPECT_EQ(JSONValue::parse(wholeLongNumber), JSONValue(1));
    std::string manyMembers = "{";
    for (int i = 0; i < 100'000; ++i) manyMembers += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    manyMembers += "}";
    const JSONValue object = JSONValue::parse(manyMembers);
    EXPECT_EQ(object.objectValue()->size(), 100'000u);
    EXPECT_EQ(object["k99999"]->intValue(), 99999);
}
