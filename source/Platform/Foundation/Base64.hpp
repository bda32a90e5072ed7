#pragma once

// Base64 with the standard alphabet of RFC 4648 ("+" and "/") and "="
// padding, in one line: the form model coders give byte data in JSON.

#include <optional>
#include <string>
#include <string_view>

namespace vyre {

std::string base64Encoded(std::string_view bytes);
// Strict: nothing unless the text is whole groups of four alphabet characters,
// padded with "=" at the end only (no whitespace, no missing padding).
std::optional<std::string> base64Decoded(std::string_view text);

}  // namespace vyre
