#include <gtest/gtest.h>

#include "GzipTestSupport.hpp"
#include "Platform/Foundation/Text.hpp"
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

namespace {

// A contains test as the search promises it, made the plain way: a needle
// with no cased letter beyond ASCII is compared byte for byte with A to Z
// folded; any other is compared after both sides are composed (NFC) and
// case-folded. No other folding: accents must match.
bool plainlyContains(std::string_view text, std::string_view needle) {
    if (!FilterTextMatcher(FilterOperator::contains, needle).comparesBytes) {
        return foldCase(normalizeNFC(text)).find(foldCase(normalizeNFC(needle))) != std::string::npos;
    }
    const auto asciiLowered = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
        return out;
    };
    return asciiLowered(text).find(asciiLowered(needle)) != std::string::npos;
}

std::string encoded(std::string_view text, Charset charset) {
    auto bytes = encodeText(text, charset);
    EXPECT_TRUE(bytes) << text;
    return bytes.value_or("");
}

}  // namespace

// Bodies in every charset a body may name, HTML, compressed and unlabelled
// bodies, searched with needles that differ in case, fold to other letters
// or are composed differently: a search finds exactly what the plain
// comparison finds in the bodies' text, the first time (when each body's
// form is decided) and every time after, one at a time and in a long walk.
TEST(SearchableText, BodiesInEveryCharsetAndCaseAreFoundAsTheirTextHoldsThem) {
    struct Body {
        const char* what;
        std::string bytes;
        std::string contentType;  // empty: none
        std::string encoding;     // empty: none
    };
    const std::vector<Body> bodies = {
        {"JSON", R"({"city":"M\u00fcnchen","note":"Needle"})", "application/json", ""},
        {"ASCII JSON", R"({"id":7,"name":"needle","caf":"KELVIN"})", "application/json; charset=utf-8", ""},
        {"plain text", "Grocery list: STRASSE 5, Caf\u00e9 au lait", "text/plain; charset=utf-8", ""},
        {"decomposed", "Cafe\u0301 and Stra\u00dfe", "text/plain", ""},
        {"HTML", "<!doctype html><html><body><p>CAF\u00c9 \u01c5</p></body></html>", "text/html; charset=utf-8", ""},
        {"HTML labelled plain", "<html><head></head><body>Needle \u212a</body></html>", "text/plain", ""},
        {"HTML unlabelled", "<!DOCTYPE html><html><body>needle in plain sight</body></html>", "", ""},
        {"Latin-1", encoded("CAF\u00c9 and Stra\u00dfe, 20\u00b0C", Charset::isoLatin1), "text/plain; charset=iso-8859-1", ""},
        {"Latin-1 all ASCII", "Needle, Strasse", "text/html; charset=ISO-8859-1", ""},
        {"windows-1252", encoded("\u20ac 5 \u2013 Na\u00efve NEEDLE", Charset::windows1252), "text/plain; charset=windows-1252", ""},
        {"Shift_JIS", encoded("\u8868\u793a needle \u8a31\u53ef", Charset::shiftJIS), "text/plain; charset=Shift_JIS", ""},
        {"EUC-JP", encoded("\u65e5\u672c\u8a9e NEEDLE", Charset::eucJP), "text/html; charset=euc-jp", ""},
        {"EUC-KR", encoded("\ud55c\uad6d\uc5b4 \uac02 Needle", Charset::eucKR), "text/plain; charset=euc-kr", ""},
        {"GB 18030", encoded("\u4e2d\u6587 needle \U0001F600", Charset::gb18030), "text/plain; charset=gb2312", ""},
        {"Big5", encoded("\u8a31\u529f\u84cb NEEDLE", Charset::big5), "text/plain; charset=big5", ""},
        {"not UTF-8", "Caf\xe9 NEEDLE \xff", "text/plain", ""},
        {"gzip", gzip("Gr\u00fc\u00dfe, NEEDLE"), "text/plain; charset=utf-8", "gzip"},
        {"gzip unlabelled", gzip("{\"needle\":\"Caf\u00e9\"}"), "", ""},
        {"binary", std::string("\x89PNG\r\n\x1a\n needle", 16), "image/png", ""},
    };
    const std::vector<std::string> needles = {
        "needle", "NEEDLE", "NeEdLe", "nowhere", "caf\u00e9", "CAF\u00c9", "cafe", "Caf\u00e9 au", "stra\u00dfe",
        "STRASSE", "strasse", "\u00dfe", "e\u0301", "\u00e9", "\u01c6", "\u212a", "k", "kelvin", "20\u00b0c",
        "\u20ac 5", "na\u00efve", "\u8868\u793a", "\\", "\u8a31", "\ud55c\uad6d", "\u4e2d\u6587", "\U0001F600", "m\u00fcnchen",
        "M\u00dcNCHEN", "gr\u00fc\u00dfe", "GR\u00dcSSE", "<p>", "png", "\u00ff",
    };
    std::vector<TransactionSnapshot> exchanges;
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        TransactionSnapshot t = exchange(static_cast<int>(b) + 1);
        HeaderPairs headers;
        if (!bodies[b].contentType.empty()) headers.push_back({"Content-Type", bodies[b].contentType});
        if (!bodies[b].encoding.empty()) headers.push_back({"Content-Encoding", bodies[b].encoding});
        t.responseHeaders = std::optional<HeaderPairs>(headers);
        t.responseBody = vyre::testing::bytes(bodies[b].bytes);
        // The same body sent as the request's, under the same headers.
        t.requestHeaders = headers;
        t.requestBody = t.responseBody;
        exchanges.push_back(std::move(t));
    }
    std::vector<TransactionSnapshot> rows;
    for (int n = 0; n < 4200; ++n) {
        TransactionSnapshot row = exchanges[static_cast<std::size_t>(n) % exchanges.size()];
        row.id = id(n + 1);
        rows.push_back(std::move(row));
    }
    const TransactionList list(std::move(rows));
    const RedactionPolicy policy{true, {}};
    // The plain comparison finds what it should, so the comparisons below mean something.
    ASSERT_TRUE(plainlyContains("STRASSE", "stra\u00dfe"));
    ASSERT_FALSE(plainlyContains("Stra\u00dfe", "STRASSE"));  // an ASCII needle compares bytes
    ASSERT_TRUE(plainlyContains("Cafe\u0301", "caf\u00e9"));
    ASSERT_FALSE(plainlyContains("cafe", "caf\u00e9"));
    ASSERT_TRUE(plainlyContains("\u212a", "k") == false && plainlyContains("k", "\u212a"));

    for (int round = 0; round < 2; ++round) {
        for (const auto& needle : needles) {
            SCOPED_TRACE(needle + (round == 0 ? "" : " again"));
            std::vector<bool> expected;
            for (std::size_t b = 0; b < bodies.size(); ++b) {
                SCOPED_TRACE(bodies[b].what);
                const auto& t = exchanges[b];
                std::vector<std::string> reasons;
                for (const auto& field : shownFields(t, policy)) {
                    if (plainlyContains(field.text, needle)) reasons.push_back(field.name);
                }
                EXPECT_EQ(SearchableText::matchReasons(needle, t, policy), reasons);
                EXPECT_EQ(SearchableText::contains(needle, t, policy), !reasons.empty());
                expected.push_back(!reasons.empty());
            }
            Selection selection;
            selection.needle = needle;
            const auto verdicts = selection.evaluate(TransactionRange(list), policy);
            for (std::size_t i = 0; i < verdicts.size(); ++i) {
                ASSERT_EQ(verdicts[i], expected[i % bodies.size()] ? SelectionVerdict::matched : SelectionVerdict::excluded)
                    << "row " << i << ", " << bodies[i % bodies.size()].what;
            }
        }
    }
}
