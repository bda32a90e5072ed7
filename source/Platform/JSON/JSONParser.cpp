// The one JSON parser of the system. Recursive descent over the bytes with a
// nesting limit, so hostile input can neither overflow the stack nor make it
// work more than linearly.

#include <array>
#include <charconv>
#include <cstring>

#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/Internal/JSONText.hpp"
#include "Platform/JSON/JSONValue.hpp"

namespace vyre {

namespace {

// Bytes a string may hold as they are: printable ASCII but the quotation mark
// and the backslash.
constexpr std::array<bool, 256> makePlainStringBytes() {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = true;
    table['"'] = false;
    table['\\'] = false;
    return table;
}
constexpr auto kPlainStringBytes = makePlainStringBytes();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

class JSONParser {
public:
    explicit JSONParser(std::string_view text)
        : begin_(reinterpret_cast<const unsigned char*>(text.data())), p_(begin_), end_(begin_ + text.size()) {}

    JSONValue parseDocument() {
        skipWhitespace();
        JSONValue value = parseValue(0);
        skipWhitespace();
        if (p_ != end_) fail("Unexpected text after the JSON value", p_);
        return value;
    }

private:
    [[noreturn]] void fail(std::string reason, const unsigned char* at) const {
        std::size_t line = 1;
        const unsigned char* lineStart = begin_;
        for (const unsigned char* q = begin_; q < at; ++q) {
            if (*q == '\n') {
                ++line;
                lineStart = q + 1;
            }
        }
        throw JSONParseError(std::move(reason), static_cast<std::size_t>(at - begin_), line,
                             static_cast<std::size_t>(at - lineStart) + 1);
    }

    [[noreturn]] void failUnexpected(const char* expected) const {
        if (p_ == end_) fail(std::string("Unexpected end of input, expected ") + expected, p_);
        const unsigned char c = *p_;
        std::string found;
        if (c > 0x20 && c < 0x7F) {
            found = std::string("'") + static_cast<char>(c) + "'";
        } else {
            constexpr char digits[] = "0123456789ABCDEF";
            found = std::string("byte 0x") + digits[c >> 4] + digits[c & 0xF];
        }
        fail("Unexpected " + found + ", expected " + expected, p_);
    }

    void skipWhitespace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    JSONValue parseValue(std::size_t depth) {
        if (p_ == end_) failUnexpected("a JSON value");
        switch (*p_) {
            case '{': return parseObject(depth + 1);
            case '[': return parseArray(depth + 1);
            case '"': return JSONValue(parseString());
            case 't': expectWord("true"); return JSONValue(true);
            case 'f': expectWord("false"); return JSONValue(false);
            case 'n': expectWord("null"); return JSONValue();
            default:
                if (*p_ == '-' || isDigit(*p_)) return parseNumber();
                failUnexpected("a JSON value");
        }
    }

    void expectWord(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            failUnexpected("a JSON value");
        p_ += word.size();
    }

    void checkDepth(std::size_t depth) const {
        if (depth > JSONValue::kMaxDepth)
            fail("Nesting deeper than " + std::to_string(JSONValue::kMaxDepth) + " levels", p_);
    }

    // Elements and members collect on shared stacks while their container is
    // open, so each container is allocated once, at its final size.
    JSONValue parseArray(std::size_t depth) {
        checkDepth(depth);
        ++p_;
        const std::size_t base = elementStack_.size();
        skipWhitespace();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return JSONValue(JSONArray());
        }
        while (true) {
            skipWhitespace();
            JSONValue element = parseValue(depth);
            elementStack_.push_back(std::move(element));
            skipWhitespace();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                const auto first = elementStack_.begin() + static_cast<std::ptrdiff_t>(base);
                JSONArray elements(std::make_move_iterator(first), std::make_move_iterator(elementStack_.end()));
                elementStack_.erase(first, elementStack_.end());
                return JSONValue(std::move(elements));
            }
            failUnexpected("',' or ']' in array");
        }
    }

    JSONValue parseObject(std::size_t depth) {
        checkDepth(depth);
        ++p_;
        const std::size_t base = memberStack_.size();
        skipWhitespace();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return JSONValue(JSONObject());
        }
        while (true) {
            skipWhitespace();
            if (p_ == end_ || *p_ != '"') failUnexpected("a string key in object");
            std::string key = parseString();
            skipWhitespace();
            if (p_ == end_ || *p_ != ':') failUnexpected("':' after object key");
            ++p_;
            skipWhitespace();
            JSONValue value = parseValue(depth);
            memberStack_.emplace_back(std::move(key), std::move(value));
            skipWhitespace();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                JSONObject members;
                // A repeated key keeps its last value.
                members.adopt(std::span<JSONObject::Member>(memberStack_).subspan(base));
                memberStack_.erase(memberStack_.begin() + static_cast<std::ptrdiff_t>(base), memberStack_.end());
                return JSONValue(std::move(members));
            }
            failUnexpected("',' or '}' in object");
        }
    }

    // At the opening quotation mark.
    std::string parseString() {
        const unsigned char* start = p_;
        ++p_;
        std::string out;
        while (true) {
            const unsigned char* run = p_;
            while (p_ < end_ && kPlainStringBytes[*p_]) ++p_;
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ == end_) fail("Unterminated string", start);
            const unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c == '\\') {
                parseEscape(out);
            } else if (c < 0x20) {
                fail("Unescaped control character in string", p_);
            } else {
                const std::size_t length = jsontext::utf8SequenceLength(p_, end_);
                if (length == 0) fail("Invalid UTF-8 in string", p_);
                out.append(reinterpret_cast<const char*>(p_), length);
                p_ += length;
            }
        }
    }

    // At the backslash.
    void parseEscape(std::string& out) {
        const unsigned char* start = p_;
        ++p_;
        if (p_ == end_) fail("Unterminated string", start);
        switch (*p_++) {
            case '"': out.push_back('"'); return;
            case '\\': out.push_back('\\'); return;
            case '/': out.push_back('/'); return;
            case 'b': out.push_back('\b'); return;
            case 'f': out.push_back('\f'); return;
            case 'n': out.push_back('\n'); return;
            case 'r': out.push_back('\r'); return;
            case 't': out.push_back('\t'); return;
            case 'u': break;
            default: fail("Invalid escape sequence", start);
        }
        char32_t code = parseHex4(start);
        if (code >= 0xDC00 && code <= 0xDFFF) fail("Unpaired surrogate in \\u escape", start);
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("Unpaired surrogate in \\u escape", start);
            p_ += 2;
            const char32_t low = parseHex4(start);
            if (low < 0xDC00 || low > 0xDFFF) fail("Unpaired surrogate in \\u escape", start);
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUTF8(out, code);
    }

    char32_t parseHex4(const unsigned char* escapeStart) {
        if (end_ - p_ < 4) fail("Invalid \\u escape", escapeStart);
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(p_[i]);
            if (digit < 0) fail("Invalid \\u escape", escapeStart);
            code = (code << 4) | static_cast<char32_t>(digit);
        }
        p_ += 4;
        return code;
    }

    JSONValue parseNumber() {
        const unsigned char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const unsigned char* integerStart = p_;
        if (p_ < end_ && *p_ == '0') {
            ++p_;
        } else if (p_ < end_ && isDigit(*p_)) {
            while (p_ < end_ && isDigit(*p_)) ++p_;
        } else {
            fail("Invalid number", start);
        }
        const unsigned char* integerEnd = p_;
        const unsigned char* fractionStart = p_;
        const unsigned char* fractionEnd = p_;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            fractionStart = p_;
            while (p_ < end_ && isDigit(*p_)) ++p_;
            fractionEnd = p_;
            if (fractionStart == fractionEnd) fail("Invalid number", start);
        }
        bool hasExponent = false;
        std::int64_t exponent = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            hasExponent = true;
            ++p_;
            bool exponentNegative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exponentNegative = *p_++ == '-';
            const unsigned char* exponentStart = p_;
            // Clamped: far beyond any double's range, and safe from overflow.
            while (p_ < end_ && isDigit(*p_)) {
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exponentStart == p_) fail("Invalid number", start);
            if (exponentNegative) exponent = -exponent;
        }
        const char* text = reinterpret_cast<const char*>(start);
        const char* textEnd = reinterpret_cast<const char*>(p_);

        if (fractionStart == fractionEnd && !hasExponent) {
            std::int64_t value = 0;
            if (std::from_chars(text, textEnd, value).ec == std::errc()) return JSONValue(value);
        } else if (auto whole = exactWholeNumber(negative, integerStart, integerEnd, fractionStart, fractionEnd, exponent)) {
            return JSONValue(*whole);
        }

        double value = 0;
        const auto result = std::from_chars(text, textEnd, value);
        if (result.ec == std::errc::result_out_of_range) {
            if (leadingDigitExponent(integerStart, integerEnd, fractionStart, fractionEnd, exponent) > 0) {
                const std::size_t shown = std::min<std::size_t>(static_cast<std::size_t>(textEnd - text), 40);
                fail("Number " + std::string(text, shown) + (shown < static_cast<std::size_t>(textEnd - text) ? "..." : "") +
                         " is too large for a double",
                     start);
            }
            value = negative ? -0.0 : 0.0;  // too small: rounds to zero
        } else if (result.ec != std::errc() || result.ptr != textEnd) {
            fail("Invalid number", start);
        }
        return JSONValue(value);
    }

    // The digits of a number, integer part then fraction, as one sequence.
    struct Digits {
        const unsigned char* integerStart;
        const unsigned char* integerEnd;
        const unsigned char* fractionStart;
        const unsigned char* fractionEnd;

        std::int64_t count() const { return (integerEnd - integerStart) + (fractionEnd - fractionStart); }
        unsigned char at(std::int64_t i) const {
            const std::int64_t integerCount = integerEnd - integerStart;
            return i < integerCount ? integerStart[i] : fractionStart[i - integerCount];
        }
    };

    // The integer that the decimal text stands for exactly, when it is a whole
    // number within the signed 64-bit range ("3.0", "3e0", "1.50e1", "-0").
    // A zero with a fraction ("0.0") is the floating-point zero instead: that
    // is how a double zero is written, so it reads back as itself.
    static std::optional<std::int64_t> exactWholeNumber(bool negative, const unsigned char* integerStart,
                                                        const unsigned char* integerEnd,
                                                        const unsigned char* fractionStart,
                                                        const unsigned char* fractionEnd, std::int64_t exponent) {
        const Digits digits{integerStart, integerEnd, fractionStart, fractionEnd};
        const std::int64_t count = digits.count();
        std::int64_t first = 0;
        while (first < count && digits.at(first) == '0') ++first;
        if (first == count) {
            if (fractionStart != fractionEnd) return std::nullopt;
            return 0;  // "0", "-0", "0e5"
        }
        std::int64_t last = count - 1;
        while (digits.at(last) == '0') --last;
        // value = significant digits * 10^scale
        const std::int64_t scale = exponent - (fractionEnd - fractionStart) + (count - 1 - last);
        const std::int64_t significant = last - first + 1;
        if (scale < 0 || significant + scale > 19) return std::nullopt;
        std::uint64_t magnitude = 0;
        for (std::int64_t i = first; i <= last; ++i) magnitude = magnitude * 10 + (digits.at(i) - '0');
        for (std::int64_t i = 0; i < scale; ++i) magnitude *= 10;
        constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;
        if (!negative) {
            if (magnitude > kMaxPositive) return std::nullopt;
            return static_cast<std::int64_t>(magnitude);
        }
        if (magnitude > kMaxPositive + 1) return std::nullopt;
        return static_cast<std::int64_t>(0 - magnitude);
    }

    // The power of ten of the number's first significant digit (nonzero numbers).
    static std::int64_t leadingDigitExponent(const unsigned char* integerStart, const unsigned char* integerEnd,
                                             const unsigned char* fractionStart, const unsigned char* fractionEnd,
                                             std::int64_t exponent) {
        const Digits digits{integerStart, integerEnd, fractionStart, fractionEnd};
        std::int64_t first = 0;
        while (first < digits.count() && digits.at(first) == '0') ++first;
        return (integerEnd - integerStart) - 1 - first + exponent;
    }

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    std::vector<JSONValue> elementStack_;
    std::vector<JSONObject::Member> memberStack_;
};

JSONValue JSONValue::parse(std::string_view text) { return JSONParser(text).parseDocument(); }

JSONValue JSONValue::parse(std::span<const std::uint8_t> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vyre
