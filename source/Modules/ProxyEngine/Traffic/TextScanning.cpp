#include "ProxyEngine/Traffic/TextScanning.hpp"

#include "Platform/Foundation/Text.hpp"

namespace vyre::textscan {

char32_t next(std::string_view text, std::size_t& index) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = byte(index);
    if (c < 0x80) {
        ++index;
        return c;
    }
    std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (length == 0 || index + length > text.size()) {
        ++index;
        return 0xFFFD;
    }
    char32_t value = c & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(index + k) & 0xC0) != 0x80) {
            ++index;
            return 0xFFFD;
        }
        value = (value << 6) | (byte(index + k) & 0x3F);
    }
    index += length;
    return value;
}

char32_t previous(std::string_view text, std::size_t index) {
    std::size_t start = index - 1;
    while (start > 0 && index - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t cursor = start;
    const char32_t c = next(text, cursor);
    return cursor == index ? c : 0xFFFD;
}

bool isLetterOrDigit(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return isAlphabetic(c) || isNumeric(c);
}

}  // namespace vyre::textscan
