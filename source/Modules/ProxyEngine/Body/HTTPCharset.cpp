#include "ProxyEngine/Body/HTTPCharset.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vyre::HTTPCharset {

namespace {

constexpr std::array<std::pair<std::string_view, Charset>, 14> kCharsets = {{
    {"utf-8", Charset::utf8},
    {"iso-8859-1", Charset::isoLatin1},
    {"latin1", Charset::isoLatin1},
    {"windows-1252", Charset::windows1252},
    {"cp1252", Charset::windows1252},
    {"euc-kr", Charset::eucKR},
    {"euc-jp", Charset::eucJP},
    {"shift_jis", Charset::shiftJIS},
    {"shift-jis", Charset::shiftJIS},
    {"sjis", Charset::shiftJIS},
    {"gbk", Charset::gb18030},
    {"gb2312", Charset::gb18030},
    {"gb18030", Charset::gb18030},
    {"big5", Charset::big5},
}};

}  // namespace

Charset encoding(std::optional<std::string_view> contentType) {
    if (!contentType) return Charset::utf8;
    const std::string lowered = lowercased(*contentType);
    constexpr std::string_view key = "charset=";
    const std::size_t found = lowered.find(key);
    if (found == std::string::npos) return Charset::utf8;
    std::string_view value = std::string_view(lowered).substr(found + key.size());
    value = trimWhitespace(value.substr(0, value.find(';')));
    std::string name(value);
    std::erase(name, '"');
    for (const auto& [label, charset] : kCharsets) {
        if (name == label) return charset;
    }
    return Charset::utf8;
}

std::string decodeText(std::string_view bytes, std::optional<std::string_view> contentType) {
    const Charset charset = encoding(contentType);
    if (auto text = vyre::decodeText(bytes, charset)) return std::move(*text);
    if (charset != Charset::utf8 && isValidUTF8(bytes)) return std::string(bytes);
    return std::move(*vyre::decodeText(bytes, Charset::isoLatin1));
}

}  // namespace vyre::HTTPCharset
