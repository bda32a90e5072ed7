#include "Platform/Foundation/Regex.hpp"

#include <unicode/uregex.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/Foundation/Text.hpp"

namespace vyre {

namespace {

struct RegexCloser {
    void operator()(URegularExpression* re) const { uregex_close(re); }
};
using MatcherPtr = std::unique_ptr<URegularExpression, RegexCloser>;

std::uint32_t icuFlags(RegexOption options) {
    std::uint32_t flags = 0;
    if (hasOption(options, RegexOption::caseInsensitive)) flags |= UREGEX_CASE_INSENSITIVE;
    if (hasOption(options, RegexOption::allowCommentsAndWhitespace)) flags |= UREGEX_COMMENTS;
    if (hasOption(options, RegexOption::ignoreMetacharacters)) flags |= UREGEX_LITERAL;
    if (hasOption(options, RegexOption::dotMatchesLineSeparators)) flags |= UREGEX_DOTALL;
    if (hasOption(options, RegexOption::anchorsMatchLines)) flags |= UREGEX_MULTILINE;
    if (hasOption(options, RegexOption::useUnixLineSeparators)) flags |= UREGEX_UNIX_LINES;
    if (hasOption(options, RegexOption::useUnicodeWordBoundaries)) flags |= UREGEX_UWORD;
    return flags;
}

// Decodes the well-formed sequence at `i` and gives its length, or 0 for an
// ill-formed byte.
std::size_t decodeAt(std::string_view utf8, std::size_t i, char32_t& cp) {
    auto decoded = firstCodePoint(utf8.substr(i, 4));
    if (!decoded) return 0;
    cp = *decoded;
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

constexpr std::size_t checkpointSpacing = 256;
constexpr std::uint64_t highBits = 0x8080808080808080ull;

// Stops a search once its deadline passes. The match callback comes every
// 10,000 backtracking steps; the find-progress callback at every start
// position, so it reads the clock only now and then.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::uint32_t progressCalls = 0;
    bool expired = false;

    bool check() {
        if (!expired && std::chrono::steady_clock::now() >= at) expired = true;
        return !expired;
    }

    static UBool onMatchStep(const void* context, int32_t) {
        return static_cast<Deadline*>(const_cast<void*>(context))->check();
    }
    static UBool onFindProgress(const void* context, int64_t) {
        auto* self = static_cast<Deadline*>(const_cast<void*>(context));
        if (++self->progressCalls % 64 != 0) return true;
        return self->check();
    }
};

}  // namespace

// Ill-formed bytes become one U+FFFD each, so every unit maps to one place
// in the UTF-8 text.
RegexSubject::RegexSubject(std::string_view utf8) : utf8_(utf8) {
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("regex subject too long");
    units_ = std::make_unique_for_overwrite<char16_t[]>(utf8.size() + 1);  // never more units than bytes
    char16_t* const base = units_.get();
    char16_t* out = base;
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t size = utf8.size();
    std::size_t i = 0;
    while (i < size) {
        // ASCII eight bytes at a time; checkpoints only once units and bytes
        // have parted, at most one per chunk.
        while (i + 8 <= size) {
            std::uint64_t chunk;
            std::memcpy(&chunk, bytes + i, 8);
            if (chunk & highBits) break;
            if (!ascii_) {
                auto unit = static_cast<std::size_t>(out - base);
                if (unit >= checkpoints_.back().unit + checkpointSpacing) checkpoints_.push_back({unit, i});
            }
            for (int k = 0; k < 8; ++k) *out++ = bytes[i + k];
            i += 8;
        }
        if (i == size) break;
        if (bytes[i] < 0x80) {
            *out++ = bytes[i++];
            continue;
        }
        auto unit = static_cast<std::size_t>(out - base);
        if (ascii_) {
            ascii_ = false;
            checkpoints_.push_back({unit, i});
        } else if (unit >= checkpoints_.back().unit + checkpointSpacing) {
            checkpoints_.push_back({unit, i});
        }
        char32_t cp;
        std::size_t n = decodeAt(utf8, i, cp);
        if (n == 0) {
            *out++ = 0xFFFD;
            ++i;
        } else if (cp >= 0x10000) {
            *out++ = U16_LEAD(cp);
            *out++ = U16_TRAIL(cp);
            i += n;
        } else {
            *out++ = static_cast<char16_t>(cp);
            i += n;
        }
    }
    length_ = static_cast<std::int32_t>(out - base);
}

std::size_t RegexSubject::byteOffset(std::int64_t unitIndex) const {
    if (unitIndex <= 0) return 0;
    auto target = static_cast<std::size_t>(unitIndex);
    if (ascii_) return std::min(target, utf8_.size());
    if (target >= static_cast<std::size_t>(length_)) return utf8_.size();
    // Before the first non-ASCII byte units and bytes agree; after it, walk on
    // from the nearest checkpoint at or before the target.
    if (target <= checkpoints_.front().unit) return target;
    auto it = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), target,
                               [](std::size_t t, const Checkpoint& c) { return t < c.unit; });
    --it;
    std::size_t unit = it->unit;
    std::size_t byte = it->byte;
    while (unit < target) {
        char32_t cp;
        std::size_t n = decodeAt(utf8_, byte, cp);
        if (n == 0) {
            ++unit;
            ++byte;
        } else {
            unit += n == 4 ? 2 : 1;
            byte += n;
        }
    }
    return byte;
}

struct Regex::Compiled {
    std::string pattern;
    RegexOption options;
    MatcherPtr prototype;
    std::size_t groupCount = 0;

    std::mutex poolLock;
    std::vector<MatcherPtr> pool;
    static constexpr std::size_t maxPooled = 16;

    MatcherPtr borrow() {
        {
            std::lock_guard lock(poolLock);
            if (!pool.empty()) {
                MatcherPtr m = std::move(pool.back());
                pool.pop_back();
                return m;
            }
        }
        UErrorCode status = U_ZERO_ERROR;
        MatcherPtr m(uregex_clone(prototype.get(), &status));
        if (U_FAILURE(status)) throw std::runtime_error(std::string("uregex_clone: ") + u_errorName(status));
        return m;
    }

    void giveBack(MatcherPtr m) {
        UErrorCode status = U_ZERO_ERROR;
        static const UChar empty[1] = {0};
        uregex_setText(m.get(), empty, 0, &status);  // drop the pointer into the caller's subject
        std::lock_guard lock(poolLock);
        if (pool.size() < maxPooled) pool.push_back(std::move(m));
    }
};

namespace {

// One search session: a borrowed matcher set up on a subject and a deadline.
class Session {
public:
    Session(Regex::Compiled& compiled, const RegexSubject& subject, const RegexTimeLimit& limit)
        : compiled_(compiled), subject_(subject), matcher_(compiled.borrow()) {
        UErrorCode status = U_ZERO_ERROR;
        uregex_setText(matcher_.get(), reinterpret_cast<const UChar*>(subject.units()),
                       static_cast<int32_t>(subject.utf16Length()), &status);
        if (limit) {
            deadline_.emplace();
            deadline_->at = std::chrono::steady_clock::now() + *limit;
            uregex_setMatchCallback(matcher_.get(), &Deadline::onMatchStep, &*deadline_, &status);
            uregex_setFindProgressCallback(matcher_.get(), &Deadline::onFindProgress, &*deadline_, &status);
        } else {
            uregex_setMatchCallback(matcher_.get(), nullptr, nullptr, &status);
            uregex_setFindProgressCallback(matcher_.get(), nullptr, nullptr, &status);
        }
        if (U_FAILURE(status)) throw std::runtime_error(std::string("regex set-up: ") + u_errorName(status));
    }

    ~Session() { compiled_.giveBack(std::move(matcher_)); }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // True with a match, false at the end; `outcome` says why it stopped.
    bool findNext() { return run(uregex_findNext(matcher_.get(), &status_)); }
    bool matchesWhole() { return run(uregex_matches64(matcher_.get(), 0, &status_)); }

    RegexOutcome outcome() const {
        if (status_ == U_REGEX_STOPPED_BY_CALLER || status_ == U_REGEX_TIME_OUT ||
            (deadline_ && deadline_->expired)) {
            return RegexOutcome::timedOut;
        }
        return U_FAILURE(status_) ? RegexOutcome::failed : RegexOutcome::completed;
    }

    RegexMatch currentMatch() {
        RegexMatch match;
        match.groups.reserve(compiled_.groupCount + 1);
        for (std::size_t g = 0; g <= compiled_.groupCount; ++g) {
            UErrorCode status = U_ZERO_ERROR;
            auto index = static_cast<int32_t>(g);
            int64_t begin = uregex_start64(matcher_.get(), index, &status);
            int64_t end = uregex_end64(matcher_.get(), index, &status);
            if (U_FAILURE(status) || begin < 0) {
                match.groups.emplace_back();
            } else {
                match.groups.push_back(RegexRange{subject_.byteOffset(begin), subject_.byteOffset(end)});
            }
        }
        return match;
    }

private:
    bool run(UBool found) { return U_SUCCESS(status_) && found; }

    Regex::Compiled& compiled_;
    const RegexSubject& subject_;
    MatcherPtr matcher_;
    std::optional<Deadline> deadline_;
    UErrorCode status_ = U_ZERO_ERROR;
};

}  // namespace

std::string_view RegexMatch::text(std::string_view subject, std::size_t index) const {
    auto range = group(index);
    if (!range || range->end > subject.size()) return {};
    return subject.substr(range->begin, range->length());
}

// --- RegexMatcher ----------------------------------------------------------

namespace {

// Subjects longer than this (in UTF-16 units) also have their start
// positions checked against the time limit.
constexpr std::size_t kProgressCheckedLength = 1024;

}  // namespace

struct RegexMatcher::State {
    std::shared_ptr<Regex::Compiled> compiled;  // keeps the expression alive
    MatcherPtr matcher;
    std::chrono::nanoseconds limit{0};
    std::chrono::steady_clock::time_point deadline;
    bool limited = false;
    bool started = false;
    bool expired = false;
    bool progressChecked = false;
    std::uint32_t progressCalls = 0;

    bool check() {
        if (!limited || expired) return !expired;
        const auto now = std::chrono::steady_clock::now();
        if (!started) {
            started = true;
            deadline = now + limit;
            return true;
        }
        if (now >= deadline) expired = true;
        return !expired;
    }
    static UBool onMatchStep(const void* context, int32_t) {
        return static_cast<State*>(const_cast<void*>(context))->check();
    }
    static UBool onFindProgress(const void* context, int64_t) {
        auto* self = static_cast<State*>(const_cast<void*>(context));
        if (++self->progressCalls % 64 != 0) return true;
        return self->check();
    }
};

RegexMatcher::RegexMatcher(const Regex& regex) : state_(std::make_unique<State>()) {
    state_->compiled = regex.compiled_;
    UErrorCode status = U_ZERO_ERROR;
    state_->matcher.reset(uregex_clone(state_->compiled->prototype.get(), &status));
    if (U_SUCCESS(status)) uregex_setMatchCallback(state_->matcher.get(), &State::onMatchStep, state_.get(), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("uregex_clone: ") + u_errorName(status));
}

RegexMatcher::~RegexMatcher() = default;

RegexOutcome RegexMatcher::test(const RegexSubject& subject, bool whole, RegexTimeLimit limit, bool& matched) {
    State& state = *state_;
    URegularExpression* const matcher = state.matcher.get();
    state.limited = limit.has_value();
    if (limit) state.limit = *limit;
    state.started = false;
    state.expired = false;
    state.progressCalls = 0;
    UErrorCode status = U_ZERO_ERROR;
    const bool checkProgress = state.limited && subject.utf16Length() > kProgressCheckedLength;
    if (checkProgress != state.progressChecked) {
        uregex_setFindProgressCallback(matcher, checkProgress ? &State::onFindProgress : nullptr,
                                       checkProgress ? &state : nullptr, &status);
        state.progressChecked = checkProgress;
    }
    uregex_setText(matcher, reinterpret_cast<const UChar*>(subject.units()),
                   static_cast<int32_t>(subject.utf16Length()), &status);
    const UBool found = whole ? uregex_matches64(matcher, 0, &status) : uregex_findNext(matcher, &status);
    matched = false;
    if (status == U_REGEX_STOPPED_BY_CALLER || status == U_REGEX_TIME_OUT || state.expired) return RegexOutcome::timedOut;
    if (U_FAILURE(status)) return RegexOutcome::failed;
    matched = found;
    return RegexOutcome::completed;
}

Regex Regex::compile(std::string_view pattern, RegexOption options) {
    if (!isValidUTF8(pattern)) throw RegexError("The pattern is not valid UTF-8.", "U_INVALID_CHAR_FOUND", std::nullopt);
    if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) {
        throw RegexError("The pattern is too long.", "U_INDEX_OUTOFBOUNDS_ERROR", std::nullopt);
    }
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    // The engine copies the pattern; the units need not outlive the call.
    const RegexSubject units(pattern);
    MatcherPtr prototype(uregex_open(reinterpret_cast<const UChar*>(units.units()),
                                     static_cast<int32_t>(units.utf16Length()), icuFlags(options), &where, &status));
    if (U_FAILURE(status)) {
        std::optional<std::size_t> offset;
        std::string message = std::string("Invalid regular expression (") + u_errorName(status) + ")";
        if (where.offset >= 0) {
            // ICU reports the offset in UTF-16 units of the pattern.
            offset = units.byteOffset(where.offset);
            message += " at offset " + std::to_string(*offset);
        }
        throw RegexError(message, u_errorName(status), offset);
    }
    int32_t groups = uregex_groupCount(prototype.get(), &status);
    if (U_FAILURE(status)) throw RegexError("Invalid regular expression", u_errorName(status), std::nullopt);

    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = std::string(pattern);
    compiled->options = options;
    compiled->prototype = std::move(prototype);
    compiled->groupCount = static_cast<std::size_t>(groups);
    return Regex(std::move(compiled));
}

std::optional<Regex> Regex::tryCompile(std::string_view pattern, RegexOption options) {
    try {
        return compile(pattern, options);
    } catch (const RegexError&) {
        return std::nullopt;
    }
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

RegexOption Regex::options() const { return compiled_->options; }

std::size_t Regex::captureGroupCount() const { return compiled_->groupCount; }

RegexSearch Regex::firstMatch(std::string_view subject, RegexTimeLimit limit) const {
    return firstMatch(RegexSubject(subject), limit);
}

namespace {

RegexSearch searchOnce(Regex::Compiled& compiled, const RegexSubject& subject, const RegexTimeLimit& limit,
                       bool whole) {
    Session session(compiled, subject, limit);
    RegexSearch result;
    if (whole ? session.matchesWhole() : session.findNext()) result.match = session.currentMatch();
    result.outcome = session.outcome();
    if (result.outcome != RegexOutcome::completed) result.match.reset();
    return result;
}

}  // namespace

RegexSearch Regex::firstMatch(const RegexSubject& subject, RegexTimeLimit limit) const {
    return searchOnce(*compiled_, subject, limit, false);
}

RegexSearch Regex::wholeMatch(std::string_view subject, RegexTimeLimit limit) const {
    return wholeMatch(RegexSubject(subject), limit);
}

RegexSearch Regex::wholeMatch(const RegexSubject& subject, RegexTimeLimit limit) const {
    return searchOnce(*compiled_, subject, limit, true);
}

RegexSearchAll Regex::allMatches(std::string_view subject, RegexTimeLimit limit) const {
    return allMatches(RegexSubject(subject), limit);
}

RegexSearchAll Regex::allMatches(const RegexSubject& subject, RegexTimeLimit limit) const {
    Session session(*compiled_, subject, limit);
    RegexSearchAll result;
    while (session.findNext()) result.matches.push_back(session.currentMatch());
    result.outcome = session.outcome();
    return result;
}

RegexReplacement Regex::replaceAll(std::string_view subject, std::string_view replacementTemplate,
                                   RegexTimeLimit limit) const {
    return replaceAll(RegexSubject(subject), replacementTemplate, limit);
}

RegexReplacement Regex::replaceAll(const RegexSubject& prepared, std::string_view replacementTemplate,
                                   RegexTimeLimit limit) const {
    std::string_view subject = prepared.text();
    RegexSearchAll found = allMatches(prepared, limit);
    RegexReplacement result;
    result.outcome = found.outcome;
    if (found.outcome != RegexOutcome::completed) {
        result.text = std::string(subject);
        return result;
    }
    std::string out;
    out.reserve(subject.size());
    std::size_t copied = 0;
    for (const auto& match : found.matches) {
        RegexRange range = match.range();
        out.append(subject.substr(copied, range.begin - copied));
        out += expandTemplate(replacementTemplate, match, subject);
        copied = range.end;
    }
    out.append(subject.substr(copied));
    result.text = std::move(out);
    result.count = found.matches.size();
    return result;
}

std::string Regex::expandTemplate(std::string_view replacementTemplate, const RegexMatch& match,
                                  std::string_view subject) const {
    // A group number takes at most as many digits as the group count has.
    std::size_t maxDigits = 1;
    for (std::size_t magnitude = 10; magnitude < compiled_->groupCount + 1; magnitude *= 10) ++maxDigits;

    std::string out;
    out.reserve(replacementTemplate.size());
    std::size_t i = 0;
    while (i < replacementTemplate.size()) {
        char c = replacementTemplate[i];
        if (c == '\\') {
            ++i;
            if (i < replacementTemplate.size()) {
                // Copy the whole escaped character, not just its first byte.
                std::size_t n = 1;
                while (i + n < replacementTemplate.size() &&
                       (static_cast<unsigned char>(replacementTemplate[i + n]) & 0xC0) == 0x80) {
                    ++n;
                }
                out.append(replacementTemplate.substr(i, n));
                i += n;
            }
            continue;
        }
        if (c == '$') {
            std::size_t j = i + 1;
            std::size_t group = 0;
            while (j < replacementTemplate.size() && j - (i + 1) < maxDigits && replacementTemplate[j] >= '0' &&
                   replacementTemplate[j] <= '9') {
                group = group * 10 + static_cast<std::size_t>(replacementTemplate[j] - '0');
                ++j;
            }
            if (j > i + 1) {
                out.append(match.text(subject, group));
                i = j;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace vyre
