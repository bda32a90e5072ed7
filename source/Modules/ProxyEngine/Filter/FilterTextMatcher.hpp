#pragma once

// The text test under every filter condition that reads text. A matcher is
// compiled once from an operator and a value and then asked about any number
// of texts, on any thread. Plain tests ignore letter case; when the needle
// holds no cased letter beyond ASCII they run on UTF-8 bytes directly.
// Regular expressions run under a time budget: a run that exceeds it answers
// `unfinished`, and a pattern that keeps timing out is skipped for a while.
// Compiled patterns are shared process-wide through a small cache.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Regex.hpp"
#include "ProxyEngine/Filter/FilterVocabulary.hpp"

namespace vyre {

// A compiled, case-insensitive regular expression with its time-budget
// state, shared by every matcher of the same pattern text.
class FilterPattern {
public:
    using Instant = ContinuousClock::time_point;
    static constexpr std::chrono::seconds kWindow{30};
    static constexpr std::int64_t kTimeoutsToGiveUp = 3;

    // The time-budget state: the first time-out opens a window; the third
    // within it gives the pattern up until one window after that time-out.
    struct Run {
        std::int64_t timeouts = 0;
        std::optional<Instant> windowEnd;
        bool isGivenUp = false;

        // False while given up; a give-up whose window has ended is cleared.
        bool admits(Instant now);
        void recordTimeout(Instant now);
        friend bool operator==(const Run&, const Run&) = default;
    };

    explicit FilterPattern(Regex regex) : regex_(std::move(regex)) {}
    FilterPattern(const FilterPattern&) = delete;
    FilterPattern& operator=(const FilterPattern&) = delete;

    const Regex& regex() const { return regex_; }

    // Whether the pattern matches anywhere in the text, within 20 ms plus
    // 100 ns per UTF-16 unit of the text; `unfinished` when it ran out of
    // time or the pattern is given up.
    TrafficSearchAnswer match(std::string_view text) const;

    Run runState() const;

private:
    Regex regex_;
    mutable std::mutex lock_;  // guards run_; never held while the expression runs
    mutable Run run_;
};

namespace FilterRegex {

// The pattern compiled from the text exactly as entered, or nothing when it
// does not compile. Outcomes (failures too) are cached by text; the cache
// holds at most 64 texts and is emptied whole when a 65th arrives.
std::shared_ptr<const FilterPattern> pattern(const std::string& text);

}  // namespace FilterRegex

struct FilterTextMatcher {
    enum class Kind : std::uint8_t { equals, contains, prefix, suffix, regex, never };

    FilterTextMatcher(FilterOperator op, std::string_view value);

    Kind kind = Kind::never;
    // The operator is a negative one; the tests answer the positive question
    // and the caller negates after looking at everything it searches.
    bool isNegated = false;
    // False only for a regular expression that does not compile.
    bool isValid = true;
    // The value lower-cased; as UTF-8 it is also the needle of the byte test.
    std::string needle;
    std::shared_ptr<const FilterPattern> pattern;
    // The byte test may stand in for the text test: not a regular
    // expression, and no cased character beyond ASCII in the value.
    bool comparesBytes = false;

    // The text test, without regard to case.
    TrafficSearchAnswer match(std::string_view text) const;
    // The byte test on UTF-8 bytes: only A to Z are folded.
    bool matchBytes(std::string_view bytes) const;

private:
    std::string foldedNeedle_;  // the text path's form of the needle
    bool foldedNeedleIsASCII_ = false;
};

}  // namespace vyre
