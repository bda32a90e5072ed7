#include <gtest/gtest.h>

#include <cmath>

#include "FilterTestSupport.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "ProxyEngine/Filter/FilterRule.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

FilterRule rule(FilterProperty property, FilterOperator op, std::string value = "",
                FilterCombinator combinator = FilterCombinator::and_) {
    return FilterRule{UUID::random(), property, op, std::move(value), combinator};
}

// A rule whose answer is fixed, through an answer provider.
FilterRule fixed(TrafficSearchAnswer answer, FilterCombinator combinator = FilterCombinator::and_) {
    return rule(FilterProperty::body, FilterOperator::contains, std::to_string(static_cast<int>(answer)), combinator);
}
std::optional<TrafficSearchAnswer> fixedAnswer(const TrafficSearchCondition& condition) {
    return static_cast<TrafficSearchAnswer>(std::stoi(condition.value));
}

}  // namespace

TEST(FilterVocabulary, AnswersCombineThreeValued) {
    using A = TrafficSearchAnswer;
    struct Case {
        A a, b, andResult, orResult;
    };
    const std::vector<Case> cases = {
        {A::unfinished, A::met, A::unfinished, A::met},     {A::unfinished, A::notMet, A::notMet, A::unfinished},
        {A::unfinished, A::unfinished, A::unfinished, A::unfinished}, {A::met, A::notMet, A::notMet, A::met},
        {A::met, A::met, A::met, A::met},                   {A::notMet, A::notMet, A::notMet, A::notMet},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a && c.b, c.andResult);
        EXPECT_EQ(c.b && c.a, c.andResult);
        EXPECT_EQ(c.a || c.b, c.orResult);
        EXPECT_EQ(c.b || c.a, c.orResult);
    }
}

TEST(FilterVocabulary, LabelsKeywordsAndJSONForms) {
    EXPECT_EQ(encodeJSON(FilterProperty::isSentByVyre), "\"Sent by Vyre\"");
    EXPECT_EQ(encodeJSON(FilterOperator::doesNotMatchRegex), "\"does not match regex\"");
    EXPECT_EQ(encodeJSON(std::vector<TrafficSearchAnswer>{TrafficSearchAnswer::notMet, TrafficSearchAnswer::met,
                                                          TrafficSearchAnswer::unfinished}),
              "[0,1,2]");
    EXPECT_EQ(decodeJSON<FilterProperty>("\"N+1\""), FilterProperty::isNPlusOne);
    EXPECT_EQ(decodeJSON<FilterCombinator>("\"OR\""), FilterCombinator::or_);
    EXPECT_THROW(decodeJSON<FilterProperty>("\"method\""), JSONDecodeError);
    EXPECT_THROW(decodeJSON<FilterOperator>("\"IS\""), JSONDecodeError);
    EXPECT_THROW(decodeJSON<FilterCombinator>("\"and\""), JSONDecodeError);
    EXPECT_THROW(decodeJSON<TrafficSearchAnswer>("3"), JSONDecodeError);
    for (const auto property : kAllFilterProperties) {
        EXPECT_EQ(filterPropertyForKeyword(keyword(property)), property);
        EXPECT_EQ(fromRawValue<FilterProperty>(rawValue(property)), property);
    }
    // Status offers the text operators, although numeric rules on it are valid.
    EXPECT_EQ(operators(propertyType(FilterProperty::status)).size(), 8u);
    EXPECT_EQ(symbol(FilterOperator::isTrue), "");
    EXPECT_EQ(label(FilterCombinator::or_), "or");
    EXPECT_EQ(iconName(FilterProperty::body), "doc.text.magnifyingglass");
}

TEST(FilterRule, ListsFoldLeftToRightWithoutPrecedence) {
    const auto t = makeFilterFixtures().jsonAPI;
    using A = TrafficSearchAnswer;
    const auto evaluate = [&](std::vector<FilterRule> rules) { return vyre::matches(*t, rules, fixedAnswer); };
    EXPECT_EQ(vyre::matches(*t, {}), A::met);
    EXPECT_EQ(evaluate({fixed(A::unfinished, FilterCombinator::or_)}), A::unfinished);  // the last combinator is unused
    // a OR b AND c is (a OR b) AND c.
    EXPECT_EQ(evaluate({fixed(A::met, FilterCombinator::or_), fixed(A::notMet), fixed(A::notMet)}), A::notMet);
    EXPECT_EQ(evaluate({fixed(A::unfinished, FilterCombinator::or_), fixed(A::met)}), A::met);
    EXPECT_EQ(evaluate({fixed(A::unfinished), fixed(A::notMet)}), A::notMet);
    EXPECT_EQ(evaluate({fixed(A::unfinished), fixed(A::met)}), A::unfinished);
    // A provider that knows nothing answers content rules not met.
    EXPECT_EQ(vyre::matches(*t, {fixed(A::met)}, [](const TrafficSearchCondition&) { return std::nullopt; }), A::notMet);
    // Every rule is asked, also when the outcome is fixed.
    int asked = 0;
    vyre::matches(*t, {fixed(A::notMet), fixed(A::met), fixed(A::met)}, [&](const TrafficSearchCondition& c) {
        ++asked;
        return fixedAnswer(c);
    });
    EXPECT_EQ(asked, 3);
}

TEST(FilterRule, SummaryTestsOnTextValues) {
    const auto fixtures = makeFilterFixtures();
    const auto& api = *fixtures.jsonAPI;
    const auto& failed = *fixtures.failed;
    struct Case {
        const HttpTransaction* t;
        FilterRule rule;
        bool met;
    };
    const std::vector<Case> cases = {
        {&api, rule(FilterProperty::host, FilterOperator::is, "API.EXAMPLE.COM"), true},
        {&api, rule(FilterProperty::status, FilterOperator::greaterThanOrEqual, "200"), true},
        {&api, rule(FilterProperty::status, FilterOperator::greaterThanOrEqual, "0x64"), true},  // strtod reads hex
        {&api, rule(FilterProperty::status, FilterOperator::lessThan, "inf"), true},
        {&api, rule(FilterProperty::status, FilterOperator::equals, "nan"), false},
        {&api, rule(FilterProperty::status, FilterOperator::equals, " 201"), false},  // untrimmed value
        {&api, rule(FilterProperty::status, FilterOperator::equals, "201 "), false},
        {&api, rule(FilterProperty::status, FilterOperator::equals, "201"), true},
        {&failed, rule(FilterProperty::status, FilterOperator::is, "200"), false},
        {&failed, rule(FilterProperty::status, FilterOperator::isNot, "200"), true},
        {&failed, rule(FilterProperty::status, FilterOperator::greaterThan, "-1"), false},
        {&failed, rule(FilterProperty::status, FilterOperator::is, ""), true},
        {&api, rule(FilterProperty::isHTTPS, FilterOperator::is, "TRUE"), true},  // a flag's text against the value
        {&api, rule(FilterProperty::isHTTPS, FilterOperator::isFalse, "true"), false},
        {&api, rule(FilterProperty::contentType, FilterOperator::is, "application/json; charset=utf-8"), true},
        {&api, rule(FilterProperty::path, FilterOperator::is, "/v1/orders"), true},
        {&api, rule(FilterProperty::url, FilterOperator::endsWith, "?PAGE=2"), true},
        {&api, rule(FilterProperty::method, FilterOperator::startsWith, ""), true},
        {&api, rule(FilterProperty::duration, FilterOperator::equals, "0.25"), true},
        {&api, rule(FilterProperty::requestBody, FilterOperator::equals, "1"), false},  // never meets
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.summary() + " on " + c.t->url().absoluteString());
        EXPECT_EQ(c.rule.isMet(*c.t), c.met);
    }
    // Unicode: both sides lower-cased and canonically composed.
    auto unicode = makeTransaction({.url = "https://xn--bcher-kva.example/", .host = std::string("BU\u0308CHER.example")});
    EXPECT_TRUE(rule(FilterProperty::host, FilterOperator::is, "b\u00FCcher.EXAMPLE").isMet(*unicode));
    EXPECT_EQ(textValue(FilterProperty::duration, api), "0.250");
    EXPECT_EQ(textValue(FilterProperty::responseSize, failed), "0");
}

TEST(FilterRule, ValidationReportsTheFirstIssue) {
    using I = FilterRule::ValidationIssue;
    using P = FilterProperty;
    using O = FilterOperator;
    struct Case {
        P property;
        O op;
        std::string value;
        std::optional<I> issue;
    };
    const std::vector<Case> cases = {
        {P::isWebSocket, O::is, "", std::nullopt},
        {P::isWebSocket, O::greaterThan, "x", std::nullopt},
        {P::host, O::contains, " \n\t", I::missingValue},
        {P::host, O::contains, " api ", std::nullopt},
        {P::status, O::is, "4", I::statusOutOfRange},
        {P::status, O::contains, "4", std::nullopt},
        {P::status, O::is, "2000", I::statusNotDigits},
        {P::status, O::is, "2x", I::statusNotDigits},
        {P::status, O::startsWith, "+4", I::statusNotDigits},
        {P::status, O::isNot, "600", I::statusOutOfRange},
        {P::status, O::is, " 404 ", std::nullopt},
        {P::status, O::greaterThan, "99.5", I::statusNotWholeNumber},
        {P::status, O::greaterThan, "+400", std::nullopt},
        {P::status, O::greaterThan, "9999", std::nullopt},  // the range is not checked for comparisons
        {P::requestSize, O::greaterThan, "-1", I::notANumber},
        {P::requestSize, O::greaterThan, "-0", std::nullopt},
        {P::requestSize, O::greaterThan, "inf", I::notANumber},
        {P::requestSize, O::greaterThan, "1e3", std::nullopt},
        {P::duration, O::lessThan, "fast", I::notANumber},
        {P::url, O::matchesRegex, "(unbalanced", I::invalidPattern},
        {P::body, O::doesNotMatchRegex, "[a-", I::invalidPattern},
        {P::body, O::matchesRegex, "^ok$", std::nullopt},
    };
    for (const auto& c : cases) {
        const FilterRule r = rule(c.property, c.op, c.value);
        SCOPED_TRACE(r.summary());
        EXPECT_EQ(r.validationIssue(), c.issue);
    }
    EXPECT_EQ(rule(P::responseHeader, O::contains, "").validationMessage(), "Enter a value for response header.");
    EXPECT_EQ(rule(P::requestSize, O::equals, "x").validationMessage(), "Enter a finite number of zero or more.");
    EXPECT_EQ(rule(P::status, O::equals, "1.5").validationMessage(), "Enter a whole-number HTTP status code.");
    EXPECT_EQ(rule(P::status, O::is, "abc").validationMessage(), "Enter HTTP status digits, such as 200 or a prefix like 4.");
    EXPECT_EQ(rule(P::status, O::is, "99").validationMessage(), "Enter an HTTP status code from 100 to 599.");
    EXPECT_EQ(rule(P::url, O::matchesRegex, "(").validationMessage(), "Enter a valid regular expression.");
    EXPECT_EQ(rule(P::url, O::matchesRegex, ".").validationMessage(), std::nullopt);
}

TEST(FilterRule, SummaryAndJSON) {
    EXPECT_EQ(rule(FilterProperty::duration, FilterOperator::greaterThanOrEqual, "0.5").summary(), "Duration >= 0.5 seconds");
    EXPECT_EQ(rule(FilterProperty::requestSize, FilterOperator::greaterThan, "1000").summary(), "Request Size > 1000 bytes");
    EXPECT_EQ(rule(FilterProperty::host, FilterOperator::contains, "api").summary(), "Host contains api");
    EXPECT_EQ(rule(FilterProperty::isWebSocket, FilterOperator::isTrue, "x").summary(), "Is WebSocket is true");

    const FilterRule r{UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value(), FilterProperty::responseHeader,
                       FilterOperator::contains, " Set-Cookie ", FilterCombinator::or_};
    const std::string json = encodeJSON(r);
    EXPECT_EQ(json, R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","property":"Response Header","operator":"contains",)"
                    R"("value":" Set-Cookie ","combinator":"OR"})");
    EXPECT_EQ(decodeJSON<FilterRule>(json), r);
    FilterRule other = r;
    other.id = UUID::random();
    EXPECT_NE(other, r);
    for (const char* bad : {R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","property":"Host","operator":"is","value":"a"})",
                            R"({"id":"nope","property":"Host","operator":"is","value":"a","combinator":"AND"})",
                            R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","property":"Hostname","operator":"is","value":"a","combinator":"AND"})"}) {
        EXPECT_THROW(decodeJSON<FilterRule>(bad), JSONDecodeError) << bad;
    }
}

TEST(FilterRule, NumbersReadLikeStrtodInTheCLocale) {
    EXPECT_EQ(readFilterNumber("1.5e2"), 150.0);
    EXPECT_EQ(readFilterNumber("-0x1p4"), -16.0);
    EXPECT_TRUE(std::isinf(*readFilterNumber("INFINITY")));
    EXPECT_TRUE(std::isnan(*readFilterNumber("NaN")));
    for (const std::string& bad : std::vector<std::string>{"", " 1", "\t1", "1 ", "1,5", "1x", std::string("1\0", 2), "++1"}) {
        EXPECT_EQ(readFilterNumber(bad), std::nullopt) << bad;
    }
}
