#include <gtest/gtest.h>

#include "GzipTestSupport.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "TrafficTestSupport.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

struct ShownField {
    std::string name, text;
};

// The fields as the tools show them, each made the plain way: the redacted
// URL and header values, and each body's text decoded in full.
std::vector<ShownField> shownFields(const TransactionSnapshot& t, const RedactionPolicy& policy) {
    const Redactor redactor{policy};
    std::vector<ShownField> fields = {{"url", redactor.redactedURL(*t.url)}};
    const auto headers = [&](const std::string& kind, const HeaderPairs& list) {
        for (const auto& [name, value] : list) fields.push_back({kind + name, name + ": " + redactor.redactedValue(value, name)});
    };
    const HeaderPairs none;
    headers("request_header:", *t.requestHeaders);
    headers("response_header:", t.responseHeaders->value_or(none));
    const auto body = [&](const std::string& name, const std::optional<SharedBytes>& bytes, const HeaderPairs& list) {
        if (const auto text = HTTPBodyText::text(bytes, list, 1'048'576)) fields.push_back({name, *text});
    };
    body("request_body", t.requestBody, *t.requestHeaders);
    body("response_body", t.responseBody, t.responseHeaders->value_or(none));
    if (const auto& modified = *t.modifiedResponse) body("modified_response_body", modified->body, modified->headers);
    return fields;
}

std::vector<TransactionSnapshot> trickyExchanges() {
    std::vector<TransactionSnapshot> all;
    // Secrets in the URL and in headers among more names than a walk remembers.
    TransactionSnapshot secrets = exchange(1, "http://user:hunter2@api.example.com/v1/needle?access_token=tok123&Page=2");
    HeaderPairs request = {{"Accept", "*/*"},
                           {"Authorization", "Bearer tok123"},
                           {"AUTHORIZATION", "Basic dXNlcg=="},
                           {"x-INTERNAL", "inner"},
                           {"X-Upload-Token", "up"},
                           {"Cookie", "sid=c00kie;theme=dark"}};
    for (int n = 0; n < 40; ++n) request.push_back({"X-H" + std::to_string(n), "v" + std::to_string(n)});
    request.push_back({"X-Late-Secret", "deep"});
    secrets.requestHeaders = std::move(request);
    all.push_back(secrets);
    // Not UTF-8: read as Latin-1, so "\xb0" is shown as a degree sign.
    TransactionSnapshot latin = exchange(2);
    latin.responseHeaders = HeaderPairs{{"Content-Type", "text/plain"}};
    latin.responseBody = bytes("20\xb0" "C and a needle");
    all.push_back(latin);
    // Its bytes hold nothing of its text.
    TransactionSnapshot zipped = exchange(3);
    zipped.responseHeaders = HeaderPairs{{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}};
    zipped.responseBody = bytes(gzip("a gzipped needle"));
    all.push_back(zipped);
    TransactionSnapshot modified = exchange(4);
    modified.modifiedResponse = ModifiedResponse{200, std::nullopt, {{"Content-Type", "text/plain"}}, bytes("modified needle")};
    modified.requestBody = bytes(R"({"note":"X-H39: v39"})");
    all.push_back(modified);
    all.push_back(exchange(5, "https://api.example.com/v1/items?%74oken=abc&q=needle"));
    return all;
}

}  // namespace

// A search finds a needle exactly where the fields as shown hold it, one
// transaction at a time and in a walk long enough to go in parallel parts.
TEST(SearchableText, FindsWhatTheShownFieldsHold) {
    const std::vector<TransactionSnapshot> tricky = trickyExchanges();
    std::vector<TransactionSnapshot> rows;
    for (int n = 0; n < 4200; ++n) {
        TransactionSnapshot row = tricky[static_cast<std::size_t>(n) % tricky.size()];
        row.id = id(n + 1);
        rows.push_back(std::move(row));
    }
    const TransactionList list(std::move(rows));
    // The plain way finds what it should, so the comparison below means something.
    using R = std::vector<std::string>;
    EXPECT_EQ(SearchableText::matchReasons("hunter2", tricky[0], {true, {}}), R{});
    EXPECT_EQ(SearchableText::matchReasons("hunter2", tricky[0], {false, {}}), R{"url"});
    EXPECT_EQ(SearchableText::matchReasons("x-h7: [", tricky[0], {true, {"X-H7"}}), R{"request_header:X-H7"});
    EXPECT_EQ(SearchableText::matchReasons("20\u00b0c", tricky[1], {true, {}}), R{"response_body"});
    EXPECT_EQ(SearchableText::matchReasons("gzipped", tricky[2], {true, {}}), R{"response_body"});
    EXPECT_EQ(SearchableText::matchReasons("x-h39", tricky[0], {true, {}}), R{"request_header:X-H39"});

    const std::vector<RedactionPolicy> policies = {{true, {}}, {true, {"X-Internal", "x-h7"}}, {false, {}}};
    const std::vector<std::string> needles = {
        "needle",  "NEEDLE",     "hunter2",  "tok123", "[REDACTED",          "len=",         "bearer [",
        "basic [", "inner",      "deep",     "c00kie", "sid=[redacted]; th", "20\u00b0c",    "x-h39: v39",
        "x-h7: [", "gzipped",    "modified", "abc",    "%74oken=[",          "api/v1/needle"};
    for (const auto& policy : policies) {
        for (const auto& needle : needles) {
            SCOPED_TRACE(needle + (policy.isEnabled ? " redacted" : " shown") +
                         (policy.extraHeaderNames.empty() ? "" : " with extra names"));
            const FilterTextMatcher matcher(FilterOperator::contains, needle);
            std::vector<bool> expected;
            for (const auto& t : tricky) {
                std::vector<std::string> reasons;
                for (const auto& field : shownFields(t, policy)) {
                    if (matcher.match(field.text) == TrafficSearchAnswer::met) reasons.push_back(field.name);
                }
                EXPECT_EQ(SearchableText::matchReasons(needle, t, policy), reasons) << t.sequenceNumber;
                EXPECT_EQ(SearchableText::contains(needle, t, policy), !reasons.empty()) << t.sequenceNumber;
                expected.push_back(!reasons.empty());
            }
            Selection selection;
            selection.needle = needle;
            selection.needleMatcher = std::make_shared<const FilterTextMatcher>(matcher);
            const auto verdicts = selection.evaluate(TransactionRange(list), policy);
            for (std::size_t i = 0; i < verdicts.size(); ++i) {
                const bool found = expected[i % tricky.size()];
                ASSERT_EQ(verdicts[i], found ? SelectionVerdict::matched : SelectionVerdict::excluded) << "row " << i;
            }
        }
    }
}
