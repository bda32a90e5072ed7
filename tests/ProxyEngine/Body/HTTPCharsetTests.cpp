#include <gtest/gtest.h>

#include "ProxyEngine/Body/HTTPCharset.hpp"

namespace vyre {
namespace {

using HTTPCharset::decodeText;
using HTTPCharset::encoding;

TEST(HTTPCharset, CharsetParameterNamesTheEncoding) {
    const std::pair<std::optional<std::string_view>, Charset> cases[] = {
        {std::nullopt, Charset::utf8},
        {"text/html", Charset::utf8},
        {"text/html; charset=utf-8", Charset::utf8},
        {"text/html; charset=utf8", Charset::utf8},
        {"text/html; charset=", Charset::utf8},
        {"text/html; charset=koi8-r", Charset::utf8},
        {"text/plain; charset=ISO-8859-1", Charset::isoLatin1},
        {"text/plain;charset=latin1;format=flowed", Charset::isoLatin1},
        {"text/plain; charset=windows-1252", Charset::windows1252},
        {"text/plain; CHARSET=Cp1252", Charset::windows1252},
        {"text/html; charset=euc-kr", Charset::eucKR},
        {"text/html; charset=EUC-JP", Charset::eucJP},
        {"text/html; charset=\"Shift_JIS\"", Charset::shiftJIS},
        {"text/html; charset= \tshift-jis\t ", Charset::shiftJIS},
        {"text/html; charset=sjis", Charset::shiftJIS},
        {"text/html; charset=gbk", Charset::gb18030},
        {"text/html; charset=GB2312", Charset::gb18030},
        {"text/html; charset=gb18030", Charset::gb18030},
        {"text/html; charset=big5", Charset::big5},
        {"application/json; foo=bar; charset=big5", Charset::big5},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(encoding(value), expected) << value.value_or("(absent)");
    }
}

TEST(HTTPCharset, BodiesReadInEveryCharsetOfTheTable) {
    const std::tuple<const char*, Charset, std::string> cases[] = {
        {"utf-8", Charset::utf8, "na\u00efve \u2713 \U0001F600"},
        {"iso-8859-1", Charset::isoLatin1, "caf\u00e9 \u00fcber \u00a3"},
        {"windows-1252", Charset::windows1252, "\u201csmart\u201d \u20ac 5"},
        {"euc-kr", Charset::eucKR, "\ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8"},
        {"euc-jp", Charset::eucJP, "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"},
        {"shift_jis", Charset::shiftJIS, "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"},
        {"gbk", Charset::gb18030, "\u4e2d\u6587\u6587\u672c"},
        {"big5", Charset::big5, "\u4e2d\u6587\u6a94\u6848"},
    };
    for (const auto& [label, charset, text] : cases) {
        const std::optional<std::string> bytes = encodeText(text, charset);
        ASSERT_TRUE(bytes) << label;
        if (charset != Charset::utf8) {
            EXPECT_NE(*bytes, text) << label;
        }
        EXPECT_EQ(decodeText(*bytes, "text/html; charset=" + std::string(label)), text) << label;
    }
}

TEST(HTTPCharset, FallsBackToUTF8ThenLatin1) {
    // Valid UTF-8 that is not Shift_JIS (a lone 0x80 lead) comes out as UTF-8.
    const std::string utf8 = "\u00e9t\u00e9 \u2713";
    ASSERT_FALSE(vyre::decodeText(utf8, Charset::shiftJIS));
    EXPECT_EQ(decodeText(utf8, "text/plain; charset=shift_jis"), utf8);

    // Neither Shift_JIS nor UTF-8: every byte is a Latin-1 character.
    const std::string neither("\x80\xff", 2);
    EXPECT_EQ(decodeText(neither, "text/plain; charset=shift_jis"), "\u0080\u00ff");
    EXPECT_EQ(decodeText(neither, std::nullopt), "\u0080\u00ff");
    EXPECT_EQ(decodeText("", std::nullopt), "");
}

}  // namespace
}  // namespace vyre
