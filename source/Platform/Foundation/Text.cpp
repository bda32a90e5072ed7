#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextFolding.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ucol.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/uidna.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vyre {

namespace {

// --- UTF-8 decoding ----------------------------------------------------------

// Decodes one well-formed sequence at `i`; returns its length, or 0 when the
// bytes there are ill-formed.
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& out) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
        if (b0 == 0xED) hi = 0x9F;       // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;       // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (s.size() - i <= need) return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return need + 1;
}

// Copies `s` with every ill-formed byte replaced by U+FFFD.
std::string scrubUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t n = decodeOne(s, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

int32_t checkedLength(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long for ICU");
    return static_cast<int32_t>(n);
}

// --- Break iterator, one per thread (opening one loads rules) ------------

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

UBreakIterator* characterIterator() {
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status)) throw std::runtime_error(std::string("ubrk_open: ") + u_errorName(status));
        return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(it);
    }();
    return iterator.get();
}

struct UTextCloser {
    void operator()(UText* t) const { utext_close(t); }
};

// Calls `onBoundary(offset)` for every character boundary after the start, in
// byte offsets; stops early when it returns false.
template <typename F>
void forEachBoundary(std::string_view utf8, F&& onBoundary) {
    UErrorCode status = U_ZERO_ERROR;
    UText* raw = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    std::unique_ptr<UText, UTextCloser> text(raw);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("utext_openUTF8: ") + u_errorName(status));
    UBreakIterator* it = characterIterator();
    ubrk_setUText(it, text.get(), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ubrk_setUText: ") + u_errorName(status));
    for (int32_t b = ubrk_next(it); b != UBRK_DONE; b = ubrk_next(it)) {
        if (!onBoundary(static_cast<std::size_t>(b))) break;
    }
    // Leave no pointer to the caller's bytes behind in the cached iterator.
    ubrk_setText(it, nullptr, 0, &status);
}

// ASCII text breaks between every byte except inside "\r\n".
bool plainASCIIBreaks(std::string_view s) { return isASCII(s); }

// --- Case mapping -------------------------------------------------------

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

const UCaseMap* rootCaseMap() {
    static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
        if (U_FAILURE(status)) throw std::runtime_error(std::string("ucasemap_open: ") + u_errorName(status));
        return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
    }();
    return map.get();
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapCase(std::string_view utf8, CaseFunction function) {
    std::string out(utf8.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = function(rootCaseMap(), out.data(), checkedLength(out.size()), utf8.data(),
                             checkedLength(utf8.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
            throw std::runtime_error(std::string("case mapping: ") + u_errorName(status));
        }
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    throw std::runtime_error("case mapping: output size changed");
}

int32_t foldCaseUTF8(const UCaseMap* map, char* dest, int32_t capacity, const char* src, int32_t length,
                     UErrorCode* status) {
    return ucasemap_utf8FoldCase(map, dest, capacity, src, length, status);
}

// --- Charsets ------------------------------------------------------------

constexpr std::size_t charsetCount = 8;

const char* icuConverterName(Charset charset) {
    switch (charset) {
        case Charset::utf8: return "UTF-8";
        case Charset::isoLatin1: return "ISO-8859-1";
        case Charset::windows1252: return "windows-1252";
        case Charset::eucKR: return "windows-949-2000";
        case Charset::eucJP: return "EUC-JP";
        case Charset::shiftJIS: return "windows-31j";
        case Charset::gb18030: return "GB18030";
        case Charset::big5: return "windows-950-2000";
    }
    return "UTF-8";
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Converters hold conversion state, so each thread keeps its own set.
UConverter* converter(Charset charset) {
    thread_local std::array<std::unique_ptr<UConverter, ConverterCloser>, charsetCount> cache;
    auto& slot = cache[static_cast<std::size_t>(charset)];
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        UConverter* c = ucnv_open(icuConverterName(charset), &status);
        if (U_FAILURE(status)) {
            throw std::runtime_error(std::string("ucnv_open ") + icuConverterName(charset) + ": " +
                                     u_errorName(status));
        }
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        if (U_FAILURE(status)) throw std::runtime_error(std::string("ucnv callbacks: ") + u_errorName(status));
        slot.reset(c);
    }
    ucnv_reset(slot.get());
    return slot.get();
}

// ICU's Shift_JIS table (IBM 943) trades the controls 0x1A, 0x1C and 0x7F
// around; every other Shift_JIS reader maps them to themselves.
bool swapsControls(Charset charset) { return charset == Charset::shiftJIS; }

char16_t unswapDecoded(char16_t c) {
    switch (c) {
        case 0x1C: return 0x1A;
        case 0x7F: return 0x1C;
        case 0x1A: return 0x7F;
        default: return c;
    }
}

char16_t swapForEncoding(char16_t c) {
    switch (c) {
        case 0x1A: return 0x1C;
        case 0x1C: return 0x7F;
        case 0x7F: return 0x1A;
        default: return c;
    }
}

void appendUTF16(std::string& out, const UChar* begin, const UChar* end) {
    for (const UChar* p = begin; p < end;) {
        char32_t c = *p++;
        if (U16_IS_LEAD(c) && p < end && U16_IS_TRAIL(*p)) c = U16_GET_SUPPLEMENTARY(c, *p++);
        // ICU produces no lone surrogates from a successful strict conversion.
        appendUTF8(out, c);
    }
}

std::optional<std::string> decodeWithICU(std::string_view bytes, Charset charset) {
    UConverter* cnv = converter(charset);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    std::array<UChar, 4096> buffer;
    const char* source = bytes.data();
    const char* sourceEnd = bytes.data() + bytes.size();
    UChar* start = buffer.data();  // after a lead surrogate carried over
    for (;;) {
        UChar* target = start;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(cnv, &target, buffer.data() + buffer.size(), &source, sourceEnd, nullptr, true, &status);
        for (UChar* p = start; p < target; ++p) {
            // ICU's tables give unassigned and user-defined codes private-use
            // characters; no real text in these charsets holds them.
            if (*p >= 0xE000 && *p <= 0xF8FF) return std::nullopt;
            if (swapsControls(charset)) *p = unswapDecoded(*p);
        }
        const bool full = status == U_BUFFER_OVERFLOW_ERROR;
        // A pair cut by the end of the buffer is finished in the next round.
        const bool cutPair = full && target > buffer.data() && U16_IS_LEAD(target[-1]);
        appendUTF16(out, buffer.data(), cutPair ? target - 1 : target);
        if (full) {
            if (cutPair) buffer[0] = target[-1];
            start = buffer.data() + (cutPair ? 1 : 0);
            continue;
        }
        if (U_FAILURE(status)) return std::nullopt;
        return out;
    }
}

std::optional<std::string> encodeWithICU(std::string_view utf8, Charset charset) {
    if (!isValidUTF8(utf8)) return std::nullopt;
    // UTF-8 to UTF-16 first: ucnv wants UTF-16 input.
    std::u16string units;
    units.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp;
        i += decodeOne(utf8, i, cp);
        if (cp < 0x10000) {
            units += swapsControls(charset) ? swapForEncoding(static_cast<char16_t>(cp)) : static_cast<char16_t>(cp);
        } else {
            units += static_cast<char16_t>(U16_LEAD(cp));
            units += static_cast<char16_t>(U16_TRAIL(cp));
        }
    }
    UConverter* cnv = converter(charset);
    std::string out;
    out.reserve(utf8.size() * 2);
    std::array<char, 8192> buffer;
    const UChar* source = reinterpret_cast<const UChar*>(units.data());
    const UChar* sourceEnd = source + units.size();
    for (;;) {
        char* target = buffer.data();
        UErrorCode status = U_ZERO_ERROR;
        ucnv_fromUnicode(cnv, &target, buffer.data() + buffer.size(), &source, sourceEnd, nullptr, true, &status);
        out.append(buffer.data(), static_cast<std::size_t>(target - buffer.data()));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) return std::nullopt;
        return out;
    }
}

// --- IDNA ----------------------------------------------------------------

struct IDNACloser {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};

const UIDNA* idna() {
    // The options browsers and the platform's URL type use: nontransitional
    // processing with the bidi and joiner checks, no STD3 restriction.
    static const std::unique_ptr<UIDNA, IDNACloser> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                   &status);
        if (U_FAILURE(status)) throw std::runtime_error(std::string("uidna_openUTS46: ") + u_errorName(status));
        return std::unique_ptr<UIDNA, IDNACloser>(p);
    }();
    return instance.get();
}

using IDNAFunction = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

std::optional<std::string> convertName(std::string_view host, IDNAFunction function) {
    if (host.empty() || !isValidUTF8(host)) return std::nullopt;
    std::string out(host.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = function(idna(), host.data(), checkedLength(host.size()), out.data(),
                             checkedLength(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if ((U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) || info.errors != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(n));
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("NFC: ") + u_errorName(status));
    return *n;
}

}  // namespace

// --- UTF-8 ---------------------------------------------------------------

namespace {

// The length of the run of ASCII bytes at the start, read eight at a time.
std::size_t asciiPrefix(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            i += asciiPrefix(bytes.substr(i));
            continue;
        }
        char32_t cp;
        std::size_t n = decodeOne(bytes, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replacingInvalidUTF8(std::string_view bytes) {
    return isValidUTF8(bytes) ? std::string(bytes) : scrubUTF8(bytes);
}

bool isASCII(std::string_view bytes) { return asciiPrefix(bytes) == bytes.size(); }

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp;
        std::size_t n = decodeOne(utf8, i, cp);
        if (n == 0) {
            ++units;
            ++i;
        } else {
            units += cp >= 0x10000 ? 2 : 1;
            i += n;
        }
    }
    return units;
}

std::optional<char32_t> firstCodePoint(std::string_view utf8) {
    if (utf8.empty()) return std::nullopt;
    char32_t cp;
    if (decodeOne(utf8, 0, cp) == 0) return std::nullopt;
    return cp;
}

void appendUTF8(std::string& out, char32_t scalar) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

// --- Characters ----------------------------------------------------------

std::size_t graphemeCount(std::string_view utf8) {
    if (plainASCIIBreaks(utf8)) {
        std::size_t count = utf8.size();
        for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
            if (utf8[i] == '\r' && utf8[i + 1] == '\n') --count;
        }
        return count;
    }
    std::size_t count = 0;
    forEachBoundary(utf8, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view graphemePrefix(std::string_view utf8, std::size_t count) {
    if (count == 0) return utf8.substr(0, 0);
    std::size_t end = utf8.size();
    std::size_t seen = 0;
    forEachBoundary(utf8, [&](std::size_t offset) {
        if (++seen == count) {
            end = offset;
            return false;
        }
        return true;
    });
    return utf8.substr(0, end);
}

std::vector<std::string_view> graphemeClusters(std::string_view utf8) {
    std::vector<std::string_view> clusters;
    std::size_t start = 0;
    forEachBoundary(utf8, [&](std::size_t offset) {
        clusters.push_back(utf8.substr(start, offset - start));
        start = offset;
        return true;
    });
    return clusters;
}

// --- Code point properties -----------------------------------------------

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool isNumeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isCased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// --- Trimming ------------------------------------------------------------

namespace {

bool isTrimmable(char32_t c, bool newlines) {
    if (c == '\t') return true;
    if (newlines && ((c >= 0x0A && c <= 0x0D) || c == 0x85)) return true;
    int8_t category = u_charType(static_cast<UChar32>(c));
    if (category == U_SPACE_SEPARATOR) return true;
    return newlines && (category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR);
}

std::string_view trim(std::string_view s, bool newlines) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        std::size_t n = decodeOne(s, begin, cp);
        if (n == 0 || !isTrimmable(cp, newlines)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        std::size_t n = decodeOne(s, start, cp);
        if (n != end - start || !isTrimmable(cp, newlines)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::string_view trimWhitespace(std::string_view utf8) { return trim(utf8, false); }

std::string_view trimWhitespaceAndNewlines(std::string_view utf8) { return trim(utf8, true); }

// --- Case ----------------------------------------------------------------

namespace {
// ASCII text (methods, hosts, header names: most of what is mapped) needs no ICU.
std::string mapASCII(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out) {
        if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return out;
}
}  // namespace

std::string lowercased(std::string_view utf8) {
    return isASCII(utf8) ? mapASCII(utf8, 'A', 'a') : mapCase(utf8, ucasemap_utf8ToLower);
}

std::string uppercased(std::string_view utf8) {
    return isASCII(utf8) ? mapASCII(utf8, 'a', 'A') : mapCase(utf8, ucasemap_utf8ToUpper);
}

std::string foldCase(std::string_view utf8) {
    return isASCII(utf8) ? mapASCII(utf8, 'A', 'a') : mapCase(utf8, foldCaseUTF8);
}

// --- Normalisation -------------------------------------------------------

std::string normalizeNFC(std::string_view utf8) {
    if (isASCII(utf8)) return std::string(utf8);
    const icu::Normalizer2& normalizer = nfc();
    std::string scrubbed;
    std::string_view input = utf8;
    if (!isValidUTF8(utf8)) {
        scrubbed = scrubUTF8(utf8);
        input = scrubbed;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::StringPiece piece(input.data(), checkedLength(input.size()));
    if (normalizer.isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(input);
    status = U_ZERO_ERROR;
    std::string out;
    out.reserve(input.size());
    icu::StringByteSink<std::string> sink(&out, checkedLength(input.size()));
    normalizer.normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("NFC: ") + u_errorName(status));
    return out;
}

void foldComposedCase(std::string_view utf8, std::string& out, std::string& scratch) {
    if (isASCII(utf8)) {
        out.assign(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
        }
        return;
    }
    std::string_view input = utf8;
    if (!isValidUTF8(utf8)) {
        scratch = scrubUTF8(utf8);
        input = scratch;
    }
    UErrorCode status = U_ZERO_ERROR;
    if (!nfc().isNormalizedUTF8(icu::StringPiece(input.data(), checkedLength(input.size())), status) ||
        U_FAILURE(status)) {
        // Composed into `out` first, which the folding then overwrites.
        out.clear();
        status = U_ZERO_ERROR;
        icu::StringByteSink<std::string> sink(&out, checkedLength(input.size()));
        nfc().normalizeUTF8(0, icu::StringPiece(input.data(), checkedLength(input.size())), sink, nullptr, status);
        if (U_FAILURE(status)) throw std::runtime_error(std::string("NFC: ") + u_errorName(status));
        scratch.swap(out);
        input = scratch;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(input.size() + 16);
        status = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8FoldCase(rootCaseMap(), out.data(), checkedLength(out.size()), input.data(),
                                                checkedLength(input.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n));
            continue;
        }
        if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
            throw std::runtime_error(std::string("case mapping: ") + u_errorName(status));
        }
        out.resize(static_cast<std::size_t>(n));
        return;
    }
    throw std::runtime_error("case mapping: output size changed");
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isASCII(a) && isASCII(b)) return false;
    if (!isValidUTF8(a) || !isValidUTF8(b)) return false;
    return normalizeNFC(a) == normalizeNFC(b);
}

// --- Ordering ------------------------------------------------------------

struct LocalizedStandardOrder::Collators {
    UCollator* primary = nullptr;   // case- and width-blind, digits by value
    UCollator* tieBreak = nullptr;  // the same, telling case and width apart
    ~Collators() {
        if (primary) ucol_close(primary);
        if (tieBreak) ucol_close(tieBreak);
    }
};

namespace {

UCollator* openNumericCollator(const std::string& locale, UColAttributeValue strength) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(locale.c_str(), &status);
    if (U_FAILURE(status)) {
        if (collator) ucol_close(collator);
        status = U_ZERO_ERROR;
        collator = ucol_open("", &status);  // the root order
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("ucol_open: ") + u_errorName(status));
    ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    ucol_setAttribute(collator, UCOL_STRENGTH, strength, &status);
    return collator;
}

}  // namespace

LocalizedStandardOrder::LocalizedStandardOrder(std::string_view localeIdentifier)
    : collators_(std::make_unique<Collators>()) {
    // POSIX names carry a charset and a modifier ICU has no use for.
    const std::string locale(localeIdentifier.substr(0, localeIdentifier.find_first_of(".@")));
    collators_->primary = openNumericCollator(locale, UCOL_SECONDARY);
    collators_->tieBreak = openNumericCollator(locale, UCOL_TERTIARY);
}

LocalizedStandardOrder::~LocalizedStandardOrder() = default;

int LocalizedStandardOrder::compare(std::string_view a, std::string_view b) const {
    const auto collate = [&](const UCollator* collator) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result = ucol_strcollUTF8(collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                                         static_cast<int32_t>(b.size()), &status);
        return U_FAILURE(status) ? 0 : static_cast<int>(result);
    };
    if (const int primary = collate(collators_->primary)) return primary;
    if (const int tie = collate(collators_->tieBreak)) return tie;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// --- Charsets ------------------------------------------------------------

std::string_view charsetName(Charset charset) {
    switch (charset) {
        case Charset::utf8: return "UTF-8";
        case Charset::isoLatin1: return "ISO-8859-1";
        case Charset::windows1252: return "windows-1252";
        case Charset::eucKR: return "EUC-KR";
        case Charset::eucJP: return "EUC-JP";
        case Charset::shiftJIS: return "Shift_JIS";
        case Charset::gb18030: return "GB18030";
        case Charset::big5: return "Big5";
    }
    return "UTF-8";
}

std::optional<std::string> decodeText(std::string_view bytes, Charset charset) {
    switch (charset) {
        case Charset::utf8:
            if (!isValidUTF8(bytes)) return std::nullopt;
            return std::string(bytes);
        case Charset::isoLatin1: {
            std::string out;
            out.reserve(bytes.size() + bytes.size() / 4);
            for (char ch : bytes) {
                auto b = static_cast<unsigned char>(ch);
                if (b < 0x80) {
                    out += ch;
                } else {
                    out += static_cast<char>(0xC0 | (b >> 6));
                    out += static_cast<char>(0x80 | (b & 0x3F));
                }
            }
            return out;
        }
        default:
            if (isASCII(bytes)) return std::string(bytes);
            return decodeWithICU(bytes, charset);
    }
}

std::optional<std::string> encodeText(std::string_view utf8, Charset charset) {
    switch (charset) {
        case Charset::utf8:
            if (!isValidUTF8(utf8)) return std::nullopt;
            return std::string(utf8);
        case Charset::isoLatin1: {
            if (!isValidUTF8(utf8)) return std::nullopt;
            std::string out;
            out.reserve(utf8.size());
            for (std::size_t i = 0; i < utf8.size();) {
                char32_t cp;
                i += decodeOne(utf8, i, cp);
                if (cp > 0xFF) return std::nullopt;
                out += static_cast<char>(cp);
            }
            return out;
        }
        default:
            return encodeWithICU(utf8, charset);
    }
}

// --- IDNA ----------------------------------------------------------------

std::optional<std::string> idnaToASCII(std::string_view host) { return convertName(host, uidna_nameToASCII_UTF8); }

std::optional<std::string> idnaToUnicode(std::string_view host) {
    return convertName(host, uidna_nameToUnicodeUTF8);
}

}  // namespace vyre
