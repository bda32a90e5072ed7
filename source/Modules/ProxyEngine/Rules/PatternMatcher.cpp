#include "ProxyEngine/Rules/PatternMatcher.hpp"

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Rules/Internal/RuleRegex.hpp"

namespace vyre::PatternMatcher {

namespace {

std::string_view withoutScheme(std::string_view pattern) {
    if (pattern.starts_with("https://")) return pattern.substr(8);
    if (pattern.starts_with("http://")) return pattern.substr(7);
    return pattern;
}

std::string expressionSource(std::string_view pattern, MatchMode mode) {
    std::string source = "(?i)";
    if (mode == MatchMode::regex) {
        source.append(pattern);
        return source;
    }
    source.reserve(pattern.size() * 2 + 6);
    source.push_back('^');
    for (const char c : pattern) {
        switch (c) {
            case '*': source.append(".*"); break;
            case '?': source.push_back('.'); break;
            case '.': case '+': case '^': case '$': case '|': case '{':
            case '}': case '[': case ']': case '(': case ')': case '\\':
                source.push_back('\\');
                source.push_back(c);
                break;
            default: source.push_back(c);
        }
    }
    source.push_back('$');
    return source;
}

char lowerASCIILetter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The glob's expression evaluated directly, for an ASCII pattern and an ASCII
// target without line breaks: there case-insensitive matching is ASCII
// case-insensitive and "." matches every character, so the outcome is the
// engine's.
bool globMatchesASCII(std::string_view pattern, std::string_view target) {
    std::size_t p = 0, t = 0;
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < target.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || lowerASCIILetter(pattern[p]) == lowerASCIILetter(target[t]))) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool isASCIIOnly(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || (c >= '\n' && c <= '\r')) return false;
    }
    return true;
}

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool methodsMatch(std::string_view method, std::string_view matchMethod) {
    if (isASCII(method) && isASCII(matchMethod)) return equalsIgnoringCase(method, matchMethod);
    return uppercased(method) == uppercased(matchMethod);
}

// The target with its host in display form, when the host has one.
std::optional<std::string> unicodeHostVariant(std::string_view target) {
    const std::string_view authority = target.substr(0, target.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
    std::string_view host = authority.substr(hostStart);
    if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
    const auto display = unicodeHost(lowercased(host));
    if (!display) return std::nullopt;
    std::string variant(target.substr(0, hostStart));
    variant.append(*display).append(target.substr(hostStart + host.size()));
    return variant;
}

}  // namespace

struct SubjectAccess {
    static bool matchesOnce(const Subject& subject, std::string_view pattern, MatchMode mode) {
        if (mode == MatchMode::glob && subject.plainASCII_ && isASCII(pattern))
            return globMatchesASCII(pattern, subject.text_);
        const std::string source = expressionSource(pattern, mode);
        const auto regex = ruleregex::compiled(source);
        if (!regex) return false;
        if (!subject.prepared_) subject.prepared_ = std::make_unique<RegexSubject>(subject.text_);
        const RegexSearch search = mode == MatchMode::glob ? regex->wholeMatch(*subject.prepared_, subject.timeLimit_)
                                                           : regex->firstMatch(*subject.prepared_, subject.timeLimit_);
        if (search.timedOut()) ruleregex::noteTimeout(source);
        return search.matched();
    }

    static const RegexSubject& prepared(const Subject& subject) {
        if (!subject.prepared_) subject.prepared_ = std::make_unique<RegexSubject>(subject.text_);
        return *subject.prepared_;
    }
    static bool plainASCII(const Subject& subject) { return subject.plainASCII_; }
    static const RegexTimeLimit& timeLimit(const Subject& subject) { return subject.timeLimit_; }

    static const Subject* variant(const Subject& subject) {
        if (!subject.unicodeVariant_) {
            subject.unicodeVariant_ = unicodeHostVariant(subject.text_);
            if (*subject.unicodeVariant_) subject.variantSubject_ = std::make_unique<Subject>(**subject.unicodeVariant_);
        }
        return subject.variantSubject_.get();
    }
};

Subject::Subject(std::string_view target)
    : text_(target), plainASCII_(isASCIIOnly(target)), timeLimit_(ruleregex::timeLimit(target)) {}

std::string matchTarget(std::string_view host, std::string_view uri) {
    if (uri.starts_with("http://")) return std::string(uri.substr(7));
    if (uri.starts_with("https://")) return std::string(uri.substr(8));
    std::string target;
    target.reserve(host.size() + uri.size());
    target.append(host).append(uri);
    return target;
}

bool matches(const Subject& target, std::string_view pattern, MatchMode mode) {
    const std::string_view shortened = withoutScheme(pattern);
    if (SubjectAccess::matchesOnce(target, shortened, mode)) return true;
    if (isASCII(shortened)) return false;
    const Subject* variant = SubjectAccess::variant(target);
    return variant && SubjectAccess::matchesOnce(*variant, shortened, mode);
}

bool matches(std::string_view target, std::string_view pattern, MatchMode mode) {
    return matches(Subject(target), pattern, mode);
}

bool compiles(std::string_view pattern, MatchMode mode) {
    return ruleregex::compiled(expressionSource(withoutScheme(pattern), mode)).has_value();
}

bool ruleMatches(const Subject& target, std::string_view method, const std::optional<std::string>& matchPattern,
                 MatchMode matchMode, const std::optional<std::string>& matchMethod) {
    if (matchPattern && !matchPattern->empty() && !matches(target, *matchPattern, matchMode)) return false;
    return !matchMethod || matchMethod->empty() || methodsMatch(method, *matchMethod);
}

// --- RuleSet -----------------------------------------------------------------

struct RuleSet::Entry {
    bool anyURL = true;     // absent or empty pattern
    bool anyMethod = true;  // absent or empty method
    std::string method;
    MatchMode mode = MatchMode::glob;
    std::string pattern;  // without its scheme
    bool asciiPattern = true;
    std::string source;          // the expression, for the time-out note
    std::optional<Regex> regex;  // absent: does not compile
};

// The engine matchers of one walk, by entry, made on first use.
struct RuleSet::Matchers {
    std::vector<std::unique_ptr<RegexMatcher>> byEntry;
};

RuleSet::RuleSet() = default;
RuleSet::~RuleSet() = default;

std::size_t RuleSet::size() const { return entries_.size(); }

void RuleSet::add(const std::optional<std::string>& matchPattern, MatchMode matchMode,
                  const std::optional<std::string>& matchMethod) {
    Entry entry;
    entry.anyMethod = !matchMethod || matchMethod->empty();
    if (!entry.anyMethod) entry.method = *matchMethod;
    entry.anyURL = !matchPattern || matchPattern->empty();
    if (!entry.anyURL) {
        entry.mode = matchMode;
        entry.pattern = std::string(withoutScheme(*matchPattern));
        entry.asciiPattern = isASCII(entry.pattern);
        entry.source = expressionSource(entry.pattern, matchMode);
        entry.regex = ruleregex::compiled(entry.source);
    }
    entries_.push_back(std::move(entry));
}

std::unique_ptr<RuleSet::Matchers> RuleSet::borrow() const {
    {
        std::lock_guard lock(spareLock_);
        if (!spare_.empty()) {
            auto matchers = std::move(spare_.back());
            spare_.pop_back();
            return matchers;
        }
    }
    auto matchers = std::make_unique<Matchers>();
    matchers->byEntry.resize(entries_.size());
    return matchers;
}

void RuleSet::giveBack(std::unique_ptr<Matchers> matchers) const {
    std::lock_guard lock(spareLock_);
    spare_.push_back(std::move(matchers));
}

RuleSet::Walk::Walk(const RuleSet& set, const Subject& target, std::string_view method)
    : set_(set), target_(target), method_(method), asciiMethod_(isASCII(method)) {}

RuleSet::Walk::~Walk() {
    if (matchers_) set_.giveBack(std::move(matchers_));
}

bool RuleSet::Walk::matches(std::size_t index) {
    const Entry& entry = set_.entries_[index];
    if (!entry.anyMethod) {
        const bool same = asciiMethod_ && isASCII(entry.method) ? equalsIgnoringCase(method_, entry.method)
                                                                : uppercased(method_) == uppercased(entry.method);
        if (!same) return false;
    }
    if (entry.anyURL) return true;
    if (urlMatches(entry, index, target_)) return true;
    if (entry.asciiPattern) return false;
    const Subject* variant = SubjectAccess::variant(target_);
    return variant && urlMatches(entry, index, *variant);
}

bool RuleSet::Walk::urlMatches(const Entry& entry, std::size_t index, const Subject& target) {
    if (entry.mode == MatchMode::glob && entry.asciiPattern && SubjectAccess::plainASCII(target)) {
        return globMatchesASCII(entry.pattern, target.text());
    }
    if (!entry.regex) return false;
    if (!matchers_) matchers_ = set_.borrow();
    auto& matcher = matchers_->byEntry[index];
    if (!matcher) matcher = std::make_unique<RegexMatcher>(*entry.regex);
    bool matched = false;
    const RegexOutcome outcome = matcher->test(SubjectAccess::prepared(target), entry.mode == MatchMode::glob,
                                               SubjectAccess::timeLimit(target), matched);
    if (outcome == RegexOutcome::timedOut) ruleregex::noteTimeout(entry.source);
    return matched;
}

std::optional<std::string> unicodeHost(std::string_view host) {
    std::string_view rest = host;
    const bool wildcard = rest.starts_with("*.");
    if (wildcard) rest.remove_prefix(2);
    if (rest.find("xn--") == std::string_view::npos) return std::nullopt;
    for (const char c : rest) {
        if (!isHostCharacter(c)) return std::nullopt;
    }
    auto display = idnaToUnicode(rest);
    if (!display || display->empty() || *display == rest) return std::nullopt;
    return wildcard ? "*." + *display : *display;
}

}  // namespace vyre::PatternMatcher
