#pragma once

// Regular expressions in ICU's dialect (the platform's NSRegularExpression
// syntax), on UTF-8 text.
//
// A compiled `Regex` is immutable: one instance may be shared by any number of
// threads and used by all of them at once (each use borrows a private matcher
// from the instance's pool). Copies share the compiled pattern.
//
// Every range is in UTF-8 byte offsets into the subject. A subject with
// ill-formed UTF-8 is searched as if each bad byte were U+FFFD, and offsets
// still point at the original bytes.
//
// Searches take an optional time limit, measured on the monotonic clock (time
// the machine spends asleep is not counted). A search that runs past it stops
// and reports `timedOut`, which callers tell apart from "no match".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyre {

enum class RegexOption : std::uint32_t {
    none = 0,
    caseInsensitive = 1u << 0,
    allowCommentsAndWhitespace = 1u << 1,
    ignoreMetacharacters = 1u << 2,       // the whole pattern is literal text
    dotMatchesLineSeparators = 1u << 3,
    anchorsMatchLines = 1u << 4,          // ^ and $ match at line starts and ends
    useUnixLineSeparators = 1u << 5,      // only "\n" ends a line
    useUnicodeWordBoundaries = 1u << 6,
};

constexpr RegexOption operator|(RegexOption a, RegexOption b) {
    return static_cast<RegexOption>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool hasOption(RegexOption set, RegexOption option) {
    return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(option)) != 0;
}

// Thrown by `Regex::compile` for a pattern that does not compile.
class RegexError : public std::runtime_error {
public:
    RegexError(std::string message, std::string code, std::optional<std::size_t> offset)
        : std::runtime_error(std::move(message)), code_(std::move(code)), offset_(offset) {}
    // ICU's error name, such as "U_REGEX_MISMATCHED_PAREN".
    const std::string& code() const { return code_; }
    // Byte offset into the pattern where the error was found, when known.
    std::optional<std::size_t> offset() const { return offset_; }

private:
    std::string code_;
    std::optional<std::size_t> offset_;
};

struct RegexRange {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t length() const { return end - begin; }
    friend bool operator==(const RegexRange&, const RegexRange&) = default;
};

// One match: group 0 is the whole match; a group that took no part in the
// match has no range.
struct RegexMatch {
    std::vector<std::optional<RegexRange>> groups;

    RegexRange range() const { return *groups.front(); }
    std::optional<RegexRange> group(std::size_t index) const {
        return index < groups.size() ? groups[index] : std::nullopt;
    }
    // The text of a group in `subject` (the text that was searched); empty
    // for a group that took no part.
    std::string_view text(std::string_view subject, std::size_t index = 0) const;
};

// How a search ended. `failed` covers the engine giving up for another reason
// (its backtracking stack limit); callers treat it as no match.
enum class RegexOutcome { completed, timedOut, failed };

struct RegexSearch {
    RegexOutcome outcome = RegexOutcome::completed;
    std::optional<RegexMatch> match;  // only when completed with a match
    bool matched() const { return match.has_value(); }
    bool timedOut() const { return outcome == RegexOutcome::timedOut; }
};

struct RegexSearchAll {
    RegexOutcome outcome = RegexOutcome::completed;
    std::vector<RegexMatch> matches;  // those found before a time-out or failure
    bool timedOut() const { return outcome == RegexOutcome::timedOut; }
};

struct RegexReplacement {
    RegexOutcome outcome = RegexOutcome::completed;
    std::string text;       // the subject unchanged unless completed
    std::size_t count = 0;  // matches replaced
    bool timedOut() const { return outcome == RegexOutcome::timedOut; }
};

using RegexTimeLimit = std::optional<std::chrono::nanoseconds>;

// A subject made ready for the engine once, for any number of searches by any
// patterns (the engine works on UTF-16; this keeps the conversion and the way
// back to UTF-8 offsets). It refers to the UTF-8 text, which must outlive it.
class RegexSubject {
public:
    explicit RegexSubject(std::string_view utf8);
    RegexSubject(RegexSubject&&) noexcept = default;
    RegexSubject& operator=(RegexSubject&&) noexcept = default;

    std::string_view text() const { return utf8_; }
    // The subject's length in UTF-16 code units (ill-formed bytes count one).
    std::size_t utf16Length() const { return static_cast<std::size_t>(length_); }

    const char16_t* units() const { return units_.get(); }
    // The UTF-8 offset of a UTF-16 index (a code point boundary).
    std::size_t byteOffset(std::int64_t unitIndex) const;

private:
    struct Checkpoint {
        std::size_t unit;
        std::size_t byte;
    };

    std::string_view utf8_;
    std::unique_ptr<char16_t[]> units_;
    std::int32_t length_ = 0;
    bool ascii_ = true;
    std::vector<Checkpoint> checkpoints_;  // ascending; the first at the first non-ASCII byte
};

class Regex {
public:
    // Throws RegexError when the pattern does not compile (or is not UTF-8).
    static Regex compile(std::string_view pattern, RegexOption options = RegexOption::none);
    // The same, answering nothing instead of throwing.
    static std::optional<Regex> tryCompile(std::string_view pattern, RegexOption options = RegexOption::none);

    const std::string& pattern() const;
    RegexOption options() const;
    std::size_t captureGroupCount() const;

    // The first match anywhere in the subject.
    RegexSearch firstMatch(std::string_view subject, RegexTimeLimit limit = std::nullopt) const;
    RegexSearch firstMatch(const RegexSubject& subject, RegexTimeLimit limit = std::nullopt) const;
    // Whether the pattern matches the whole subject (not just a part of it).
    RegexSearch wholeMatch(std::string_view subject, RegexTimeLimit limit = std::nullopt) const;
    RegexSearch wholeMatch(const RegexSubject& subject, RegexTimeLimit limit = std::nullopt) const;
    // Every match, left to right, without overlaps; an empty match steps one
    // character on.
    RegexSearchAll allMatches(std::string_view subject, RegexTimeLimit limit = std::nullopt) const;
    RegexSearchAll allMatches(const RegexSubject& subject, RegexTimeLimit limit = std::nullopt) const;
    // Every match replaced by `replacementTemplate` expanded for that match:
    // "$n" inserts group n (as many digits as the group count has; a group
    // beyond the count, or one that took no part, inserts nothing), "\" takes
    // the next character literally, and a "$" before anything but a digit
    // stays as it is.
    RegexReplacement replaceAll(std::string_view subject, std::string_view replacementTemplate,
                                RegexTimeLimit limit = std::nullopt) const;
    RegexReplacement replaceAll(const RegexSubject& subject, std::string_view replacementTemplate,
                                RegexTimeLimit limit = std::nullopt) const;

    // The template expansion of `replaceAll` for one match.
    std::string expandTemplate(std::string_view replacementTemplate, const RegexMatch& match,
                               std::string_view subject) const;

    struct Compiled;

private:
    friend class RegexMatcher;
    explicit Regex(std::shared_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
    std::shared_ptr<Compiled> compiled_;
};

// A matcher of its own for one expression, for callers that run it many
// times and only ask whether it matches: no lock, allocation or clock read
// per search. One thread at a time. The time limit's clock starts at the
// engine's first check, so a search that ends within its first steps never
// reads the clock; start positions are checked only on long subjects (on
// short ones the engine's step checks bound the time well enough).
class RegexMatcher {
public:
    explicit RegexMatcher(const Regex& regex);
    ~RegexMatcher();
    RegexMatcher(const RegexMatcher&) = delete;
    RegexMatcher& operator=(const RegexMatcher&) = delete;

    // Whether the expression is found in (or, `whole`, matches all of) the
    // subject; `timedOut` and `failed` never match.
    RegexOutcome test(const RegexSubject& subject, bool whole, RegexTimeLimit limit, bool& matched);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace vyre
