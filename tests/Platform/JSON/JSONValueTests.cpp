#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "Platform/JSON/JSONValue.hpp"

using namespace vyre;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

TEST(JSONValueNumbers, DecodeWholeNumbersAsIntegersWhateverTheNotation) {
    struct Case {
        const char* text;
        JSONValue expected;
    };
    const Case cases[] = {
        {"3", 3},
        {"3.0", 3},
        {"3e0", 3},
        {"1E2", 100},
        {"1.50e1", 15},
        {"0.5e1", 5},
        {"100e-2", 1},
        {"-0", 0},
        {"0e99999", 0},
        {"0.0", 0.0},
        {"-0.0", -0.0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807.0", INT64_MAX},
        {"92233720368547758.07e2", INT64_MAX},
        {"-9.223372036854775808e18", INT64_MIN},
        {"3.5", 3.5},
        {"0.1", 0.1},
        {"2.5E-3", 0.0025},
        {"1e300", 1e300},
        {"1e19", 1e19},
        {"9223372036854775808", 9223372036854775808.0},
        {"-9223372036854775809", -9223372036854775808.0},
        {"1.0000000000000000001", 1.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"5e-324", 5e-324},
        {"1e-400", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const JSONValue value = JSONValue::parse(c.text);
        EXPECT_EQ(value.kind(), c.expected.kind());
        EXPECT_EQ(value, c.expected);
    }
    EXPECT_TRUE(std::signbit(*JSONValue::parse("-1e-400").doubleValue()));
}

TEST(JSONValueNumbers, NumbersBeyondADoubleFailTheWholeParse) {
    for (const char* text : {"1e400", "-1e400", "1.7976931348623159e308", "[1, {\"a\": 1e400}]", "1e1000000000000"}) {
        SCOPED_TRACE(text);
        try {
            JSONValue::parse(text);
            ADD_FAILURE() << "parsed";
        } catch (const JSONParseError& error) {
            EXPECT_NE(error.reason().find("too large for a double"), std::string::npos) << error.what();
        }
    }
}

TEST(JSONValueNumbers, WritesShortestTextWithoutTrailingFraction) {
    struct Case {
        JSONValue value;
        const char* text;
    };
    const Case cases[] = {
        {3.0, "3"},
        {0.0, "0.0"},
        {-0.0, "0.0"},
        {3.5, "3.5"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {123.456, "123.456"},
        {123456.789e3, "123456789"},
        {1e15, "1000000000000000"},
        {9007199254740993.0, "9007199254740992"},
        {1e16, "1e+16"},
        {1e20, "1e+20"},
        {-1.5e300, "-1.5e+300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1e-05"},
        {1e-7, "1e-07"},
        {2.5e-10, "2.5e-10"},
        {5e-324, "5e-324"},
        {INT64_MIN, "-9223372036854775808"},
        {INT64_MAX, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value.jsonString(), c.text);
        // Every written number reads back as the same number.
        EXPECT_EQ(*JSONValue::parse(c.value.jsonString()).doubleValue(), *c.value.doubleValue());
    }
}

TEST(JSONValueNumbers, ANumberThatUnderflowsReadsBackAsTheSameZero) {
    for (const char* text : {"1e-400", "-1e-400", "[0.0,-0.0,{\"a\":-1e-999}]"}) {
        SCOPED_TRACE(text);
        const JSONValue value = JSONValue::parse(text);
        const std::string written = value.jsonString();
        EXPECT_EQ(written.find("-0"), std::string::npos) << written;
        EXPECT_EQ(JSONValue::parse(written), value) << written;
    }
    EXPECT_EQ(JSONValue::parse("-1e-400").jsonString(), "0.0");
}

TEST(JSONValueNumbers, WholeDoubleReadsBackAsADifferentValue) {
    const JSONValue three = 3.0;
    const JSONValue back = JSONValue::parse(three.jsonString());
    EXPECT_EQ(back.kind(), JSONValue::Kind::integer);
    EXPECT_EQ(back, JSONValue(3));
    EXPECT_NE(back, three);
}

TEST(JSONValueNumbers, IntValueTakesWholeDoublesInRange) {
    struct Case {
        JSONValue value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {7, 7},
        {2.0, 2},
        {-2.0, -2},
        {2.5, std::nullopt},
        {1e19, std::nullopt},
        {-9223372036854775808.0, INT64_MIN},
        {9223372036854775808.0, std::nullopt},
        {kNaN, std::nullopt},
        {kInfinity, std::nullopt},
        {"2", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.jsonString());
        EXPECT_EQ(c.value.intValue(), c.expected);
    }
}

TEST(JSONValueWriting, KeysInCaseInsensitiveNumericOrder) {
    struct Case {
        std::vector<std::string> keys;
        std::string expected;
    };
    const Case cases[] = {
        {{"type", "id", "result"}, R"({"id":0,"result":0,"type":0})"},
        {{"a10", "a9", "a1"}, R"({"a1":0,"a9":0,"a10":0})"},
        {{"file10.txt", "file2.txt", "File1.txt"}, R"({"File1.txt":0,"file2.txt":0,"file10.txt":0})"},
        {{"B", "a", "C"}, R"({"a":0,"B":0,"C":0})"},
        {{"b", "B"}, R"({"B":0,"b":0})"},
        {{"x1", "x01"}, R"({"x01":0,"x1":0})"},
        {{"10", "a", "9", "1a"}, R"({"1a":0,"9":0,"10":0,"a":0})"},
        {{"ab", "a_b", "a"}, R"({"a":0,"a_b":0,"ab":0})"},
        {{"é", "f", "É", "e"}, R"({"e":0,"f":0,"É":0,"é":0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        JSONObject object;
        for (const auto& key : c.keys) object.set(key, 0);
        EXPECT_EQ(JSONValue(object).jsonString(), c.expected);
    }
}

TEST(JSONValueWriting, StringEscapes) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"tools/list", R"("tools/list")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"é € 😀 \u2028", "\"é € 😀 \u2028\""},
        // Ill-formed bytes would make the text invalid JSON.
        {"a\xff" "b\xc3", "\"a\uFFFDb\uFFFD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(JSONValue(c.text).jsonString(), c.json);
        if (c.text.find('\xff') == std::string::npos) {
            EXPECT_EQ(*JSONValue::parse(c.json).stringValue(), c.text);
        }
    }
}

TEST(JSONValueParsing, StringEscapesDecode) {
    struct Case {
        const char* json;
        std::string text;
    };
    const Case cases[] = {
        {R"("\u00e9\u00E9")", "éé"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("a\/b")", "a/b"},
        {R"("\u0000")", std::string("\0", 1)},
        {R"("\"\\\b\f\n\r\t")", "\"\\\b\f\n\r\t"},
        {"\"é😀\"", "é😀"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(*JSONValue::parse(c.json).stringValue(), c.text);
    }
}

TEST(JSONValueWriting, NonFiniteDoubleAnywhereMakesTheTextNull) {
    const JSONValue cases[] = {
        kNaN,
        -kInfinity,
        JSONArray{1, kNaN},
        JSONObject{{"a", 1}, {"b", JSONObject{{"c", JSONArray{"x", JSONObject{{"d", kInfinity}}}}}}},
    };
    for (const auto& value : cases) {
        EXPECT_EQ(value.jsonString(), "null");
        EXPECT_EQ(value.jsonString({.prettyPrinted = true}), "null");
    }
}

TEST(JSONValueWriting, OptionsLayOutSortedText) {
    const JSONValue value = JSONObject{
        {"url", "http://a/b"},
        {"list", JSONArray{1, JSONObject{}, JSONArray{}, JSONObject{{"z", nullptr}, {"k", false}}}},
        {"empty", JSONObject{}},
    };
    EXPECT_EQ(value.jsonString(), R"({"empty":{},"list":[1,{},[],{"k":false,"z":null}],"url":"http://a/b"})");
    EXPECT_EQ(value.jsonString({.prettyPrinted = true}),
              "{\n"
              "  \"empty\" : {},\n"
              "  \"list\" : [\n"
              "    1,\n"
              "    {},\n"
              "    [],\n"
              "    {\n"
              "      \"k\" : false,\n"
              "      \"z\" : null\n"
              "    }\n"
              "  ],\n"
              "  \"url\" : \"http:\\/\\/a\\/b\"\n"
              "}");
}

TEST(JSONValueEquality, CasesPayloadsAndCanonicalEquivalence) {
    struct Case {
        const char* name;
        JSONValue a;
        JSONValue b;
        bool equal;
    };
    const Case cases[] = {
        {"integer and double", 1, 1.0, false},
        {"zero and negative zero", 0.0, -0.0, true},
        {"bool and integer", true, 1, false},
        {"null and null", nullptr, JSONValue::null(), true},
        {"null and empty string", nullptr, "", false},
        {"precomposed and decomposed", "caf\u00e9", "cafe\u0301", true},
        {"kelvin sign and K", "K", "\u212A", true},
        {"different text", "a", "b", false},
        {"different accents", "\u00e9", "\u00e8", false},
        {"ill-formed bytes", "\xff", "\xfe", false},
        {"member order", JSONObject{{"a", 1}, {"b", JSONArray{1, 2}}}, JSONObject{{"b", JSONArray{1, 2}}, {"a", 1}}, true},
        {"equivalent keys", JSONObject{{"caf\u00e9", 1}}, JSONObject{{"cafe\u0301", 1}}, true},
        {"extra member", JSONObject{{"a", 1}}, JSONObject{{"a", 1}, {"b", 1}}, false},
        {"member value", JSONObject{{"a", 1}}, JSONObject{{"a", 1.0}}, false},
        {"element order", JSONArray{1, 2}, JSONArray{2, 1}, false},
        {"nested equivalent text", JSONArray{JSONObject{{"k", "\u00c5"}}}, JSONArray{JSONObject{{"k", "A\u030a"}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        if (c.equal) {
            EXPECT_EQ(c.a.hashValue(), c.b.hashValue());
        }
    }
    const JSONValue nan = kNaN;
    EXPECT_NE(nan, nan);
}

TEST(JSONValueEquality, WorksAsAHashSetKey) {
    std::unordered_set<JSONValue> set;
    set.insert(JSONObject{{"x", 1}, {"y", "\u00e9"}});
    set.insert(JSONObject{{"y", "e\u0301"}, {"x", 1}});
    set.insert(-0.0);
    set.insert(0.0);
    set.insert(0);
    EXPECT_EQ(set.size(), 3u);
}

TEST(JSONValueReading, SubscriptsAndReaders) {
    const JSONValue value = JSONValue::parse(R"({"list":[10,"x",null],"flag":true,"caf\u00e9":1})");
    const JSONValue& list = *value["list"];
    EXPECT_EQ(list[0]->intValue(), 10);
    EXPECT_EQ(*list[1]->stringValue(), "x");
    EXPECT_TRUE(list[2]->isNull());
    EXPECT_EQ(list[-1], nullptr);
    EXPECT_EQ(list[3], nullptr);
    EXPECT_EQ(list["list"], nullptr);
    EXPECT_EQ(value[0], nullptr);
    EXPECT_EQ(value["missing"], nullptr);
    EXPECT_EQ(value["flag"]->boolValue(), true);
    EXPECT_EQ(value["list"]->boolValue(), std::nullopt);
    EXPECT_EQ(JSONValue(1).boolValue(), std::nullopt);
    EXPECT_EQ(JSONValue("true").boolValue(), std::nullopt);
    EXPECT_EQ(JSONValue(3).doubleValue(), 3.0);
    EXPECT_EQ(JSONValue("3").doubleValue(), std::nullopt);
    // A key in another canonically equivalent spelling finds the member.
    ASSERT_NE(value["cafe\u0301"], nullptr);
    EXPECT_EQ(value["cafe\u0301"]->intValue(), 1);
}

TEST(JSONValueBuilding, LiteralsAndDuplicateKeys) {
    const JSONValue value = JSONObject{
        {"a", 1},
        {"b", JSONArray{true, nullptr, 2.5, "s", std::optional<int>(), std::optional<std::string>("o")}},
        {"a", "second"},
        {"big", std::uint64_t(18446744073709551615ULL)},
        {"small", std::uint8_t(7)},
    };
    EXPECT_EQ(value.jsonString(), R"({"a":"second","b":[true,null,2.5,"s",null,"o"],"big":1.8446744073709552e+19,"small":7})");
    EXPECT_EQ(JSONValue::boolean(false).kind(), JSONValue::Kind::boolean);
    EXPECT_EQ(JSONValue::integer(1).kind(), JSONValue::Kind::integer);
    EXPECT_EQ(JSONValue::floating(1).kind(), JSONValue::Kind::floating);
    EXPECT_EQ(JSONValue::string("x").kind(), JSONValue::Kind::string);
    EXPECT_EQ(JSONValue::array({1, 2}).jsonString(), "[1,2]");
    EXPECT_EQ(JSONValue::object({{"type", "object"}, {"properties", JSONValue::object({{"a", 1}})}}).jsonString(),
              R"({"properties":{"a":1},"type":"object"})");
    EXPECT_TRUE(JSONValue().isNull());
}

TEST(JSONValueBuilding, CopiesAreIndependent) {
    JSONObject members{{"a", 1}};
    const JSONValue first = members;
    members.set("b", 2);
    members["a"] = "changed";
    const JSONValue second = members;
    EXPECT_EQ(first.jsonString(), R"({"a":1})");
    EXPECT_EQ(second.jsonString(), R"({"a":"changed","b":2})");

    JSONValue copy = second;
    copy = JSONArray{copy};
    EXPECT_EQ(second.jsonString(), R"({"a":"changed","b":2})");
    EXPECT_EQ(copy.jsonString(), R"([{"a":"changed","b":2}])");
}

TEST(JSONValueParsing, RepeatedKeyKeepsTheLastValue) {
    EXPECT_EQ(JSONValue::parse(R"({"a":1,"b":2,"a":3})").jsonString(), R"({"a":3,"b":2})");
}

TEST(JSONValueParsing, RoundTripsADocument) {
    const std::string text =
        R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","items":[{"n":-12,"x":0.25},[],{}],"ok":true,"url":"https://a.test/x?y=1"})";
    const JSONValue value = JSONValue::parse(text);
    EXPECT_EQ(value.jsonString(), text);
    const std::uint8_t bytes[] = {'[', '1', ']'};
    EXPECT_EQ(JSONValue::parse(std::span<const std::uint8_t>(bytes)), JSONValue(JSONArray{1}));
}

TEST(JSONValueBuilding, ObjectBuilderKeepsKeysUniqueAndOrdered) {
    JSONObject members;
    members.set("b", 1).set("a10", 2).set("a9", 3).set("caf\u00e9", 4);
    members["a"] = 5;
    members["b"] = 6;
    members.set("cafe\u0301", 7);  // the same key in decomposed form
    EXPECT_EQ(members.size(), 5u);
    EXPECT_EQ(JSONValue(members).jsonString(), R"({"a":5,"a9":3,"a10":2,"b":6,"café":7})");
    EXPECT_TRUE(members.erase("cafe\u0301"));
    EXPECT_FALSE(members.erase("missing"));
    EXPECT_FALSE(members.contains("caf\u00e9"));
    EXPECT_EQ(JSONValue(members).jsonString(), R"({"a":5,"a9":3,"a10":2,"b":6})");
}
