#include <gtest/gtest.h>

#include "FilterTestSupport.hpp"
#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Answers on the five fixtures, in order: JSON API, gzip'd HTML, image,
// WebSocket, failed request. M met, N not met, U unfinished.
struct QueryCase {
    std::string query;
    std::string formatted;  // format(parse(query).rules)
    std::vector<std::string> unrecognized;
    std::string answers;
};

const std::vector<QueryCase> kQueries = {
    {"", "", {}, "MMMMM"},
    {" \t\r\n ", "", {}, "MMMMM"},
    {"status>=200", "status>=200", {}, "MMMNN"},
    {"status>400", "status>400", {}, "NNNNN"},
    {"status=>400", "status=>400", {}, "NNNNN"},  // equals with the value ">400"
    {"status:101", "status:101", {}, "NNNMN"},
    {"status!:200", "status!:200", {}, "MNNMM"},  // no status reads as the empty text
    {"host~API method:post", "host~API AND method:post", {}, "MNNNN"},
    {"host~example OR method:POST AND is-https", "host~example OR method:POST AND is-https", {}, "MNMMM"},
    {"status>=200\tOR\nis-ws", "status>=200 OR is-ws", {}, "MMMMN"},
    {"resp-header:set-cookie", "resp-header:set-cookie", {}, "MNNNN"},  // a header name alone
    {"req-header:authorization", "req-header:authorization", {}, "MNNNN"},
    {"header~websocket", "header~websocket", {}, "NNNMN"},
    {"req-body~BOOK", "req-body~BOOK", {}, "MNNNN"},
    {"resp-body~welcome", "resp-body~welcome", {}, "NMNNN"},  // gzip undone; the PNG is not searched
    {"resp-body~\"to the shop\"", "resp-body~\"to the shop\"", {}, "NMNNN"},
    {"body!~created", "body!~created", {}, "NMMMM"},
    {"resp-body=~\"(?-i)Welcome\"", "resp-body=~(?-i)Welcome", {}, "NMNNN"},
    {"resp-body=~(?-i)welcome", "resp-body=~(?-i)welcome", {}, "NNNNN"},
    {"url=~^https://api\\.example\\.com/v\\d+/", "url=~\"^https://api\\\\.example\\\\.com/v\\\\d+/\"", {}, "MNNNN"},
    {"host=~^API\\.", "host=~\"^API\\\\.\"", {}, "MNNNN"},
    {"url=~(unclosed", "url=~(unclosed", {}, "NNNNN"},  // an invalid pattern meets nothing,
    {"url!=~(unclosed", "url!=~(unclosed", {}, "NNNNN"},  // negated or not
    {"duration>=1.5", "duration>=1.5", {}, "NMNNM"},
    {"duration=1.5", "duration=1.5", {}, "NMNNN"},  // 1.5004 s reads 1.500
    {"duration=1.5004", "duration=1.5004", {}, "NNNNN"},
    {"resp-size<10", "resp-size<10", {}, "NNNMM"},  // no response size reads 0
    {"req-size>20", "req-size>20", {}, "MNNNN"},
    {"content-type^image/", "content-type^image/", {}, "NNMNN"},
    {"path$.PNG", "path$.PNG", {}, "NNMNN"},
    {"is-ws", "is-ws", {}, "NNNMN"},
    {"!is-ws", "!is-ws", {}, "MMMNM"},
    {"is-duplicate OR is-n-plus-one", "is-duplicate OR is-n-plus-one", {}, "NMMNN"},
    {"is-vyre !is-https", "is-vyre AND !is-https", {}, "NNNNN"},
    {"is-vyre is-https", "is-vyre AND is-https", {}, "NNNNM"},
    {"host:\"abc\"def", "host:abc", {}, "NNNNN"},  // text after the closing quote is dropped
    {"host:\"a b c", "host:\"a b c\"", {}, "NNNNN"},  // an unclosed quote runs to the end
    {"host:", "host:\"\"", {}, "NNNNN"},
    {"url~a\\ b", "url~\"a\\\\ b\"", {}, "NNNNN"},  // outside quotes the backslash stays
    {"resp-body~\"a\\\"b\"", "resp-body~\"a\\\"b\"", {}, "NNNNN"},
    {"req-body~\"\\\\d+\"", "req-body~\"\\\\d+\"", {}, "NNNNN"},  // the value is backslash, d, plus
    {"host:\"\u0301 x\"", "host:\"\u0301 x\"", {}, "NNNNN"},  // a combining mark does not hide the quote
    // A prepended mark (U+06DD) joins the character after it, but hides
    // neither a quote, nor a backslash, nor the space after a value.
    {"host:\"x\u06DD\" is-ws", "host:\"x\u06DD\" AND is-ws", {}, "NNNNN"},
    {"host:x\u06DD\\\u06DD\" is-ws", "host:\"x\u06DD\\\\\u06DD\\\" is-ws\"", {}, "NNNNN"},
    // Unreadable tokens.
    {"foo AND host~api", "host~api", {"foo", "AND"}, "MNNNN"},
    {"host~api AND", "host~api", {"AND"}, "MNNNN"},
    {"host~api OR", "host~api", {"OR"}, "MNNNN"},
    {"AND host~api", "host~api", {"AND"}, "MNNNN"},
    {"host~api OR OR is-ws", "host~api OR is-ws", {"OR"}, "MNNMN"},
    {"and HOST~api", "", {"and", "HOST~api"}, "MMMMM"},
    {"is-ws:true !host hostname:x", "", {"is-ws:true", "!host", "hostname:x"}, "MMMMM"},
    {"resp-body~\"unclosed \\\" quote", "resp-body~\"unclosed \\\" quote\"", {}, "NNNNN"},
};

char letter(TrafficSearchAnswer answer) {
    switch (answer) {
        case TrafficSearchAnswer::met: return 'M';
        case TrafficSearchAnswer::notMet: return 'N';
        case TrafficSearchAnswer::unfinished: return 'U';
    }
    return '?';
}

// Equal but for ids; the last rule's combinator is not written, so it reads back as AND.
void expectSameRules(std::vector<FilterRule> expected, const std::vector<FilterRule>& actual) {
    ASSERT_EQ(expected.size(), actual.size());
    if (!expected.empty()) expected.back().combinator = FilterCombinator::and_;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i].id = actual[i].id;
        EXPECT_EQ(expected[i], actual[i]) << i << ": " << actual[i].summary();
    }
}

}  // namespace

TEST(FilterQueryLanguage, QueriesParseFormatReadBackAndEvaluate) {
    const auto fixtures = makeFilterFixtures();
    for (const auto& c : kQueries) {
        SCOPED_TRACE(c.query);
        const auto parsed = FilterQueryLanguage::parse(c.query);
        EXPECT_EQ(parsed.unrecognizedTokens, c.unrecognized);
        EXPECT_EQ(FilterQueryLanguage::parseLenient(c.query).size(), parsed.rules.size());
        if (c.unrecognized.empty()) {
            EXPECT_EQ(FilterQueryLanguage::parseStrict(c.query).size(), parsed.rules.size());
        } else {
            try {
                FilterQueryLanguage::parseStrict(c.query);
                ADD_FAILURE() << "strict parse accepted it";
            } catch (const FilterQueryLanguage::StrictParseError& error) {
                EXPECT_EQ(error.unrecognizedTokens, c.unrecognized);
            }
        }

        const std::string formatted = FilterQueryLanguage::format(parsed.rules);
        EXPECT_EQ(formatted, c.formatted);
        const auto again = FilterQueryLanguage::parse(formatted);
        EXPECT_TRUE(again.unrecognizedTokens.empty());
        expectSameRules(parsed.rules, again.rules);

        std::string answers;
        for (const auto* t : fixtures.all()) answers += letter(vyre::matches(*t, parsed.rules));
        EXPECT_EQ(answers, c.answers);
        std::string answersAgain;
        for (const auto* t : fixtures.all()) answersAgain += letter(vyre::matches(*t, again.rules));
        EXPECT_EQ(answersAgain, c.answers);
    }
}

TEST(FilterQueryLanguage, RulesCarryTheirParts) {
    struct Case {
        std::string token;
        FilterProperty property;
        FilterOperator op;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"status>=400", FilterProperty::status, FilterOperator::greaterThanOrEqual, "400"},
        {"status>400", FilterProperty::status, FilterOperator::greaterThan, "400"},
        {"status=>400", FilterProperty::status, FilterOperator::equals, ">400"},
        {"url!=~x", FilterProperty::url, FilterOperator::doesNotMatchRegex, "x"},
        {"url=~x", FilterProperty::url, FilterOperator::matchesRegex, "x"},
        {"req-size<=3", FilterProperty::requestSize, FilterOperator::lessThanOrEqual, "3"},
        {"host!:a", FilterProperty::host, FilterOperator::isNot, "a"},
        {"host!~a", FilterProperty::host, FilterOperator::doesNotContain, "a"},
        {"host^a", FilterProperty::host, FilterOperator::startsWith, "a"},
        {"host$a", FilterProperty::host, FilterOperator::endsWith, "a"},
        {"resp-header:set-cookie", FilterProperty::responseHeader, FilterOperator::is, "set-cookie"},
        {"header~x", FilterProperty::header, FilterOperator::contains, "x"},
        {"is-n-plus-one", FilterProperty::isNPlusOne, FilterOperator::isTrue, ""},
        {"!is-duplicate", FilterProperty::isDuplicate, FilterOperator::isFalse, ""},
        {"resp-body~\"order failed\"", FilterProperty::responseBody, FilterOperator::contains, "order failed"},
        {"req-body~\"\\\\d+\"", FilterProperty::requestBody, FilterOperator::contains, "\\d+"},
        {"req-body~\\d+", FilterProperty::requestBody, FilterOperator::contains, "\\d+"},
        {"url~a\\ b", FilterProperty::url, FilterOperator::contains, "a\\ b"},
        {"host:\"a\\\"b\"", FilterProperty::host, FilterOperator::is, "a\"b"},
        {"host:\"a\u3000b\"", FilterProperty::host, FilterOperator::is, "a\u3000b"},  // ideographic space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        const auto rules = FilterQueryLanguage::parseStrict(c.token);
        ASSERT_EQ(rules.size(), 1u);
        EXPECT_EQ(rules[0].property, c.property);
        EXPECT_EQ(rules[0].op, c.op);
        EXPECT_EQ(rules[0].value, c.value);
        EXPECT_EQ(rules[0].combinator, FilterCombinator::and_);
    }
    const auto combined = FilterQueryLanguage::parseStrict("host~a OR host~b AND host~c");
    ASSERT_EQ(combined.size(), 3u);
    EXPECT_EQ(combined[0].combinator, FilterCombinator::or_);
    EXPECT_EQ(combined[1].combinator, FilterCombinator::and_);
    EXPECT_NE(combined[0].id, combined[1].id);
}

TEST(FilterQueryLanguage, TokensKeepQuotesAndEscapesAndSplitOnUnicodeWhiteSpace) {
    using Tokens = std::vector<std::string>;
    EXPECT_EQ(FilterQueryLanguage::tokenize("a\u00A0b\u2003c\r\nd"), (Tokens{"a", "b", "c", "d"}));
    EXPECT_EQ(FilterQueryLanguage::tokenize("x:\"a b\" y"), (Tokens{"x:\"a b\"", "y"}));
    EXPECT_EQ(FilterQueryLanguage::tokenize("x:\\\"a b"), (Tokens{"x:\\\"a", "b"}));  // an escaped quote opens nothing
    EXPECT_EQ(FilterQueryLanguage::tokenize("x\\"), (Tokens{"x\\"}));
}

TEST(FilterQueryLanguage, FormattingQuotesWhatWouldNotReadBack) {
    const auto rule = [](FilterProperty p, FilterOperator op, std::string value, FilterCombinator c = FilterCombinator::and_) {
        return FilterRule{UUID::random(), p, op, std::move(value), c};
    };
    EXPECT_EQ(FilterQueryLanguage::format({rule(FilterProperty::status, FilterOperator::greaterThanOrEqual, "400"),
                                           rule(FilterProperty::host, FilterOperator::contains, "a b")}),
              "status>=400 AND host~\"a b\"");
    EXPECT_EQ(FilterQueryLanguage::format({rule(FilterProperty::isWebSocket, FilterOperator::is, "x", FilterCombinator::or_),
                                           rule(FilterProperty::isHTTPS, FilterOperator::isFalse, "y")}),
              "is-ws OR !is-https");
    EXPECT_EQ(FilterQueryLanguage::quoted(""), "\"\"");
    EXPECT_EQ(FilterQueryLanguage::quoted("a\\\"b"), "\"a\\\\\\\"b\"");
    EXPECT_EQ(FilterQueryLanguage::unquoted(FilterQueryLanguage::quoted("a\\\"b")), "a\\\"b");
    // The documented losses: equals before a tilde reads back as matchesRegex.
    const auto back = FilterQueryLanguage::parseStrict(
        FilterQueryLanguage::format({rule(FilterProperty::requestSize, FilterOperator::equals, "~1")}));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].op, FilterOperator::matchesRegex);
}
