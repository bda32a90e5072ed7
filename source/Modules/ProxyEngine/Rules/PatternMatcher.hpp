#pragma once

// The URL test every rule kind uses. Patterns may start with "http://" or
// "https://" (the scheme never takes part), match without regard to letter
// case, and a pattern written with an internationalised host also matches
// traffic whose host arrives in its xn-- form. Callable from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Regex.hpp"
#include "ProxyEngine/Rules/MatchMode.hpp"

namespace vyre::PatternMatcher {

// A match target made ready once for a walk over many rules. It refers to
// the text, which must outlive it; one subject serves one thread.
class Subject {
public:
    explicit Subject(std::string_view target);
    std::string_view text() const { return text_; }

private:
    friend struct SubjectAccess;
    std::string_view text_;
    bool plainASCII_;  // ASCII without line breaks: globs need no engine
    RegexTimeLimit timeLimit_;
    mutable std::unique_ptr<RegexSubject> prepared_;
    mutable std::optional<std::optional<std::string>> unicodeVariant_;
    mutable std::unique_ptr<Subject> variantSubject_;
};

// What patterns are matched against: an absolute-form request target without
// its scheme, or the host followed by an origin-form target. Nothing is
// decoded or lower-cased.
std::string matchTarget(std::string_view host, std::string_view uri);

// Glob: "*" any run, "?" one character, all else literal, whole target.
// Regex: found anywhere. A pattern that does not compile, or a search that
// runs past its time limit, does not match.
bool matches(std::string_view target, std::string_view pattern, MatchMode mode);
bool matches(const Subject& target, std::string_view pattern, MatchMode mode);

// Whether the engines can use the pattern: the expression they build from it
// compiles (every glob does). Tools that accept patterns check with this, so
// that a pattern they take never silently matches nothing.
bool compiles(std::string_view pattern, MatchMode mode);

// The test of one rule: an absent or empty pattern passes every target, an
// absent or empty method every method; methods compare upper-cased.
bool ruleMatches(const Subject& target, std::string_view method, const std::optional<std::string>& matchPattern,
                 MatchMode matchMode, const std::optional<std::string>& matchMethod);

template <class Rule>
bool ruleMatches(const Rule& rule, const Subject& target, std::string_view method) {
    return ruleMatches(target, method, rule.matchPattern, rule.matchMode, rule.matchMethod);
}

// The tests of a list of rules, prepared once when the rules change (the
// pattern without its scheme, globs translated, expressions compiled), so
// that a decision walks them without building text, allocating or taking a
// lock per rule. Same outcome as ruleMatches, time limit included. Immutable
// once built: share it between threads.
class RuleSet {
public:
    RuleSet();
    ~RuleSet();
    RuleSet(const RuleSet&) = delete;
    RuleSet& operator=(const RuleSet&) = delete;

    void add(const std::optional<std::string>& matchPattern, MatchMode matchMode,
             const std::optional<std::string>& matchMethod);
    template <class Rule>
    void add(const Rule& rule) {
        add(rule.matchPattern, rule.matchMode, rule.matchMethod);
    }
    std::size_t size() const;

    struct Entry;
    struct Matchers;

    // One decision: a target and a method against the rules by their place
    // in the list. One thread; holds the set's engine matchers meanwhile.
    class Walk {
    public:
        Walk(const RuleSet& set, const Subject& target, std::string_view method);
        ~Walk();
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

        bool matches(std::size_t index);

    private:
        bool urlMatches(const Entry& entry, std::size_t index, const Subject& target);
        const RuleSet& set_;
        const Subject& target_;
        std::string_view method_;
        bool asciiMethod_;
        std::unique_ptr<Matchers> matchers_;
    };

private:
    std::unique_ptr<Matchers> borrow() const;
    void giveBack(std::unique_ptr<Matchers> matchers) const;

    std::vector<Entry> entries_;
    mutable std::mutex spareLock_;
    mutable std::vector<std::unique_ptr<Matchers>> spare_;
};

// The rule set of a rule list, built on first use after `cache` was
// emptied (owners empty it whenever the list changes).
template <class Rule>
const RuleSet& compiledRules(std::shared_ptr<const RuleSet>& cache, const std::vector<Rule>& rules) {
    if (!cache) {
        auto set = std::make_shared<RuleSet>();
        for (const auto& rule : rules) set->add(rule);
        cache = std::move(set);
    }
    return *cache;
}

// The display form of a host written in ASCII-compatible form
// ("shop.xn--bcher-kva.test" -> "shop.bücher.test"; a leading "*." is kept).
// Nothing unless the host holds "xn--", is ASCII letters, digits, "-", "_"
// and ".", and converts to something different.
std::optional<std::string> unicodeHost(std::string_view host);

}  // namespace vyre::PatternMatcher
