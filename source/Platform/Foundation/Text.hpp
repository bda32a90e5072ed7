#pragma once

// Unicode text operations over ICU, on UTF-8 strings. Every function is
// locale-independent and safe to call from any thread at the same time.
// Inputs are expected to be UTF-8; where a function meets ill-formed bytes it
// says what it does with them.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyre {

// --- UTF-8 ---------------------------------------------------------------

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no sequence cut short.
bool isValidUTF8(std::string_view bytes);
// Whether every byte is below 0x80.
bool isASCII(std::string_view bytes);
// The number of UTF-16 code units the text takes (what the platform's string
// lengths and regular-expression budgets count). Ill-formed bytes count one
// unit each, as they decode to U+FFFD.
std::size_t utf16Length(std::string_view utf8);
// The first code point, or nothing for an empty text or an ill-formed start.
std::optional<char32_t> firstCodePoint(std::string_view utf8);
// Appends the UTF-8 form of a Unicode scalar value.
void appendUTF8(std::string& out, char32_t scalar);
// The bytes as UTF-8 text, each ill-formed byte replaced by U+FFFD.
std::string replacingInvalidUTF8(std::string_view bytes);

// --- Characters (extended grapheme clusters) ---------------------------

// User-perceived characters: "e" + U+0301 is one, a ZWJ emoji sequence is
// one, "\r\n" is one. Ill-formed bytes count as one character each.
std::size_t graphemeCount(std::string_view utf8);
// The leading `count` characters (the whole text when it has fewer).
std::string_view graphemePrefix(std::string_view utf8, std::size_t count);
// Every character in order, as views into `utf8`.
std::vector<std::string_view> graphemeClusters(std::string_view utf8);

// --- Code point properties ---------------------------------------------

bool isAlphabetic(char32_t c);  // Unicode Alphabetic property
bool isNumeric(char32_t c);     // any Unicode numeric type (digits, other numerals)
bool isCased(char32_t c);       // Unicode Cased property
bool isWhiteSpace(char32_t c);  // Unicode White_Space property

// --- Trimming --------------------------------------------------------------

// Trims Unicode space separators (Zs) and tab from both ends; line breaks stay.
std::string_view trimWhitespace(std::string_view utf8);
// Trims every space separator (Z*), tab, LF, VT, FF, CR and NEL from both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view utf8);

// --- Case ------------------------------------------------------------------

// Full Unicode case mapping in the root locale ("İ" lowers to "i̇", "ß"
// uppers to "SS"). Ill-formed bytes are copied through unchanged.
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);
// Full default case folding ("ß" and "SS" both fold to "ss"): two texts that
// fold equal are equal without regard to case.
std::string foldCase(std::string_view utf8);

// --- Normalisation -----------------------------------------------------

// Unicode Normalization Form C. Ill-formed bytes become U+FFFD.
std::string normalizeNFC(std::string_view utf8);
// Same text by canonical equivalence ("é" as one code point equals "e" and
// U+0301). Ill-formed text only equals its own bytes.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// --- Ordering --------------------------------------------------------------

// The order in which file browsers list names, in one locale ("de_DE.UTF-8"
// and "de-DE" both work; the root order for an unknown one): letter case and
// character width are ignored, runs of digits compare by their value ("a2"
// before "A10"), and ties are broken so that only identical texts are equal.
class LocalizedStandardOrder {
public:
    explicit LocalizedStandardOrder(std::string_view localeIdentifier);
    ~LocalizedStandardOrder();
    LocalizedStandardOrder(const LocalizedStandardOrder&) = delete;
    LocalizedStandardOrder& operator=(const LocalizedStandardOrder&) = delete;

    // Negative, 0 or positive.
    int compare(std::string_view a, std::string_view b) const;
    bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

private:
    struct Collators;
    std::unique_ptr<Collators> collators_;
};

// --- Charsets --------------------------------------------------------------

enum class Charset {
    utf8,
    isoLatin1,    // ISO-8859-1: every byte is the code point of its value
    windows1252,
    eucKR,        // read as its Windows superset (code page 949), as browsers do
    eucJP,
    shiftJIS,     // the Windows form (code page 932), as browsers do
    gb18030,      // also serves GBK and GB 2312 text
    big5,
};

// A name for logs and tests ("UTF-8", "ISO-8859-1", "windows-1252", ...).
std::string_view charsetName(Charset charset);

// Strict decoding to UTF-8: nothing when the bytes are not valid in the
// charset (an unmapped or ill-formed sequence, or a sequence cut off at the
// end). ISO-8859-1 never fails.
std::optional<std::string> decodeText(std::string_view bytes, Charset charset);
// Strict encoding from UTF-8: nothing when the text is not valid UTF-8 or a
// character has no form in the charset.
std::optional<std::string> encodeText(std::string_view utf8, Charset charset);

// --- Internationalised domain names (UTS #46, nontransitional) -----------

// The ASCII-compatible form ("bücher.test" -> "xn--bcher-kva.test"); the
// mapping lowercases. Nothing when the name is invalid (a disallowed
// character, a bad label, a bidi or joiner rule broken, too long).
std::optional<std::string> idnaToASCII(std::string_view host);
// The Unicode form ("xn--bcher-kva.test" -> "bücher.test"). Nothing when the
// name is invalid, for example a label whose punycode does not decode.
std::optional<std::string> idnaToUnicode(std::string_view host);

}  // namespace vyre
