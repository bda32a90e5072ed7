#include <gtest/gtest.h>

#include "BodyTestSupport.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"

namespace vyre {
namespace {

using HTTPBodyText::headerValue;
using HTTPBodyText::text;
using namespace vyre::testing;

constexpr std::int64_t kBudget = 1'048'576;

SharedBytes bytes(std::string_view text) { return SharedBytes::copying(text); }

std::optional<std::string> textOf(const SharedBytes& body, const HeaderPairs& headers, std::int64_t budget) {
    return text(body, headers, budget);
}

// The text in place is what text() makes, given only where no copy is needed.
TEST(HTTPBodyText, TextInPlaceIsTheSameTextWhereGiven) {
    const std::string json = "{\"city\":\"M\u00fcnchen\"}";
    struct Case {
        const char* what;
        SharedBytes body;
        HeaderPairs headers;
        std::int64_t budget;
        bool inPlace;
    };
    const std::vector<Case> cases = {
        {"JSON", bytes(json), {{"Content-Type", "application/json"}}, kBudget, true},
        {"identity coding, sniffed type", bytes("plain words"), {{"Content-Encoding", "identity"}}, kBudget, true},
        {"cut after a whole character", bytes(json), {{"Content-Type", "application/json"}}, 12, true},
        {"cut inside a character", bytes(json), {{"Content-Type", "application/json"}}, 11, false},
        {"gzip", bytes(compressWithTool("gzip -c", json)), {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, kBudget, false},
        {"gzip guessed", bytes(compressWithTool("gzip -c", json)), {}, kBudget, false},
        {"Latin-1", bytes("caf\u00e9"), {{"Content-Type", "text/plain; charset=iso-8859-1"}}, kBudget, false},
        {"invalid UTF-8", bytes("caf\xe9"), {{"Content-Type", "text/plain"}}, kBudget, false},
        {"invalid UTF-8 within", bytes("{\"a\":\"\xff\xfe x\"}"), {{"Content-Type", "application/json"}}, kBudget, false},
        {"binary", bytes("\x89PNG"), {{"Content-Type", "image/png"}}, kBudget, false},
        {"empty", SharedBytes(), {{"Content-Type", "text/plain"}}, kBudget, false},
        {"no budget", bytes("words"), {{"Content-Type", "text/plain"}}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto inPlace = HTTPBodyText::textInPlace(c.body, c.headers, c.budget);
        EXPECT_EQ(inPlace.has_value(), c.inPlace);
        if (inPlace) {
            EXPECT_EQ(std::optional<std::string>(std::string(*inPlace)), textOf(c.body, c.headers, c.budget));
        }
        // Unchecked, the bytes are what text() shows, a prefix of them, or
        // their Latin-1 reading.
        const auto unchecked = HTTPBodyText::textInPlaceUnchecked(c.body, c.headers, c.budget);
        if (inPlace) {
            EXPECT_EQ(unchecked, inPlace);
        }
        const auto shown = textOf(c.body, c.headers, c.budget);
        if (unchecked && shown) {
            EXPECT_TRUE(unchecked->starts_with(*shown) || *shown == *decodeText(*unchecked, Charset::isoLatin1)) << *shown;
        }
    }
    const auto unchecked = [&](std::string_view body, const char* type, std::int64_t budget) {
        const SharedBytes kept = bytes(body);
        const HeaderPairs headers = {{"Content-Type", type}};
        const auto prefix = HTTPBodyText::textInPlaceUnchecked(kept, headers, budget);
        return prefix ? std::optional<std::string>(*prefix) : std::nullopt;
    };
    EXPECT_EQ(unchecked("caf\xe9", "text/plain", kBudget), "caf\xe9");
    EXPECT_EQ(unchecked("{\"city\":\"M\xc3\xbcnchen\"}", "application/json", 11), "{\"city\":\"M\xc3");
    EXPECT_EQ(unchecked("caf\xe9", "text/plain; charset=iso-8859-1", kBudget), std::nullopt);
    EXPECT_EQ(unchecked("\x89PNG", "image/png", kBudget), std::nullopt);
}

TEST(HTTPBodyText, HeaderLookupIgnoresCaseAndTakesTheFirst) {
    const HeaderPairs headers = {{"Content-Type", "text/html"}, {"X-A", "1"}, {"content-type", "text/plain"}};
    EXPECT_EQ(headerValue("content-type", headers), "text/html");
    EXPECT_EQ(headerValue("x-a", headers), "1");
    EXPECT_EQ(headerValue("location", headers), std::nullopt);
    EXPECT_EQ(headerValue("content-type", {}), std::nullopt);
    const HeaderPairs unicode = {{"X-\u00c9T\u00c9", "summer"}};
    EXPECT_EQ(headerValue("x-\u00e9t\u00e9", unicode), "summer");
}

TEST(HTTPBodyText, TextualBodiesDecodedAndRead) {
    const std::string json = R"({"city":"M\u00fcnchen"})";
    const HeaderPairs gzipJSON = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
    EXPECT_EQ(textOf(bytes(compressWithTool("gzip -c", json)), gzipJSON, kBudget), json);
    // Guessed gzip, type sniffed.
    EXPECT_EQ(textOf(bytes(compressWithTool("gzip -c", "plain words")), {}, kBudget), "plain words");
    EXPECT_EQ(textOf(bytes("a=1&b=2"), {{"content-type", "application/x-www-form-urlencoded"}}, kBudget), "a=1&b=2");
}

TEST(HTTPBodyText, NoTextForBinaryEmptyOrUndecodableBodies) {
    EXPECT_EQ(textOf(bytes("\x89PNG"), {{"Content-Type", "image/png"}}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(bytes(std::string(100, '\0')), {}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(bytes("--x\r\n"), {{"Content-Type", "multipart/form-data; boundary=x"}}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(SharedBytes(), {{"Content-Type", "text/plain"}}, kBudget), std::nullopt);
    EXPECT_EQ(text(std::optional<SharedBytes>(), {}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(bytes("not gzip"), {{"Content-Encoding", "gzip"}}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(bytes("data"), {{"Content-Encoding", "compress"}}, kBudget), std::nullopt);
}

TEST(HTTPBodyText, CharsetOfTheContentType) {
    const std::string japanese = "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8";
    const std::string shiftJIS = *encodeText(japanese, Charset::shiftJIS);
    EXPECT_EQ(textOf(bytes(shiftJIS), {{"Content-Type", "text/plain; charset=\"Shift_JIS\""}}, kBudget), japanese);
    // Declared Latin-1 but UTF-8 bytes that are valid in both: Latin-1 wins.
    EXPECT_EQ(textOf(bytes("caf\u00e9"), {{"Content-Type", "text/plain; charset=iso-8859-1"}}, kBudget),
              "caf\u00c3\u00a9");
    // Invalid in the declared charset, valid UTF-8: UTF-8.
    EXPECT_EQ(textOf(bytes("\u00e9t\u00e9 \u2713"), {{"Content-Type", "text/plain; charset=shift_jis"}}, kBudget),
              "\u00e9t\u00e9 \u2713");
    // Neither: Latin-1.
    EXPECT_EQ(textOf(bytes("ab\xff"), {{"Content-Type", "text/plain"}}, kBudget), "ab\u00ff");
}

TEST(HTTPBodyText, BudgetCutsMoveBackToACharacterBoundary) {
    const std::string body = "ab\u00e9\u2713\U0001F600z";  // 2 + 2 + 3 + 4 + 1 bytes
    const HeaderPairs plain = {{"Content-Type", "text/plain"}};
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, ""},
        {2, "ab"},
        {3, "ab"},
        {4, "ab\u00e9"},
        {5, "ab\u00e9"},
        {6, "ab\u00e9"},
        {7, "ab\u00e9\u2713"},
        {10, "ab\u00e9\u2713"},
        {11, "ab\u00e9\u2713\U0001F600"},
        {12, body},
        {1000, body},
    };
    for (const auto& [budget, expected] : cases) {
        EXPECT_EQ(textOf(bytes(body), plain, budget), expected) << budget;
        EXPECT_EQ(textOf(bytes(body), {}, budget), expected) << budget;
    }

    // The same in a double-byte charset.
    const std::string japanese = "\u65e5\u672c\u8a9e";
    const std::string shiftJIS = *encodeText(japanese, Charset::shiftJIS);
    ASSERT_EQ(shiftJIS.size(), 6u);
    const HeaderPairs sjis = {{"Content-Type", "text/plain; charset=sjis"}};
    EXPECT_EQ(textOf(bytes(shiftJIS), sjis, 3), "\u65e5");
    EXPECT_EQ(textOf(bytes(shiftJIS), sjis, 4), "\u65e5\u672c");

    // Bytes that are not UTF-8 at all still read as Latin-1, cut where asked.
    EXPECT_EQ(textOf(bytes("abc\xe9\xff"), plain, 4), "abc\u00e9");
}

}  // namespace
}  // namespace vyre
