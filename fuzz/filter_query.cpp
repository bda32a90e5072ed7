// Filter queries: the text AI clients write in the traffic tools' filter
// argument. Whatever the parser reads, the formatter must write as a query
// that reads back without an unrecognized token, as the same rules but for
// the documented losses (an operator whose symbol and the value's first
// character spell a longer symbol); the strict parser fails exactly when the
// lenient one drops tokens. Every rule is validated and evaluated on a small
// transaction.

#include "ProxyEngine/Filter/FilterQueryLanguage.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "Support/FuzzSupport.hpp"

// libFuzzer options: -max_len=512

using namespace vyre;

namespace {

const HttpTransaction& sample() {
    static const auto transaction = [] {
        auto t = std::make_shared<HttpTransaction>(
            UUID::random(), 1, Date{100}, "POST", *URL::parse("https://api.example.com/v1/items?q=1"), "api.example.com",
            HeaderPairs{{"Content-Type", "application/json"}}, SharedBytes(std::string(R"({"a":"b"})")), 9, true,
            ConnectionState::completed, std::string("127.0.0.1"), std::nullopt);
        t->setStatusCode(200);
        t->setResponseHeaders(HeaderPairs{{"Content-Type", "text/plain; charset=utf-8"}});
        t->setResponseBody(SharedBytes(std::string("plain text body")));
        t->setCompletionTime(Date{100.5});
        return t;
    }();
    return *transaction;
}

// The rule read back from a formatted rule: the same, or the longer operator
// that its symbol and the value's first character spell.
bool readsBackAs(const FilterRule& written, const FilterRule& read, bool last) {
    if (read.property != written.property) return false;
    if (!last && read.combinator != written.combinator) return false;
    if (read.op == written.op) return isBooleanProperty(written.property) || read.value == written.value;
    const std::string_view value = written.value;
    const auto spelled = [&](FilterOperator from, char first, FilterOperator to) {
        return written.op == from && read.op == to && !value.empty() && value.front() == first &&
               read.value == value.substr(1);
    };
    return spelled(FilterOperator::equals, '~', FilterOperator::matchesRegex) ||
           spelled(FilterOperator::greaterThan, '=', FilterOperator::greaterThanOrEqual) ||
           spelled(FilterOperator::lessThan, '=', FilterOperator::lessThanOrEqual);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    const auto parsed = FilterQueryLanguage::parse(query);
    bool strictFailed = false;
    try {
        FUZZ_CHECK(FilterQueryLanguage::parseStrict(query).size() == parsed.rules.size());
    } catch (const FilterQueryLanguage::StrictParseError& error) {
        strictFailed = true;
        FUZZ_CHECK(error.unrecognizedTokens == parsed.unrecognizedTokens);
    }
    FUZZ_CHECK(strictFailed == !parsed.unrecognizedTokens.empty());

    const std::string text = FilterQueryLanguage::format(parsed.rules);
    const auto again = FilterQueryLanguage::parse(text);
    FUZZ_CHECK(again.unrecognizedTokens.empty());
    FUZZ_CHECK(again.rules.size() == parsed.rules.size());
    for (std::size_t i = 0; i < again.rules.size(); ++i) {
        FUZZ_CHECK(readsBackAs(parsed.rules[i], again.rules[i], i + 1 == again.rules.size()));
    }

    for (const auto& rule : parsed.rules) {
        (void)rule.validationMessage();
        (void)rule.summary();
    }
    (void)vyre::matches(sample(), parsed.rules);
    return 0;
}
