#include <gtest/gtest.h>

#include "JSONCodingTestSupport.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"

using namespace vyre;

namespace {

const UUID kRuleID = *UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const UUID kOtherID = *UUID::parse("0E984725-C51C-4BF4-9960-E1C80E27ABA0");
constexpr std::string_view kRuleIDText = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

using vyre::testing::decodeFailure;
using vyre::testing::roundTrip;

std::string withID(std::string_view body) {
    return std::string(R"({"id":")") + std::string(kRuleIDText) + "\"," + std::string(body) + "}";
}

BreakpointRule breakpointRule() {
    return {kRuleID, true, "Pause checkout", "api.shop.test/*", "POST", MatchMode::regex, true, false};
}

MapLocalRule mapLocalRule() {
    return {kRuleID, true, "Mock users", "api.shop.test/users", "GET", MatchMode::glob, ResponseSource::inlineBody,
            "", R"({"users":[]})", "application/json", 201, {{"X-A", "1"}, {"X-A", "2"}}, 5, std::nullopt};
}

RewriteAction actionOf(RewriteActionType type, RewritePhase phase) {
    RewriteAction result;
    result.id = kOtherID;
    result.type = type;
    result.phase = phase;
    return result;
}

}  // namespace

TEST(MatchModeCoding, IsTheBareRawText) {
    EXPECT_EQ(encodeJSON(MatchMode::glob), R"("glob")");
    EXPECT_EQ(encodeJSON(MatchMode::regex), R"("regex")");
    EXPECT_EQ(decodeJSON<MatchMode>(R"("regex")"), MatchMode::regex);
    for (std::string_view bad : {R"("Glob")", R"("wildcard")", R"("")"}) {
        EXPECT_EQ(decodeFailure<MatchMode>(bad).kind(), JSONDecodeError::Kind::dataCorrupted) << bad;
    }
    EXPECT_EQ(decodeFailure<MatchMode>("1").kind(), JSONDecodeError::Kind::typeMismatch);
}

TEST(BreakpointRuleCoding, WritesKeysInOrderAndReadsBack) {
    const auto rule = breakpointRule();
    EXPECT_EQ(encodeJSON(rule), withID(R"("isEnabled":true,"name":"Pause checkout","matchPattern":"api.shop.test\/*",)"
                                       R"("matchMethod":"POST","matchMode":"regex","interceptRequest":true,)"
                                       R"("interceptResponse":false)"));
    EXPECT_EQ(roundTrip(rule), rule);
}

TEST(BreakpointRuleCoding, PatternWithoutModeIsGlob) {
    const auto rule = decodeJSON<BreakpointRule>(
        withID(R"("isEnabled":true,"name":"n","matchPattern":"a","interceptRequest":true,"interceptResponse":true)"));
    EXPECT_EQ(rule.matchMode, MatchMode::glob);
    EXPECT_EQ(rule.matchMethod, std::nullopt);
}

TEST(BreakpointRuleCoding, ReadsTheOlderHostAndURLForm) {
    struct Case {
        std::string extra;
        std::optional<std::string> pattern;
    };
    const Case cases[] = {
        {R"("matchPattern":null,"matchURL":"/login","matchHost":"api.shop.test","matchMode":"regex")",
         "*api.shop.test*/login*"},
        {R"("matchHost":"  api.shop.test\t")", "*api.shop.test*"},
        {R"("matchURL":"/login")", "*/login*"},
        {R"("matchURL":"/a?b*")", "*/a?b**"},  // wildcards keep their meaning
        {R"("matchURL":"  ","matchHost":"")", std::nullopt},
        {R"("matchMode":"bogus")", std::nullopt},  // the mode is not looked at
        {R"("matchHost":"\u00A0h\u3000")", "*h*"},  // Unicode spaces trimmed
    };
    for (const auto& c : cases) {
        const auto rule = decodeJSON<BreakpointRule>(
            withID(R"("isEnabled":false,"name":"old","interceptRequest":true,"interceptResponse":false,)" + c.extra));
        EXPECT_EQ(rule.matchPattern, c.pattern) << c.extra;
        EXPECT_EQ(rule.matchMode, MatchMode::glob) << c.extra;
        // Written back in the current form, it reads back equal.
        const std::string written = encodeJSON(rule);
        EXPECT_EQ(written.find("matchURL"), std::string::npos);
        EXPECT_EQ(written.find("matchHost"), std::string::npos);
        EXPECT_EQ(decodeJSON<BreakpointRule>(written), rule);
    }
}

TEST(BreakpointRuleCoding, EmptyPatternStaysEmpty) {
    const auto rule = decodeJSON<BreakpointRule>(withID(
        R"("isEnabled":true,"name":"n","matchPattern":"","matchHost":"h","interceptRequest":true,"interceptResponse":true)"));
    EXPECT_EQ(rule.matchPattern, std::string());
}

TEST(BreakpointRuleCoding, AbsentPatternLosesARegexMode) {
    auto rule = breakpointRule();
    rule.matchPattern.reset();
    const auto decoded = roundTrip(rule);
    EXPECT_EQ(decoded.matchPattern, std::nullopt);
    EXPECT_EQ(decoded.matchMode, MatchMode::glob);
    EXPECT_NE(decoded, rule);
}

TEST(BreakpointRuleCoding, Failures) {
    const std::pair<std::string, JSONDecodeError::Kind> cases[] = {
        {R"({"isEnabled":true,"name":"n","interceptRequest":true,"interceptResponse":true})",
         JSONDecodeError::Kind::keyNotFound},
        {withID(R"("isEnabled":true,"name":"n","interceptRequest":true)"), JSONDecodeError::Kind::keyNotFound},
        {withID(R"("isEnabled":"yes","name":"n","interceptRequest":true,"interceptResponse":true)"),
         JSONDecodeError::Kind::typeMismatch},
        {R"({"id":"not-a-uuid","isEnabled":true,"name":"n","interceptRequest":true,"interceptResponse":true})",
         JSONDecodeError::Kind::dataCorrupted},
        {withID(R"("isEnabled":true,"name":"n","matchPattern":"a","matchMode":"REGEX","interceptRequest":true,)"
                R"("interceptResponse":true)"),
         JSONDecodeError::Kind::dataCorrupted},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(decodeFailure<BreakpointRule>(text).kind(), kind) << text;
}

TEST(BreakpointRuleCoding, EqualityCoversEveryField) {
    auto other = breakpointRule();
    other.interceptResponse = true;
    EXPECT_NE(other, breakpointRule());
    other = breakpointRule();
    other.matchMethod = std::string();
    auto absent = breakpointRule();
    absent.matchMethod.reset();
    EXPECT_NE(other, absent);
}

TEST(MapLocalRuleCoding, WritesKeysInOrderAndReadsBack) {
    const auto rule = mapLocalRule();
    EXPECT_EQ(encodeJSON(rule),
              withID(R"("isEnabled":true,"name":"Mock users","matchPattern":"api.shop.test\/users","matchMethod":"GET",)"
                     R"("matchMode":"glob","responseSource":"inlineBody","localPath":"","responseBody":"{\"users\":[]}",)"
                     R"("responseContentType":"application\/json","statusCode":201,)"
                     R"("responseHeaders":[["X-A","1"],["X-A","2"]],"matchLimit":5)"));
    EXPECT_EQ(roundTrip(rule), rule);

    auto bare = rule;
    bare.matchPattern.reset();
    bare.matchMethod.reset();
    bare.responseBody.reset();
    bare.responseContentType.reset();
    bare.responseHeaders.clear();
    bare.matchLimit.reset();
    EXPECT_EQ(encodeJSON(bare), withID(R"("isEnabled":true,"name":"Mock users","matchMode":"glob",)"
                                       R"("responseSource":"inlineBody","localPath":"","statusCode":201,)"
                                       R"("responseHeaders":[])"));
    EXPECT_EQ(roundTrip(bare), bare);
}

TEST(MapLocalRuleCoding, MissingOptionalKeysTakeDefaults) {
    const auto rule = decodeJSON<MapLocalRule>(withID(R"("isEnabled":true,"name":"n","localPath":"/tmp/a.json",)"
                                                      R"("statusCode":200,"matchMode":null,"extra":[1,2])"));
    EXPECT_EQ(rule.matchMode, MatchMode::glob);
    EXPECT_EQ(rule.responseSource, ResponseSource::localFile);
    EXPECT_TRUE(rule.responseHeaders.empty());
    EXPECT_EQ(rule.matchLimit, std::nullopt);
}

TEST(MapLocalRuleCoding, HeaderEntriesThatAreNotPairsAreDropped) {
    const auto rule = decodeJSON<MapLocalRule>(withID(
        R"("isEnabled":true,"name":"n","localPath":"","statusCode":200,)"
        R"("responseHeaders":[["X-A","1"],["X-B"],["X-C","3","extra"],["X-A","2"]])"));
    EXPECT_EQ(rule.responseHeaders, (HeaderPairs{{"X-A", "1"}, {"X-A", "2"}}));
    EXPECT_EQ(decodeFailure<MapLocalRule>(withID(R"("isEnabled":true,"name":"n","localPath":"","statusCode":200,)"
                                                 R"("responseHeaders":[["X-A",1]])"))
                  .kind(),
              JSONDecodeError::Kind::typeMismatch);
}

TEST(MapLocalRuleCoding, LimitIsClampedOnReadingOnly) {
    const std::pair<std::string, std::int64_t> cases[] = {{"0", 1}, {"-4", 1}, {"1000", 999}, {"999", 999}, {"5", 5}};
    for (const auto& [stored, expected] : cases) {
        const auto rule = decodeJSON<MapLocalRule>(
            withID(R"("isEnabled":true,"name":"n","localPath":"","statusCode":200,"matchLimit":)" + stored));
        EXPECT_EQ(rule.matchLimit, expected) << stored;
    }
    auto rule = mapLocalRule();
    rule.matchLimit = 0;
    EXPECT_NE(encodeJSON(rule).find(R"("matchLimit":0})"), std::string::npos);
    EXPECT_EQ(MapLocalRule::normalizedMatchLimit(std::nullopt), std::nullopt);
}

TEST(MapLocalRuleCoding, Failures) {
    const std::pair<std::string, JSONDecodeError::Kind> cases[] = {
        {withID(R"("isEnabled":true,"name":"n","statusCode":200,"responseSource":"inlineBody")"),
         JSONDecodeError::Kind::keyNotFound},
        {withID(R"("isEnabled":true,"name":"n","localPath":"")"), JSONDecodeError::Kind::keyNotFound},
        {withID(R"("isEnabled":true,"name":"n","localPath":"","statusCode":200,"responseSource":"file")"),
         JSONDecodeError::Kind::dataCorrupted},
        {withID(R"("isEnabled":true,"name":"n","localPath":"","statusCode":200,"matchMode":"re")"),
         JSONDecodeError::Kind::dataCorrupted},
        {withID(R"("isEnabled":true,"name":"n","localPath":"","statusCode":"200")"), JSONDecodeError::Kind::typeMismatch},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(decodeFailure<MapLocalRule>(text).kind(), kind) << text;
}

TEST(MapLocalRuleCoding, HeaderOrderCountsForEquality) {
    auto swapped = mapLocalRule();
    std::swap(swapped.responseHeaders[0], swapped.responseHeaders[1]);
    EXPECT_NE(swapped, mapLocalRule());
}

TEST(RewriteRuleCoding, RoundTripsWithActionsInOrder) {
    auto first = actionOf(RewriteActionType::modifyBody, RewritePhase::response);
    first.findPattern = "(\\d+)";
    first.replaceString = "[$1]";
    first.useRegex = true;
    auto second = actionOf(RewriteActionType::setStatusCode, RewritePhase::response);
    second.statusCode = 418;
    const RewriteRule rule{kRuleID, true, "r", std::nullopt, "get", MatchMode::regex, {first, second}, std::nullopt};
    EXPECT_EQ(encodeJSON(second), R"({"id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","type":"setStatusCode",)"
                                  R"("phase":"response","headerName":"","headerValue":"","bodyContent":"",)"
                                  R"("findPattern":"","replaceString":"","statusCode":418,"useRegex":false})");
    EXPECT_EQ(roundTrip(rule), rule);

    auto reordered = rule;
    std::swap(reordered.actions[0], reordered.actions[1]);
    EXPECT_NE(reordered, rule);

    const RewriteRule empty{kRuleID, false, "e", "a", std::nullopt, MatchMode::glob, {}, std::nullopt};
    EXPECT_NE(encodeJSON(empty).find(R"("actions":[])"), std::string::npos);
    EXPECT_EQ(roundTrip(empty), empty);
}

TEST(RewriteRuleCoding, EveryKeyIsRequired) {
    const std::string actionWithout =
        R"({"id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","type":"addHeader","phase":"request","headerName":"X",)"
        R"("headerValue":"1","findPattern":"","replaceString":"","statusCode":0,"useRegex":false})";
    EXPECT_EQ(decodeFailure<RewriteAction>(actionWithout).kind(), JSONDecodeError::Kind::keyNotFound);

    const std::string ruleWithoutMode = withID(R"("isEnabled":true,"name":"r","actions":[])");
    EXPECT_EQ(decodeFailure<RewriteRule>(ruleWithoutMode).kind(), JSONDecodeError::Kind::keyNotFound);
    EXPECT_NO_THROW(decodeJSON<RewriteRule>(withID(R"("isEnabled":true,"name":"r","matchMode":"glob","actions":[])")));

    // One bad action fails the whole rule.
    const auto badAction = decodeFailure<RewriteRule>(
        withID(R"("isEnabled":true,"name":"r","matchMode":"glob","actions":[)" + actionWithout + "]"));
    EXPECT_EQ(badAction.path(), "$.actions[0].bodyContent");
}

TEST(RewriteRuleCoding, StatusCodeMustBeANonNegativeWholeNumber) {
    auto text = [](std::string_view status, std::string_view type = "setStatusCode") {
        return R"({"id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","type":")" + std::string(type) +
               R"(","phase":"response","headerName":"","headerValue":"","bodyContent":"","findPattern":"",)"
               R"("replaceString":"","statusCode":)" +
               std::string(status) + R"(,"useRegex":false})";
    };
    EXPECT_EQ(decodeJSON<RewriteAction>(text("404")).statusCode, 404u);
    EXPECT_EQ(decodeJSON<RewriteAction>(text("9223372036854775807")).statusCode, 9223372036854775807u);
    EXPECT_EQ(decodeFailure<RewriteAction>(text("-1")).kind(), JSONDecodeError::Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<RewriteAction>(text("404.5")).kind(), JSONDecodeError::Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<RewriteAction>(text("404", "setStatus")).kind(), JSONDecodeError::Kind::dataCorrupted);
}

TEST(RewriteAction, Effectiveness) {
    struct Case {
        RewriteActionType type;
        RewritePhase phase;
        std::string headerName, findPattern;
        std::uint64_t status;
        bool effective;
    };
    using T = RewriteActionType;
    using P = RewritePhase;
    const Case cases[] = {
        {T::addHeader, P::request, "X", "", 0, true},
        {T::addHeader, P::response, "", "", 0, false},
        {T::removeHeader, P::response, "X", "", 0, true},
        {T::modifyHeader, P::request, "", "x", 0, false},
        {T::replaceBody, P::request, "", "", 0, true},
        {T::modifyBody, P::response, "", "", 0, false},
        {T::modifyBody, P::response, "", "a", 0, true},
        {T::modifyURL, P::request, "", "a", 0, true},
        {T::modifyURL, P::response, "", "a", 0, false},
        {T::modifyURL, P::request, "", "", 0, false},
        {T::setStatusCode, P::request, "", "", 404, false},
        {T::setStatusCode, P::response, "", "", 404, true},
        {T::setStatusCode, P::response, "", "", 100, true},
        {T::setStatusCode, P::response, "", "", 599, true},
        {T::setStatusCode, P::response, "", "", 99, false},
        {T::setStatusCode, P::response, "", "", 600, false},
        {T::setStatusCode, P::response, "", "", UINT64_MAX, false},
    };
    for (const auto& c : cases) {
        auto a = actionOf(c.type, c.phase);
        a.headerName = c.headerName;
        a.findPattern = c.findPattern;
        a.replaceString = "ignored";
        a.statusCode = c.status;
        EXPECT_EQ(a.isEffective(), c.effective) << rawValue(c.type) << " " << rawValue(c.phase) << " " << c.status;
    }
}

TEST(AppliedRuleCoding, RoundTripsAndRefusesOtherSpellings) {
    const AppliedRule rule{kRuleID, "Mock users", AppliedRule::Kind::mapLocal, AppliedRule::Phase::request};
    EXPECT_EQ(encodeJSON(rule), R"({"ruleID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","ruleName":"Mock users",)"
                                R"("kind":"mapLocal","phase":"request"})");
    EXPECT_EQ(roundTrip(rule), rule);
    for (std::string_view kind : {"MapLocal", "map_local", "map-local", "maplocal"}) {
        const std::string text = R"({"ruleID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","ruleName":"n","kind":")" +
                                 std::string(kind) + R"(","phase":"request"})";
        EXPECT_EQ(decodeFailure<AppliedRule>(text).kind(), JSONDecodeError::Kind::dataCorrupted) << kind;
    }
    EXPECT_EQ(decodeFailure<AppliedRule>(R"({"ruleID":"6F9619FF-8B86-D011-B42D-00C04FC964FF","ruleName":"n",)"
                                         R"("kind":"rewrite"})")
                  .kind(),
              JSONDecodeError::Kind::keyNotFound);
    auto renamed = rule;
    renamed.ruleName = "Other";
    EXPECT_NE(renamed, rule);
    const std::vector<AppliedRule> list{rule, rule, renamed};
    EXPECT_EQ(roundTrip(list), list);
}

TEST(BreakpointPhaseCoding, IsAKeyedCase) {
    EXPECT_EQ(encodeJSON(BreakpointPhase::request), R"({"request":{}})");
    EXPECT_EQ(decodeJSON<BreakpointPhase>(R"({"response":{}})"), BreakpointPhase::response);
    EXPECT_EQ(decodeFailure<BreakpointPhase>(R"({"request":{},"response":{}})").description(),
              kInvalidNumberOfKeysDescription);
    EXPECT_EQ(decodeFailure<BreakpointPhase>(R"("request")").kind(), JSONDecodeError::Kind::typeMismatch);
}

namespace {

BreakpointInterception responseInterception() {
    BreakpointInterception value;
    value.id = kOtherID;
    value.transactionId = kRuleID;
    value.createdAt = Date{787654321.25};
    value.phase = BreakpointPhase::response;
    value.matchedRule = breakpointRule();
    value.method = "POST";
    value.url = "https://api.shop.test/cart";
    value.host = "api.shop.test";
    value.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"", ""}};
    value.body = SharedBytes::copying(std::string_view("\x1F\x8B\x08\x00", 4));
    value.statusCode = 200;
    value.statusMessage = "OK";
    value.requestHeaders = HeaderPairs{};
    value.requestBody = SharedBytes();
    return value;
}

}  // namespace

TEST(BreakpointInterceptionCoding, RoundTripsEveryField) {
    const auto value = responseInterception();
    EXPECT_EQ(roundTrip(value), value);
    const std::string text = encodeJSON(value);
    EXPECT_NE(text.find(R"("statusCode":200,)"), std::string::npos);
    EXPECT_NE(text.find(R"("body":"H4sIAA==")"), std::string::npos);
    EXPECT_NE(text.find(R"("requestHeaders":[],"requestBody":""})"), std::string::npos);
    EXPECT_NE(text.find(R"("phase":{"response":{}},"matchedRule":{"id":)"), std::string::npos);

    const BreakpointQueueSnapshot snapshot{true, {value, value}};
    EXPECT_EQ(roundTrip(snapshot), snapshot);
    EXPECT_EQ(decodeFailure<BreakpointQueueSnapshot>(R"({"interceptions":[]})").kind(),
              JSONDecodeError::Kind::keyNotFound);
}

TEST(BreakpointInterceptionCoding, LeavesOutAbsentValues) {
    auto value = responseInterception();
    value.phase = BreakpointPhase::request;
    value.body.reset();
    value.statusCode.reset();
    value.statusMessage.reset();
    value.requestHeaders.reset();
    value.requestBody.reset();
    const std::string text = encodeJSON(value);
    for (std::string_view key : {"\"body\"", "\"statusCode\"", "\"statusMessage\"", "\"requestHeaders\"", "\"requestBody\""})
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    EXPECT_EQ(roundTrip(value), value);
}

TEST(BreakpointInterceptionCoding, Failures) {
    const std::string valid = encodeJSON(responseInterception());
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string text = valid;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };

    const auto threeStrings = decodeFailure<BreakpointInterception>(
        replaced(R"(["Set-Cookie","b=2"])", R"(["Set-Cookie","b=2","c"])"));
    EXPECT_EQ(threeStrings.kind(), JSONDecodeError::Kind::dataCorrupted);
    EXPECT_EQ(threeStrings.description(), "A header is a [name, value] pair");
    EXPECT_EQ(threeStrings.path(), "$.headers");

    EXPECT_EQ(decodeFailure<BreakpointInterception>(replaced(R"("statusCode":200)", R"("statusCode":-1)")).kind(),
              JSONDecodeError::Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<BreakpointInterception>(replaced(R"("headers":)", R"("other":)")).kind(),
              JSONDecodeError::Kind::keyNotFound);
    EXPECT_EQ(decodeFailure<BreakpointInterception>(replaced(R"(["Set-Cookie","a=1"])", R"(["Set-Cookie",1])")).kind(),
              JSONDecodeError::Kind::typeMismatch);

    const auto nullHeaders =
        decodeJSON<BreakpointInterception>(replaced(R"("requestHeaders":[])", R"("requestHeaders":null,"more":1)"));
    EXPECT_EQ(nullHeaders.requestHeaders, std::nullopt);
}

TEST(BreakpointInterception, HostFromTheURL) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://api.shop.local/a", "api.shop.local"},
        {"http://[::1]:8080/x", "::1"},
        {"/just/a/path", ""},
        {"api.shop.local/a", ""},
        {"", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(BreakpointInterception::hostOf(url), host) << url;
}
