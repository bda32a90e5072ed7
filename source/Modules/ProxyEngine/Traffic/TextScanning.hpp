#pragma once

// Small helpers for walking UTF-8 text by code point. Internal to the
// traffic and filter code.

#include <cstddef>
#include <string_view>

namespace vyre::textscan {

// The code point starting at `index`; `index` moves past it. Ill-formed
// bytes read as U+FFFD, one byte each.
char32_t next(std::string_view text, std::size_t& index);
// The code point that ends right before `index` (which must be > 0).
char32_t previous(std::string_view text, std::size_t index);
// A Unicode letter or number (the platform's isLetter or isNumber).
bool isLetterOrDigit(char32_t c);

}  // namespace vyre::textscan
