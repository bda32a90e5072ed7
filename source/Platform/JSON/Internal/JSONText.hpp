#pragma once

// Pieces of JSON text shared by the parser and the two writers of the JSON
// module. Not part of the module's interface.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONValue.hpp"

namespace vyre::jsontext {

// The length (2 to 4) of the well-formed UTF-8 sequence that starts with the
// non-ASCII byte at `p`, or 0 when it is ill-formed (overlong, a surrogate,
// above U+10FFFF or cut short).
inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    const std::size_t available = static_cast<std::size_t>(end - p);
    auto continuation = [&](std::size_t i) { return i < available && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (available < 2) return 0;
        const unsigned char c1 = p[1];
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
        return continuation(1) && continuation(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (available < 2) return 0;
        const unsigned char c1 = p[1];
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
        return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Appends `text` as a quoted JSON string: quotation mark, backslash and
// U+0000..U+001F escaped, "/" escaped only when asked, everything else as
// UTF-8. Ill-formed UTF-8 is written as U+FFFD so the text stays valid JSON.
void appendString(std::string& out, std::string_view text, bool escapeSlashes);

void appendInteger(std::string& out, std::int64_t value);

// The shortest text that reads back as the same double, without a trailing
// ".0"; exponent form ("1e+20", "1.5e-07") below 1e-4 and from 1e16 on.
// Throws JSONEncodeError for NaN and infinities.
void appendDouble(std::string& out, double value);

// A line break and the indentation of `depth` levels (pretty form).
void appendNewline(std::string& out, std::size_t depth);

inline std::string_view nameSeparator(const JSONWriteOptions& options) {
    return options.prettyPrinted ? std::string_view(" : ") : std::string_view(":");
}

// Writes a JSONValue (objects in JSON key order) at nesting depth `depth`.
// Throws JSONEncodeError for a non-finite double.
void appendValue(std::string& out, const JSONValue& value, std::size_t depth, const JSONWriteOptions& options);

}  // namespace vyre::jsontext
