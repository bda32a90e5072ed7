// Filter queries: the text AI clients write in the traffic tools' filter
// argument. Whatever the parser reads, the formatter must write as a query
// that reads back without an unrecognized token and formats to the same
// text; the strict parser fails exactly when the lenient one drops tokens.
// Every rule is validated and evaluated on a small transaction.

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
    FUZZ_CHECK(FilterQueryLanguage::format(again.rules) == text);

    for (const auto& rule : parsed.rules) {
        (void)rule.validationMessage();
        (void)rule.summary();
    }
    (void)vyre::matches(sample(), parsed.rules);
    return 0;
}
