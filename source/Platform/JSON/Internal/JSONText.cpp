#include "Platform/JSON/Internal/JSONText.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vyre::jsontext {

namespace {

// 0: copied as is; 1: needs a look (escape, slash or non-ASCII).
constexpr std::array<std::uint8_t, 256> makeSpecialBytes() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 1;
    table['"'] = 1;
    table['\\'] = 1;
    table['/'] = 1;
    for (int c = 0x80; c < 0x100; ++c) table[c] = 1;
    return table;
}
constexpr auto kSpecialBytes = makeSpecialBytes();

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

void appendString(std::string& out, std::string_view text, bool escapeSlashes) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    while (p < end) {
        const auto* run = p;
        while (p < end && !kSpecialBytes[*p]) ++p;
        if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t length = utf8SequenceLength(p, end);
            if (length == 0) {
                out.append(kReplacementCharacter);
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), length);
                p += length;
            }
            continue;
        }
        ++p;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '/': out.append(escapeSlashes ? "\\/" : "/"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.push_back('"');
}

void appendInteger(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void appendDouble(std::string& out, double value) {
    if (!std::isfinite(value)) {
        throw JSONEncodeError(std::isnan(value) ? "Unable to encode Double.nan directly in JSON."
                                                : "Unable to encode Double.infinity directly in JSON.");
    }
    // Shortest round-trip digits in scientific form: "-1.2345e+20", "0e+00".
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e16 || (magnitude < 1e-4 && magnitude != 0)) {
        out.append(scientific);
        return;
    }

    std::size_t position = 0;
    if (scientific[0] == '-') {
        out.push_back('-');
        position = 1;
    }
    const std::size_t exponentMark = scientific.find('e');
    char digits[24];
    std::size_t digitCount = 0;
    for (std::size_t i = position; i < exponentMark; ++i)
        if (scientific[i] != '.') digits[digitCount++] = scientific[i];
    int exponent = 0;
    const char* exponentText = scientific.data() + exponentMark + 1;
    if (*exponentText == '+') ++exponentText;
    std::from_chars(exponentText, scientific.data() + scientific.size(), exponent);

    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, digitCount);
        return;
    }
    const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digitCount <= integerDigits) {
        out.append(digits, digitCount);
        out.append(integerDigits - digitCount, '0');
    } else {
        out.append(digits, integerDigits);
        out.push_back('.');
        out.append(digits + integerDigits, digitCount - integerDigits);
    }
}

void appendNewline(std::string& out, std::size_t depth) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
}

}  // namespace vyre::jsontext
