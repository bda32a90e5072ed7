#pragma once

// The charset named by a Content-Type value, and body bytes read as text in it.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Text.hpp"

namespace vyre::HTTPCharset {

// The charset of the value's "charset=" parameter: utf-8; iso-8859-1 and
// latin1; windows-1252 and cp1252; euc-kr; euc-jp; shift_jis, shift-jis and
// sjis; gbk, gb2312 and gb18030 (all GB 18030); big5. Anything else, and no
// parameter or no value at all, is UTF-8.
Charset encoding(std::optional<std::string_view> contentType);

// The bytes as UTF-8 text: read in the value's charset; when they are not
// valid there, as UTF-8; when not valid UTF-8 either, as ISO-8859-1 (which
// reads anything).
std::string decodeText(std::string_view bytes, std::optional<std::string_view> contentType);

// The first `length` bytes read as decodeText reads them; when the cut falls
// inside a character of the charset tried, it moves back to that character's
// start rather than the bytes being read in the next charset.
std::string decodeTextPrefix(std::string_view bytes, std::size_t length, std::optional<std::string_view> contentType);

}  // namespace vyre::HTTPCharset
