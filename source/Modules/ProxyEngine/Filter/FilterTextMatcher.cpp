#include "ProxyEngine/Filter/FilterTextMatcher.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/TextFolding.hpp"

namespace vyre {

// --- time budget ---

bool FilterPattern::Run::admits(Instant now) {
    if (!isGivenUp || !windowEnd) return true;
    if (now < *windowEnd) return false;
    *this = Run{};
    return true;
}

void FilterPattern::Run::recordTimeout(Instant now) {
    if (windowEnd && now >= *windowEnd) *this = Run{};
    if (!windowEnd) windowEnd = now + kWindow;
    ++timeouts;
    if (timeouts >= kTimeoutsToGiveUp) {
        isGivenUp = true;
        windowEnd = now + kWindow;
    }
}

FilterPattern::Run FilterPattern::runState() const {
    std::lock_guard guard(lock_);
    return run_;
}

TrafficSearchAnswer FilterPattern::match(std::string_view text) const {
    {
        std::lock_guard guard(lock_);
        if (!run_.admits(ContinuousClock::now())) return TrafficSearchAnswer::unfinished;
    }
    const RegexSubject subject(text);
    const auto budget = std::chrono::nanoseconds(std::chrono::milliseconds(20)) +
                        std::chrono::nanoseconds(100) * static_cast<std::int64_t>(subject.utf16Length());
    const RegexSearch search = regex_.firstMatch(subject, budget);
    if (search.timedOut()) {
        std::lock_guard guard(lock_);
        run_.recordTimeout(ContinuousClock::now());
        return TrafficSearchAnswer::unfinished;
    }
    // The engine giving up for another reason (its stack limit) is no match.
    return search.matched() ? TrafficSearchAnswer::met : TrafficSearchAnswer::notMet;
}

// --- the pattern cache ---

std::shared_ptr<const FilterPattern> FilterRegex::pattern(const std::string& text) {
    static constexpr std::size_t kCapacity = 64;
    static std::mutex lock;
    static std::unordered_map<std::string, std::shared_ptr<const FilterPattern>> storage;
    // Held through a compilation, so two callers of a new text compile it once.
    std::lock_guard guard(lock);
    if (const auto found = storage.find(text); found != storage.end()) return found->second;
    std::shared_ptr<const FilterPattern> outcome;
    if (auto regex = Regex::tryCompile(text, RegexOption::caseInsensitive)) {
        outcome = std::make_shared<const FilterPattern>(std::move(*regex));
    }
    if (storage.size() >= kCapacity) storage.clear();
    storage.emplace(text, outcome);
    return outcome;
}

// --- matchers ---

namespace {

constexpr unsigned char fold(unsigned char byte) { return byte >= 'A' && byte <= 'Z' ? byte | 0x20 : byte; }

bool equalFolded(const unsigned char* text, const unsigned char* needle, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (fold(text[i]) != needle[i]) return false;
    }
    return true;
}

#if defined(__SSE2__)
// A to Z get bit 5 set, sixteen bytes at a time.
inline __m128i foldBlock(__m128i block) {
    const __m128i shifted = _mm_add_epi8(block, _mm_set1_epi8(static_cast<char>(128 - 'A')));
    const __m128i upper = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + 26)));
    return _mm_or_si128(block, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
}
#endif

// The candidates of a block: positions whose first and last bytes match the
// needle's, as bits.
#if defined(__SSE2__)
inline unsigned candidates(const unsigned char* at, std::size_t m, __m128i first, __m128i last) {
    const __m128i a = foldBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    const __m128i z = foldBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + m - 1)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(z, last))));
}
#endif

// Whether a candidate bit of the block at `at` starts the needle.
inline bool confirms(unsigned mask, const unsigned char* at, const unsigned char* needle, std::size_t m) {
    while (mask != 0) {
        const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
        if (m <= 2 || equalFolded(at + bit + 1, needle + 1, m - 2)) return true;
        mask &= mask - 1;
    }
    return false;
}

// Whether the folded text holds the needle. Candidates are found sixteen
// positions at a time, the last ones by a block that overlaps the one before;
// each is then checked whole.
bool containsFolded(const unsigned char* text, std::size_t n, const unsigned char* needle, std::size_t m) {
    if (m == 0) return true;
    if (n < m) return false;
    const std::size_t positions = n - m + 1;
    std::size_t i = 0;
#if defined(__SSE2__)
    if (positions >= 16) {
        const __m128i first = _mm_set1_epi8(static_cast<char>(needle[0]));
        const __m128i last = _mm_set1_epi8(static_cast<char>(needle[m - 1]));
        for (; i + 16 <= positions; i += 16) {
            if (confirms(candidates(text + i, m, first, last), text + i, needle, m)) return true;
        }
        if (i < positions) {
            const std::size_t j = positions - 16;
            return confirms(candidates(text + j, m, first, last) >> (i - j) << (i - j), text + j, needle, m);
        }
        return false;
    }
#endif
    for (; i < positions; ++i) {
        if (fold(text[i]) == needle[0] && equalFolded(text + i, needle, m)) return true;
    }
    return false;
}

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

bool hasCasedNonASCII(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (const auto scalar = firstCodePoint(text.substr(i, length)); scalar && isCased(*scalar)) return true;
        i += length;
    }
    return false;
}

// Both sides of the text path: canonically composed, then case-folded.
std::string foldedForComparison(std::string_view text) { return foldCase(normalizeNFC(text)); }

}  // namespace

FilterTextMatcher::FilterTextMatcher(FilterOperator op, std::string_view value) : needle(lowercased(value)) {
    using enum FilterOperator;
    switch (op) {
        case is: kind = Kind::equals; break;
        case isNot: kind = Kind::equals; isNegated = true; break;
        case contains: kind = Kind::contains; break;
        case doesNotContain: kind = Kind::contains; isNegated = true; break;
        case startsWith: kind = Kind::prefix; break;
        case endsWith: kind = Kind::suffix; break;
        case matchesRegex: kind = Kind::regex; break;
        case doesNotMatchRegex: kind = Kind::regex; isNegated = true; break;
        default: kind = Kind::never; break;
    }
    if (kind == Kind::regex) {
        pattern = FilterRegex::pattern(std::string(value));
        isValid = pattern != nullptr;
        return;
    }
    comparesBytes = !hasCasedNonASCII(value);
    if (!comparesBytes) {
        foldedNeedle_ = foldedForComparison(value);
        foldedNeedleIsASCII_ = isASCII(foldedNeedle_);
    }
}

bool FilterTextMatcher::matchBytes(std::string_view bytes) const {
    const std::size_t n = bytes.size();
    const std::size_t m = needle.size();
    const auto* text = bytesOf(bytes);
    const auto* p = bytesOf(needle);
    switch (kind) {
        case Kind::equals: return n == m && equalFolded(text, p, m);
        case Kind::contains: return containsFolded(text, n, p, m);
        case Kind::prefix: return n >= m && equalFolded(text, p, m);
        case Kind::suffix: return n >= m && equalFolded(text + (n - m), p, m);
        case Kind::regex:
        case Kind::never: return false;
    }
    return false;
}

TrafficSearchAnswer FilterTextMatcher::match(std::string_view text) const {
    const auto answer = [](bool met) { return met ? TrafficSearchAnswer::met : TrafficSearchAnswer::notMet; };
    if (comparesBytes) return answer(matchBytes(text));
    switch (kind) {
        case Kind::regex: return pattern ? pattern->match(text) : TrafficSearchAnswer::unfinished;
        case Kind::never: return TrafficSearchAnswer::notMet;
        default: break;
    }
    // ASCII text folds to itself with A to Z lowered, and holds no folded
    // character beyond ASCII: compared as it lies, without a folded copy.
    if (isASCII(text)) {
        if (!foldedNeedleIsASCII_) return answer(false);
        const auto* bytes = bytesOf(text);
        const auto* p = bytesOf(foldedNeedle_);
        const std::size_t n = text.size();
        const std::size_t m = foldedNeedle_.size();
        switch (kind) {
            case Kind::equals: return answer(n == m && equalFolded(bytes, p, m));
            case Kind::contains: return answer(containsFolded(bytes, n, p, m));
            case Kind::prefix: return answer(n >= m && equalFolded(bytes, p, m));
            case Kind::suffix: return answer(n >= m && equalFolded(bytes + (n - m), p, m));
            default: return TrafficSearchAnswer::notMet;
        }
    }
    // Made in buffers of this thread, which a walk over many texts reuses;
    // one grown by a long body is let go, as no thread keeps a body's worth.
    thread_local std::string folded;
    thread_local std::string scratch;
    foldComposedCase(text, folded, scratch);
    bool met = false;
    switch (kind) {
        case Kind::equals: met = folded == foldedNeedle_; break;
        case Kind::contains: met = folded.find(foldedNeedle_) != std::string::npos; break;
        case Kind::prefix: met = folded.starts_with(foldedNeedle_); break;
        case Kind::suffix: met = folded.ends_with(foldedNeedle_); break;
        default: break;
    }
    constexpr std::size_t kKeptBuffer = 65536;
    if (folded.capacity() > kKeptBuffer) folded = std::string();
    if (scratch.capacity() > kKeptBuffer) scratch = std::string();
    return answer(met);
}

}  // namespace vyre
