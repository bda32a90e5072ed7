#include <gtest/gtest.h>

#include "BodyTestSupport.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Body/HTTPCharset.hpp"

namespace vyre {
namespace {

using HTTPBodyText::headerValue;
using HTTPBodyText::text;
using namespace vyre::testing;

constexpr std::int64_t kBudget = 1'048'576;

SharedBytes textBytes(std::string_view text) { return SharedBytes::copying(text); }

Charset charsetOf(std::string_view name) {
    return HTTPCharset::encoding("text/plain; charset=" + std::string(name));
}

std::optional<std::string> textOf(const SharedBytes& body, const HeaderPairs& headers, std::int64_t budget) {
    return text(body, headers, budget);
}

// Each maximal run of ASCII bytes in the text.
std::vector<std::string> asciiRuns(std::string_view text) {
    std::vector<std::string> runs;
    std::string run;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x80) {
            run.push_back(c);
        } else if (!run.empty()) {
            runs.push_back(std::exchange(run, {}));
        }
    }
    if (!run.empty()) runs.push_back(run);
    return runs;
}

// The form a search decides once per body tells truly how text() reads it:
// in place the text is the bytes themselves; recoded, every run of ASCII in
// the text is in the bytes too (what lets an ASCII needle pass a body over
// unread); no text exactly where text() has none.
TEST(HTTPBodyText, TheTextFormOfABodyAgreesWithItsText) {
    using HTTPBodyText::TextForm;
    const std::string json = "{\"city\":\"M\u00fcnchen\"}";
    const std::string html = "<!doctype html><html><body>Caf\u00e9</body></html>";
    std::string everyASCII;
    for (int c = 0; c < 0x80; ++c) everyASCII.push_back(static_cast<char>(c));
    struct Case {
        std::string what;
        SharedBytes body;
        HeaderPairs headers;
        std::int64_t budget;
        TextForm form;
    };
    std::vector<Case> cases = {
        {"JSON", textBytes(json), {{"Content-Type", "application/json"}}, kBudget, TextForm::inPlace},
        {"identity coding, sniffed type", textBytes("plain words"), {{"Content-Encoding", "identity"}}, kBudget, TextForm::inPlace},
        {"cut after a whole character", textBytes(json), {{"Content-Type", "application/json"}}, 12, TextForm::inPlace},
        {"cut inside a character", textBytes(json), {{"Content-Type", "application/json"}}, 11, TextForm::recoded},
        {"gzip", textBytes(compressWithTool("gzip -c", json)), {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, kBudget, TextForm::coded},
        {"gzip guessed", textBytes(compressWithTool("gzip -c", json)), {}, kBudget, TextForm::coded},
        {"not gzip after all", textBytes("not gzip"), {{"Content-Encoding", "gzip"}}, kBudget, TextForm::coded},
        {"Latin-1", textBytes("caf\xe9"), {{"Content-Type", "text/plain; charset=iso-8859-1"}}, kBudget, TextForm::recoded},
        {"UTF-8 bytes declared Latin-1", textBytes("caf\u00e9"), {{"Content-Type", "text/plain; charset=latin1"}}, kBudget, TextForm::recoded},
        {"invalid UTF-8", textBytes("caf\xe9"), {{"Content-Type", "text/plain"}}, kBudget, TextForm::recoded},
        {"invalid UTF-8 within", textBytes("{\"a\":\"\xff\xfe x\"}"), {{"Content-Type", "application/json"}}, kBudget, TextForm::recoded},
        {"HTML", textBytes(html), {{"Content-Type", "text/html; charset=utf-8"}}, kBudget, TextForm::inPlace},
        {"HTML labelled plain text", textBytes(html), {{"Content-Type", "text/plain"}}, kBudget, TextForm::inPlace},
        {"HTML unlabelled", textBytes(html), {}, kBudget, TextForm::inPlace},
        {"JSON unlabelled", textBytes(json), {}, kBudget, TextForm::inPlace},
        {"control bytes unlabelled", textBytes(std::string(100, '\0')), {}, kBudget, TextForm::none},
        {"binary", textBytes("\x89PNG"), {{"Content-Type", "image/png"}}, kBudget, TextForm::none},
        {"multipart", textBytes("--x\r\n"), {{"Content-Type", "multipart/form-data; boundary=x"}}, kBudget, TextForm::none},
        {"empty", SharedBytes(), {{"Content-Type", "text/plain"}}, kBudget, TextForm::none},
        {"no budget: nothing of the bytes", textBytes("words"), {{"Content-Type", "text/plain"}}, 0, TextForm::inPlace},
    };
    // Text in each charset a body may name: ASCII reads as itself in every one.
    const std::pair<const char*, std::string> charsets[] = {
        {"utf-8", "Caf\u00e9 \u2713"},
        {"iso-8859-1", "Caf\u00e9 \u00b0C"},
        {"windows-1252", "\u20ac 5, Stra\u00dfe"},
        {"shift_jis", "\u8868\u793a needle \u8a31"},  // trail bytes 0x5C
        {"euc-jp", "\u65e5\u672c\u8a9e"},
        {"euc-kr", "\ud55c\uad6d\uc5b4 \uac02"},       // a trail byte in A to Z
        {"gb18030", "\u4e2d\u6587 \u20ac \U0001F600"},  // four-byte forms hold digits
        {"big5", "\u8a31\u529f\u84cb"},                  // trail bytes 0x5C
    };
    for (const auto& [name, sample] : charsets) {
        const HeaderPairs headers = {{"Content-Type", std::string("text/plain; charset=") + name}};
        cases.push_back({std::string("every ASCII byte in ") + name, textBytes(everyASCII), headers, kBudget, TextForm::inPlace});
        const auto encoded = encodeText(sample, charsetOf(name));
        ASSERT_TRUE(encoded) << name;
        const TextForm form = std::string_view(name) == "utf-8" ? TextForm::inPlace : TextForm::recoded;
        cases.push_back({std::string("text in ") + name, textBytes("A \"" + *encoded + "\" z"), headers, kBudget, form});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto form = HTTPBodyText::textForm(c.body, c.headers, c.budget);
        EXPECT_EQ(form, c.form);
        const auto shown = textOf(c.body, c.headers, c.budget);
        const std::string_view raw = c.body.view().substr(0, static_cast<std::size_t>(std::max<std::int64_t>(c.budget, 0)));
        switch (form) {
            case TextForm::none: EXPECT_EQ(shown, std::nullopt); break;
            case TextForm::inPlace: EXPECT_EQ(shown, std::string(raw)); break;
            case TextForm::recoded:
                ASSERT_TRUE(shown);
                EXPECT_NE(*shown, raw);
                for (const auto& run : asciiRuns(*shown)) EXPECT_NE(raw.find(run), std::string_view::npos) << run;
                break;
            case TextForm::coded: break;
        }
    }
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
    EXPECT_EQ(textOf(textBytes(compressWithTool("gzip -c", json)), gzipJSON, kBudget), json);
    // Guessed gzip, type sniffed.
    EXPECT_EQ(textOf(textBytes(compressWithTool("gzip -c", "plain words")), {}, kBudget), "plain words");
    EXPECT_EQ(textOf(textBytes("a=1&b=2"), {{"content-type", "application/x-www-form-urlencoded"}}, kBudget), "a=1&b=2");
}

TEST(HTTPBodyText, NoTextForBinaryEmptyOrUndecodableBodies) {
    EXPECT_EQ(textOf(textBytes("\x89PNG"), {{"Content-Type", "image/png"}}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(textBytes(std::string(100, '\0')), {}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(textBytes("--x\r\n"), {{"Content-Type", "multipart/form-data; boundary=x"}}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(SharedBytes(), {{"Content-Type", "text/plain"}}, kBudget), std::nullopt);
    EXPECT_EQ(text(std::optional<SharedBytes>(), {}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(textBytes("not gzip"), {{"Content-Encoding", "gzip"}}, kBudget), std::nullopt);
    EXPECT_EQ(textOf(textBytes("data"), {{"Content-Encoding", "compress"}}, kBudget), std::nullopt);
}

TEST(HTTPBodyText, CharsetOfTheContentType) {
    const std::string japanese = "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8";
    const std::string shiftJIS = *encodeText(japanese, Charset::shiftJIS);
    EXPECT_EQ(textOf(textBytes(shiftJIS), {{"Content-Type", "text/plain; charset=\"Shift_JIS\""}}, kBudget), japanese);
    // Declared Latin-1 but UTF-8 bytes that are valid in both: Latin-1 wins.
    EXPECT_EQ(textOf(textBytes("caf\u00e9"), {{"Content-Type", "text/plain; charset=iso-8859-1"}}, kBudget),
              "caf\u00c3\u00a9");
    // Invalid in the declared charset, valid UTF-8: UTF-8.
    EXPECT_EQ(textOf(textBytes("\u00e9t\u00e9 \u2713"), {{"Content-Type", "text/plain; charset=shift_jis"}}, kBudget),
              "\u00e9t\u00e9 \u2713");
    // Neither: Latin-1.
    EXPECT_EQ(textOf(textBytes("ab\xff"), {{"Content-Type", "text/plain"}}, kBudget), "ab\u00ff");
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
        EXPECT_EQ(textOf(textBytes(body), plain, budget), expected) << budget;
        EXPECT_EQ(textOf(textBytes(body), {}, budget), expected) << budget;
    }

    // The same in a double-byte charset.
    const std::string japanese = "\u65e5\u672c\u8a9e";
    const std::string shiftJIS = *encodeText(japanese, Charset::shiftJIS);
    ASSERT_EQ(shiftJIS.size(), 6u);
    const HeaderPairs sjis = {{"Content-Type", "text/plain; charset=sjis"}};
    EXPECT_EQ(textOf(textBytes(shiftJIS), sjis, 3), "\u65e5");
    EXPECT_EQ(textOf(textBytes(shiftJIS), sjis, 4), "\u65e5\u672c");

    // Bytes that are not UTF-8 at all still read as Latin-1, cut where asked.
    EXPECT_EQ(textOf(textBytes("abc\xe9\xff"), plain, 4), "abc\u00e9");
}

}  // namespace
}  // namespace vyre
