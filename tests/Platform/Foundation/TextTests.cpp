#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextFolding.hpp"

using namespace vyre;

namespace {

// Encoded forms made with an independent codec library, so a round trip
// through our own encoder cannot hide a wrong table.
struct CharsetCase {
    Charset charset;
    const char* text;
    std::string bytes;
};

const CharsetCase charsetCases[] = {
    {Charset::utf8, "héllo wörld 🌍",
     "\x68\xC3\xA9\x6C\x6C\x6F\x20\x77\xC3\xB6\x72\x6C\x64\x20\xF0\x9F\x8C\x8D"},
    {Charset::isoLatin1, "Grüße aus Köln ©2024 ½ déjà vu",
     "\x47\x72\xFC\xDF\x65\x20\x61\x75\x73\x20\x4B\xF6\x6C\x6E\x20\xA9\x32\x30\x32\x34\x20\xBD\x20\x64\xE9\x6A\xE0"
     "\x20\x76\x75"},
    {Charset::windows1252, "“Smart quotes” – €5 … Œuvre ™",
     "\x93\x53\x6D\x61\x72\x74\x20\x71\x75\x6F\x74\x65\x73\x94\x20\x96\x20\x80\x35\x20\x85\x20\x8C\x75\x76\x72\x65"
     "\x20\x99"},
    {Charset::eucKR, "안녕하세요, 세계! 한국어 텍스트",
     "\xBE\xC8\xB3\xE7\xC7\xCF\xBC\xBC\xBF\xE4\x2C\x20\xBC\xBC\xB0\xE8\x21\x20\xC7\xD1\xB1\xB9\xBE\xEE\x20\xC5\xD8"
     "\xBD\xBA\xC6\xAE"},
    // Syllables outside KS X 1001 that Korean sites labelled EUC-KR still send.
    {Charset::eucKR, "똠방각하", "\x8C\x63\xB9\xE6\xB0\xA2\xC7\xCF"},
    {Charset::eucJP, "こんにちは世界、日本語のテキスト",
     "\xA4\xB3\xA4\xF3\xA4\xCB\xA4\xC1\xA4\xCF\xC0\xA4\xB3\xA6\xA1\xA2\xC6\xFC\xCB\xDC\xB8\xEC\xA4\xCE\xA5\xC6\xA5"
     "\xAD\xA5\xB9\xA5\xC8"},
    // 表 and ソ end in 0x5C, the byte that naive readers take for a backslash.
    {Charset::shiftJIS, "ｶﾀｶﾅ と 漢字の表示、ソフト",
     "\xB6\xC0\xB6\xC5\x20\x82\xC6\x20\x8A\xBF\x8E\x9A\x82\xCC\x95\x5C\x8E\xA6\x81\x41\x83\x5C\x83\x74\x83\x67"},
    {Charset::shiftJIS, "a\x1A" "b\x1C" "c\x7F", "a\x1A" "b\x1C" "c\x7F"},
    {Charset::gb18030, "你好，世界！简体中文 😀",
     "\xC4\xE3\xBA\xC3\xA3\xAC\xCA\xC0\xBD\xE7\xA3\xA1\xBC\xF2\xCC\xE5\xD6\xD0\xCE\xC4\x20\x94\x39\xFC\x36"},
    {Charset::big5, "繁體中文測試，許功蓋",
     "\xC1\x63\xC5\xE9\xA4\xA4\xA4\xE5\xB4\xFA\xB8\xD5\xA1\x41\xB3\x5C\xA5\x5C\xBB\x5C"},
};

}  // namespace

TEST(TextCharsetTest, DecodesAndEncodesRealTextInEveryCharset) {
    for (const auto& c : charsetCases) {
        SCOPED_TRACE(std::string(charsetName(c.charset)) + ": " + c.text);
        auto decoded = decodeText(c.bytes, c.charset);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.text);
        auto encoded = encodeText(c.text, c.charset);
        ASSERT_TRUE(encoded.has_value());
        EXPECT_EQ(*encoded, c.bytes);
    }
}

// Long enough that the decoder's output buffer fills in the middle of a
// character that takes two UTF-16 units.
TEST(TextCharsetTest, DecodesLongTextWithCharactersBeyondTheBasicPlane) {
    std::string bytes = "a";
    std::string text = "a";
    for (int i = 0; i < 5000; ++i) {
        bytes += "\x94\x39\xFC\x36";
        text += "😀";
    }
    auto decoded = decodeText(bytes, Charset::gb18030);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(isValidUTF8(*decoded));
    EXPECT_EQ(*decoded, text);
}

TEST(TextCharsetTest, StrictDecodingRefusesBytesThatAreNotInTheCharset) {
    struct Case {
        Charset charset;
        std::string bytes;
    };
    const Case cases[] = {
        {Charset::utf8, "\xC3\x28"},          // lead byte without continuation
        {Charset::utf8, "\xED\xA0\x80"},      // encoded surrogate
        {Charset::utf8, "\xC0\xAF"},          // overlong "/"
        {Charset::utf8, "abc\xE2\x82"},       // cut off at the end
        {Charset::utf8, "\xF4\x90\x80\x80"},  // above U+10FFFF
        {Charset::eucKR, "\xC7\xD1\xB1"},     // second syllable cut off
        {Charset::eucKR, "\xFF\xFF"},
        {Charset::eucJP, "\xA4\xB3\xA4"},
        {Charset::eucJP, "\xA4\x20"},
        {Charset::shiftJIS, "\x82"},
        {Charset::shiftJIS, "\x82\x20"},
        {Charset::gb18030, "\xC4"},
        {Charset::gb18030, "\x94\x39\xFC"},   // four-byte form cut off
        {Charset::big5, "\xA4"},
        {Charset::big5, "\xA4\x20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(charsetName(c.charset));
        EXPECT_FALSE(decodeText(c.bytes, c.charset).has_value());
    }
    // Latin-1 reads any byte.
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    auto latin = decodeText(all, Charset::isoLatin1);
    ASSERT_TRUE(latin.has_value());
    EXPECT_EQ(utf16Length(*latin), 256u);
    EXPECT_EQ(encodeText(*latin, Charset::isoLatin1), all);
}

TEST(TextCharsetTest, StrictEncodingRefusesWhatTheCharsetCannotHold) {
    EXPECT_FALSE(encodeText("한", Charset::isoLatin1).has_value());
    EXPECT_FALSE(encodeText("😀", Charset::big5).has_value());
    EXPECT_FALSE(encodeText("€", Charset::isoLatin1).has_value());
    EXPECT_FALSE(encodeText("abc\xFF", Charset::utf8).has_value());
    EXPECT_FALSE(encodeText("abc\xFF", Charset::gb18030).has_value());
    EXPECT_EQ(encodeText("", Charset::shiftJIS), "");
    EXPECT_EQ(decodeText("", Charset::big5), "");
}

TEST(TextCharsetTest, ConvertersAreSafeOnManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                for (const auto& c : charsetCases) {
                    if (decodeText(c.bytes, c.charset) != std::optional<std::string>(c.text)) ++failures;
                }
                // A failed conversion must not leave state behind for the next one.
                if (decodeText("\xA4", Charset::big5).has_value()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(TextGraphemeTest, CountsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {"a\r\nb\n\r", 5},
        {"e\xCC\x81", 1},                                              // e + combining acute
        {"a\xCC\x81\xCC\xA7" "b", 2},                                  // two marks on one base
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6",
         1},                                                           // family, ZWJ sequence
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},                       // thumbs up + skin tone
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},  // two flags
        {"한국어", 3},
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1},                   // conjoining jamo of 한
        {"\xFF" "a", 2},                                               // an ill-formed byte is one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(graphemeCount(c.text), c.count);
        EXPECT_EQ(graphemeClusters(c.text).size(), c.count);
    }
}

TEST(TextGraphemeTest, PrefixAndClustersKeepWholeCharacters) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
    const std::string text = "e\xCC\x81x" + family + "y\r\n";
    EXPECT_EQ(graphemePrefix(text, 0), "");
    EXPECT_EQ(graphemePrefix(text, 1), "e\xCC\x81");
    EXPECT_EQ(graphemePrefix(text, 3), "e\xCC\x81x" + family);
    EXPECT_EQ(graphemePrefix(text, 5), text);
    EXPECT_EQ(graphemePrefix(text, 99), text);
    auto clusters = graphemeClusters(text);
    ASSERT_EQ(clusters.size(), 5u);
    EXPECT_EQ(clusters[2], family);
    EXPECT_EQ(clusters[4], "\r\n");
}

TEST(TextCaseTest, MapsAndFoldsWithoutLocale) {
    EXPECT_EQ(lowercased("ÀÉÎ İSTANBUL Ω"), "àéî i\xCC\x87stanbul ω");
    EXPECT_EQ(lowercased("TITLE"), "title");  // no Turkish dotless i
    EXPECT_EQ(uppercased("straße ǆ"), "STRASSE Ǆ");
    EXPECT_EQ(foldCase("Straße"), "strasse");
    EXPECT_EQ(foldCase("STRASSE"), foldCase("straße"));
    EXPECT_EQ(foldCase("ὈΔΥΣΣΕΎΣ"), foldCase("ὀδυσσεύς"));  // final sigma folds like sigma
    EXPECT_EQ(foldCase("MiXeD 123"), "mixed 123");
    EXPECT_EQ(lowercased(""), "");
    EXPECT_EQ(lowercased("A\xFF" "B"), "a\xFF" "b");
    EXPECT_EQ(foldCase("\xC3" "X"), "\xC3" "x");
}

TEST(TextNormalizationTest, ComposesToNFC) {
    struct Case {
        std::string input;
        std::string nfc;
    };
    const Case cases[] = {
        {"e\xCC\x81", "\xC3\xA9"},                                     // é
        {"A\xCC\x8A", "\xC3\x85"},                                     // Å
        {"\xE2\x84\xAB", "\xC3\x85"},                                  // Ångström sign
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "한"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                                // already composed
        {"plain ascii", "plain ascii"},
        {"a\xFF", "a\xEF\xBF\xBD"},                                    // ill-formed byte
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalizeNFC(c.input), c.nfc);
    }
}

// The comparison form made into kept buffers is the one made afresh, whatever
// the buffers held before (a longer text, a composed or decomposed one).
TEST(TextNormalizationTest, FoldsComposedCaseIntoKeptBuffers) {
    const std::string texts[] = {
        std::string(70000, 'X') + "\xC3\x89",      // long, then shorter texts reuse its buffers
        "Plain ASCII, MIXED case",
        "Cafe\xCC\x81 STRASSE Stra\xC3\x9F" "e",  // decomposed, and a letter that folds to two
        "\xE2\x84\xAA" "elvin \xC7\x85",          // Kelvin sign, a title-case digraph
        "a\xFF\xC3",                                // ill-formed
        "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB",  // conjoining jamo
        "",
        "\xF0\x9D\x90\x80 \xCE\xA3\xCE\xB9\xCF\x83", // beyond the basic plane, final sigma
    };
    std::string out = "left over", scratch = "left over too";
    for (int round = 0; round < 2; ++round) {
        for (const auto& text : texts) {
            SCOPED_TRACE(text.substr(0, 40));
            foldComposedCase(text, out, scratch);
            EXPECT_EQ(out, foldCase(normalizeNFC(text)));
        }
    }
}

TEST(TextOrderingTest, ListsNamesAsFileBrowsersDo) {
    // Each list in the expected order; neighbours never compare equal.
    const std::vector<std::vector<std::string>> lists = {
        {"a2", "A2", "a10", "B"},                  // digits by value, case only breaks ties
        {"file9", "file10", "file100"},
        {"e", "\xC3\xA9", "f"},                    // accents count
        {"A", "\xEF\xBC\xA1", "b"},                // full-width A next to A
        {"", " ", "0", "9", "a"},
    };
    for (const char* locale : {"en_US.UTF-8", "de-DE", "", "C"}) {
        const LocalizedStandardOrder order(locale);
        for (const auto& list : lists) {
            for (std::size_t i = 0; i + 1 < list.size(); ++i) {
                SCOPED_TRACE(std::string(locale) + ": " + list[i] + " < " + list[i + 1]);
                EXPECT_LT(order.compare(list[i], list[i + 1]), 0);
                EXPECT_GT(order.compare(list[i + 1], list[i]), 0);
            }
        }
        EXPECT_EQ(order.compare("Token", "Token"), 0);
    }
}

TEST(TextIDNATest, ConvertsBetweenUnicodeAndASCIIForms) {
    struct Case {
        std::string unicode;
        std::string ascii;
    };
    const Case cases[] = {
        {"bücher.test", "xn--bcher-kva.test"},
        {"münchen.de", "xn--mnchen-3ya.de"},
        {"日本語.jp", "xn--wgv71a119e.jp"},
        {"faß.de", "xn--fa-hia.de"},  // nontransitional: ß stays
        {"example.com", "example.com"},
        {"shop.bücher.test", "shop.xn--bcher-kva.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unicode);
        EXPECT_EQ(idnaToASCII(c.unicode), c.ascii);
        EXPECT_EQ(idnaToUnicode(c.ascii), c.unicode);
    }
    // The mapping lowercases and folds width.
    EXPECT_EQ(idnaToASCII("BÜCHER.Test"), "xn--bcher-kva.test");
    EXPECT_EQ(idnaToASCII("\xEF\xBD\x85xample.com"), "example.com");
}

TEST(TextIDNATest, RefusesInvalidNames) {
    const std::string invalid[] = {
        "",
        "a..b",                       // empty label
        "xn--zz.test",                // punycode that does not decode
        "-leading.test",              // hyphen rules
        "ab--cd.test",
        "a\xE2\x80\x8D" "b.test",     // ZWJ outside its context
        "a\xD7\x90.test",             // Latin and Hebrew in one label
        std::string(64, 'a') + ".test",
        "bad\xFF.test",               // not UTF-8
    };
    for (const auto& host : invalid) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(idnaToASCII(host).has_value());
    }
    EXPECT_FALSE(idnaToUnicode("xn--zz.test").has_value());
}

TEST(TextUTF8Test, ValidityLengthsAndCodePoints) {
    EXPECT_TRUE(isValidUTF8(""));
    EXPECT_TRUE(isValidUTF8("a\xC3\xA9\xF0\x9F\x98\x80"));
    EXPECT_FALSE(isValidUTF8("\x80"));
    EXPECT_FALSE(isValidUTF8("\xEF\xBF"));
    EXPECT_TRUE(isASCII("plain"));
    EXPECT_FALSE(isASCII("caf\xC3\xA9"));
    EXPECT_EQ(utf16Length("a\xF0\x9F\x98\x80\xC3\xA9"), 4u);
    EXPECT_EQ(utf16Length("\xFF\xFE"), 2u);
    EXPECT_EQ(firstCodePoint("\xC3\xA9t\xC3\xA9"), U'é');
    EXPECT_FALSE(firstCodePoint("").has_value());
    EXPECT_FALSE(firstCodePoint("\x80").has_value());
}

TEST(TextPropertiesTest, ClassifiesCodePointsAndTrims) {
    EXPECT_TRUE(isAlphabetic(U'é'));
    EXPECT_TRUE(isAlphabetic(U'ж'));
    EXPECT_FALSE(isAlphabetic(U'_'));
    EXPECT_TRUE(isNumeric(U'\u0663'));  // Arabic-Indic three
    EXPECT_TRUE(isNumeric(U'½'));
    EXPECT_FALSE(isNumeric(U'x'));
    EXPECT_TRUE(isCased(U'É'));
    EXPECT_FALSE(isCased(U'中'));
    EXPECT_TRUE(isWhiteSpace(U'\u3000'));
    EXPECT_FALSE(isWhiteSpace(U'x'));

    EXPECT_EQ(trimWhitespaceAndNewlines("\xE3\x80\x80 \t\nabc d\xE2\x80\xA8\r\n"), "abc d");
    EXPECT_EQ(trimWhitespace(" \tabc\n "), "abc\n");
    EXPECT_EQ(trimWhitespace("\xC2\xA0x\xC2\xA0"), "x");  // no-break space is a space separator
    EXPECT_EQ(trimWhitespaceAndNewlines(" \r\n "), "");
    EXPECT_EQ(trimWhitespaceAndNewlines("\xFF "), "\xFF");
}
