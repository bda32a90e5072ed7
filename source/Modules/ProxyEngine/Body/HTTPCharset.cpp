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

// The first `cut` bytes of `bytes` in `charset`. When that fails because the
// cut fell inside a character (up to 3 of its bytes before the cut, the rest
// after it), the cut moves back to the character's start.
std::optional<std::string> decodePrefix(std::string_view bytes, std::size_t cut, Charset charset) {
    const std::string_view prefix = bytes.substr(0, cut);
    if (auto text = vyre::decodeText(prefix, charset)) return text;
    for (std::size_t before = 1; before <= 3 && before <= cut; ++before) {
        for (std::size_t after = 1; after <= 3 && cut + after <= bytes.size(); ++after) {
            if (!vyre::decodeText(bytes.substr(cut - before, before + after), charset)) continue;
            if (auto text = vyre::decodeText(prefix.substr(0, cut - before), charset)) return text;
            break;
        }
    }
    return std::nullopt;
}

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
    return decodeTextPrefix(bytes, bytes.size(), contentType);
}

std::string decodeTextPrefix(std::string_view bytes, std::size_t length, std::optional<std::string_view> contentType) {
    length = std::min(length, bytes.size());
    const Charset charset = encoding(contentType);
    if (auto text = decodePrefix(bytes, length, charset)) return std::move(*text);
    if (charset != Charset::utf8) {
        if (auto text = decodePrefix(bytes, length, Charset::utf8)) return std::move(*text);
    }
    return std::move(*vyre::decodeText(bytes.substr(0, length), Charset::isoLatin1));
}

}  // namespace vyre::HTTPCharset
