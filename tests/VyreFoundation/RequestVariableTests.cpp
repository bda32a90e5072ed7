#include <gtest/gtest.h>

#include "FoundationTestSupport.hpp"
#include "VyreFoundation/Variables/JSONPath.hpp"
#include "VyreFoundation/Variables/RequestVariables.hpp"
#include "VyreFoundation/Variables/VariableCapture.hpp"

namespace vyre {
namespace {

using testing::decodeFailure;
using testing::roundTrip;
using namespace RequestVariables;
using Kind = VariableCapture::Kind;
using namespace std::string_literals;

TEST(RequestVariables, NamesAndPlaceholders) {
    const std::pair<const char*, bool> validity[] = {
        {"", false},       {"user id", false}, {"a/b", false},        {"a{", false},       {" token", false},
        {"user.id", true}, {"api-key_2", true}, {"\u0442\u043e\u043a\u0435\u043d", true}, {"caf\u00e9", true},
        {"\u0663\u0664", true},  // Arabic-Indic digits
        {"\u00bd", true},        // a numeric sign
        {"a\u0301", true},       // a letter with a combining accent is one character
        {"a\tb", false},
    };
    for (const auto& [name, valid] : validity) EXPECT_EQ(isValidName(name), valid) << name;

    const struct {
        const char* text;
        std::vector<Placeholder> expected;
    } cases[] = {
        {"{{a}}", {{0, 5, "a"}}},
        {"{{ a }}", {{0, 7, "a"}}},
        {"{{\ta\u00a0}}", {{0, 8, "a"}}},
        {"{{{a}}}", {{1, 6, "a"}}},
        {"{{a b}}", {}},
        {"{{}}", {}},
        {"{{a/b}}", {}},
        {"{{a", {}},
        {"{{a {{b}}", {{4, 9, "b"}}},
        {"{{a}}{{a}}", {{0, 5, "a"}, {5, 10, "a"}}},
        {"x{{ {b}} {{c}}", {{9, 14, "c"}}},
        {"{{{{{{{{x}}", {{6, 11, "x"}}},
        {"{{a}b}} {{c}}", {{8, 13, "c"}}},
    };
    for (const auto& test : cases) EXPECT_EQ(placeholders(test.text), test.expected) << test.text;
    EXPECT_EQ(names("{{b}} {{a}} {{b}}"), (std::vector<std::string>{"b", "a"}));

    // Long runs of braces are searched in one pass.
    const std::string braces(200000, '{');
    EXPECT_TRUE(placeholders(braces + "}}").empty());
    EXPECT_EQ(placeholders(braces + "x}}").size(), 1u);
}

TEST(RequestVariables, FillsTextsAndRequests) {
    const RequestVariableValues values = {{"term", "caf\u00e9 & more"}, {"a", "{{b}}"}, {"b", "B"}, {"line", "x\r\ny\0z"s}};
    EXPECT_EQ(substitute(values, "https://api.example.com/?q={{ term }}&x={{missing}}"),
              "https://api.example.com/?q=caf\u00e9 & more&x={{missing}}");
    EXPECT_EQ(substitute(values, "{{a}}{{a}}"), "{{b}}{{b}}");
    EXPECT_EQ(substitute({}, "{{a}}"), "{{a}}");
    EXPECT_EQ(headerSafeValue(std::string("a\r\nb\0c\td", 8)), "abc\td");

    RepeatableRequest request;
    request.method = "{{b}}";
    request.name = "{{b}}";
    request.urlString = "https://api.example.com/{{line}}";
    request.headers = {{"X-{{b}}", "v {{line}}"}, {"Authorization", "Bearer {{ missing }}"}};
    request.body = SharedBytes(std::string("{\"q\":\"{{line}}\"}"));
    request.captures = {{UUID::random(), "{{b}}", Kind::header, "{{b}}"}};

    const RepeatableRequest filled = substitute(values, request);
    EXPECT_EQ(filled.urlString, "https://api.example.com/x\r\ny\0z"s);
    EXPECT_EQ(filled.headers, (std::vector<OrderedRequestHeader>{{"X-B", "v xyz"}, {"Authorization", "Bearer {{ missing }}"}}));
    EXPECT_EQ(filled.body->view(), "{\"q\":\"x\r\ny\0z\"}"s);
    EXPECT_EQ(filled.method, "{{b}}");
    EXPECT_EQ(filled.name, "{{b}}");
    EXPECT_EQ(filled.captures, request.captures);
    EXPECT_EQ(filled.id, request.id);

    // Bodies that are not UTF-8 text, or that hold no "{{", stay byte for byte.
    RepeatableRequest binary = request;
    binary.body = SharedBytes(std::string("\xff{{b}}\xfe", 7));
    EXPECT_EQ(substitute(values, binary).body, binary.body);
    RepeatableRequest plain = request;
    plain.body = SharedBytes(std::string("no placeholders"));
    EXPECT_EQ(substitute(values, plain).body->data(), plain.body->data());
    EXPECT_EQ(substitute({}, request), request);

    RepeatableRequest uses;
    uses.urlString = "https://h/{{a}}";
    uses.headers = {{"X", "{{b}} {{a}}"}};
    uses.body = SharedBytes(std::string("{{c}}"));
    EXPECT_EQ(referencedNames(uses), (std::vector<std::string>{"a", "b", "c"}));
    uses.body = SharedBytes(std::string("\xff{{d}}", 6));
    EXPECT_EQ(referencedNames(uses), (std::vector<std::string>{"a", "b"}));
}

TEST(RequestVariables, SecretLookingNames) {
    for (const char* name : {"Authorization", "refreshToken", "API_KEY", "monkey", "author", "sessionId", "JWT", "passwd"})
        EXPECT_TRUE(isLikelySecret(name)) << name;
    for (const char* name : {"userName", "base", "page", "host"}) EXPECT_FALSE(isLikelySecret(name)) << name;
}

TEST(JSONPath, ParsesPathTexts) {
    using C = JSONPath::Component;
    const struct {
        const char* text;
        std::optional<std::vector<C>> expected;
    } cases[] = {
        {"$", std::vector<C>{}},
        {"", std::vector<C>{}},
        {" \t ", std::vector<C>{}},
        {"$.data.token", std::vector<C>{"data", "token"}},
        {"data.token", std::vector<C>{"data", "token"}},
        {".data.token", std::vector<C>{"data", "token"}},
        {"$['data'][\"token\"]", std::vector<C>{"data", "token"}},
        {"$.items[0].id", std::vector<C>{"items", std::int64_t{0}, "id"}},
        {"$.items[-1]", std::vector<C>{"items", std::int64_t{-1}}},
        {"[ +2 ]", std::vector<C>{std::int64_t{2}}},
        {"$['a.b']", std::vector<C>{"a.b"}},
        {"$[ 'a' ]", std::vector<C>{"a"}},
        {"$['']", std::vector<C>{""}},
        {"$.first name", std::vector<C>{"first name"}},
        {"$.a]b", std::vector<C>{"a]b"}},
        {"$[9223372036854775807]", std::vector<C>{std::int64_t{9223372036854775807}}},
        {"$..a", std::nullopt},
        {"$.a.", std::nullopt},
        {"$.[0]", std::nullopt},
        {"$[]", std::nullopt},
        {"$['a", std::nullopt},
        {"$['a']x", std::nullopt},
        {"$[1.5]", std::nullopt},
        {"$[-]", std::nullopt},
        {"$[+-1]", std::nullopt},
        {"$[9223372036854775808]", std::nullopt},
        {"$x", std::nullopt},
        {"$ .a", std::nullopt},
        {"$[0", std::nullopt},
        {"$[", std::nullopt},
    };
    for (const auto& test : cases) {
        const auto parsed = JSONPath::parse(test.text);
        if (!test.expected) {
            EXPECT_EQ(parsed, std::nullopt) << test.text;
        } else {
            ASSERT_TRUE(parsed) << test.text;
            EXPECT_EQ(parsed->components(), *test.expected) << test.text;
        }
    }
}

TEST(JSONPath, ReadsValuesFromRealResponses) {
    const std::string body = R"({"data":{"token":"t1","n":5,"ok":true,"none":null,"list":[1,"a/b"],"obj":{"b":1,"a":2},"price":19.5,"neg":-7}})";
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"data.token", "t1"},
        {"$.data.n", "5"},
        {"$.data.ok", "true"},
        {"$.data.none", std::nullopt},
        {"$.data.list", R"([1,"a/b"])"},
        {"$.data.obj", R"({"a":2,"b":1})"},
        {"$.data.list[-1]", "a/b"},
        {"$.data.list[2]", std::nullopt},
        {"$.data.list[-3]", std::nullopt},
        {"$.data.list.0", std::nullopt},
        {"$.data.token[0]", std::nullopt},
        {"$.data.missing", std::nullopt},
        {"$.data.price", "19.5"},
        {"$.data.neg", "-7"},
        {"$", R"({"data":{"list":[1,"a/b"],"n":5,"neg":-7,"none":null,"obj":{"a":2,"b":1},"ok":true,"price":19.5,"token":"t1"}})"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(JSONPath::parse(path)->text(body), expected) << path;

    // An OAuth token answer and a paged list as APIs send them.
    const std::string oauth = R"({"access_token":"eyJhbGciOiJSUzI1NiJ9.e30.sig","token_type":"Bearer","expires_in":3600,"scope":"read write"})";
    EXPECT_EQ(JSONPath::parse("access_token")->text(oauth), "eyJhbGciOiJSUzI1NiJ9.e30.sig");
    EXPECT_EQ(JSONPath::parse("$.expires_in")->text(oauth), "3600");
    const std::string page = R"({"items":[{"id":"ord_1","total":{"amount":1250,"currency":"EUR"}},{"id":"ord_2"}],"next_cursor":null})";
    EXPECT_EQ(JSONPath::parse("$.items[0].total.currency")->text(page), "EUR");
    EXPECT_EQ(JSONPath::parse("items[-1].id")->text(page), "ord_2");
    EXPECT_EQ(JSONPath::parse("$.next_cursor")->text(page), std::nullopt);

    EXPECT_EQ(JSONPath::parse("$")->text(R"("just a string")"), "just a string");
    EXPECT_EQ(JSONPath::parse("$")->text("not json"), std::nullopt);
    EXPECT_EQ(JSONPath::parse("$")->text(""), std::nullopt);
}

CapturedResponse response(std::vector<OrderedRequestHeader> headers, std::optional<std::string> body = std::nullopt) {
    CapturedResponse captured;
    captured.statusCode = 200;
    captured.headers = std::move(headers);
    if (body) captured.body = SharedBytes(*body);
    return captured;
}

TEST(VariableCapture, EvaluatesHeadersCookiesAndPaths) {
    const auto headers = response({{"Content-Type", " application/json "},
                                   {"content-type", "text/plain"},
                                   {"Set-Cookie", "sid=first; Path=/"},
                                   {"set-cookie", "sid=\"second\"; HttpOnly"},
                                   {"Set-Cookie", "SID=upper"},
                                   {"Set-Cookie", ";;empty=; Secure"},
                                   {"Set-Cookie", "noequals; a=b"},
                                   {"Set-Cookie", " spaced = v ; x"}},
                                  R"({"id":42})");
    const struct {
        Kind kind;
        const char* expression;
        std::optional<std::string> expected;
    } cases[] = {
        {Kind::header, "content-type", " application/json "},
        {Kind::header, " CONTENT-TYPE\t", " application/json "},
        {Kind::header, "X-Missing", std::nullopt},
        {Kind::cookie, "sid", "second"},
        {Kind::cookie, "SID", "upper"},
        {Kind::cookie, "empty", ""},
        {Kind::cookie, "noequals", std::nullopt},
        {Kind::cookie, "a", std::nullopt},
        {Kind::cookie, "spaced", "v"},
        {Kind::jsonPath, "$.id", "42"},
        {Kind::jsonPath, "$..id", std::nullopt},
        {Kind::jsonPath, "   ", std::nullopt},
    };
    for (const auto& test : cases) {
        const VariableCapture capture{UUID::random(), "v", test.kind, test.expression};
        EXPECT_EQ(capture.value(headers), test.expected) << test.expression;
    }
    EXPECT_EQ((VariableCapture{UUID::random(), "v", Kind::jsonPath, "$"}).value(response({})), std::nullopt);
    EXPECT_EQ((VariableCapture{UUID::random(), "v", Kind::jsonPath, "$"}).value(response({}, "<html>")), std::nullopt);
}

TEST(VariableCapture, ValidityAndJSONForm) {
    const std::pair<VariableCapture, bool> cases[] = {
        {{UUID(), " token ", Kind::jsonPath, "$.id"}, true},
        {{UUID(), "to ken", Kind::jsonPath, "$.id"}, false},
        {{UUID(), "a/b", Kind::header, "X"}, false},
        {{UUID(), "", Kind::header, "X"}, false},
        {{UUID(), "t", Kind::cookie, " \t "}, false},
        {{UUID(), "t", Kind::cookie, "\n"}, true},  // line breaks are not trimmed
    };
    for (const auto& [capture, valid] : cases) EXPECT_EQ(capture.isValid(), valid) << capture.variable << "|" << capture.expression;

    const VariableCapture capture{*UUID::parse("00000000-0000-4000-8000-00000000000C"), "orderID", Kind::cookie, "sid"};
    EXPECT_EQ(encodeJSON(capture),
              R"({"id":"00000000-0000-4000-8000-00000000000C","variable":"orderID","kind":"cookie","expression":"sid"})");
    EXPECT_EQ(roundTrip(capture), capture);
    std::vector<std::string> kinds;
    for (Kind kind : kAllVariableCaptureKinds) kinds.emplace_back(rawValue(kind));
    EXPECT_EQ(kinds, (std::vector<std::string>{"json", "header", "cookie"}));
    EXPECT_EQ(decodeFailure<VariableCapture>(R"({"id":"00000000-0000-4000-8000-00000000000C","variable":"v","kind":"jsonPath","expression":"e"})")
                  .kind(),
              JSONDecodeError::Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<VariableCapture>(R"({"id":"00000000-0000-4000-8000-00000000000C","variable":"v","kind":"json"})").kind(),
              JSONDecodeError::Kind::keyNotFound);
}

}  // namespace
}  // namespace vyre
