// Rule patterns (globs and regular expressions from users, rule files and
// AI clients) against request targets. The first byte picks the mode, the
// next the length of the pattern; the rest is the target. A glob without
// wildcards matches itself whatever its letter case; "*" matches any target
// without line breaks; on plain ASCII the hand-written glob matcher answers
// as the regular expression engine does.

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

namespace {

bool isPlainASCII(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || (c >= '\n' && c <= '\r');
    });
}

// The glob as the regular expression it stands for.
std::string globExpression(std::string_view glob) {
    if (glob.starts_with("https://")) glob.remove_prefix(8);
    if (glob.starts_with("http://")) glob.remove_prefix(7);
    std::string expression = "^";
    for (const char c : glob) {
        if (c == '*') {
            expression += ".*";
        } else if (c == '?') {
            expression += '.';
        } else {
            if (std::string_view(".+^$|{}[]()\\").find(c) != std::string_view::npos) expression += '\\';
            expression += c;
        }
    }
    return expression + "$";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const MatchMode mode = (input.byte() & 1) ? MatchMode::regex : MatchMode::glob;
    const std::string_view pattern = input.bytes(input.byte());
    const std::string_view target = input.rest();

    const PatternMatcher::Subject subject(target);
    const bool matched = PatternMatcher::matches(subject, pattern, mode);
    (void)PatternMatcher::ruleMatches(subject, "GET", std::string(pattern), mode, std::string("get"));
    (void)PatternMatcher::unicodeHost(target);
    if (mode == MatchMode::regex) return 0;  // a search may reach its time limit: no second answer to compare

    // Short enough for the engine never to reach its time limit.
    const bool quick = target.size() <= 128 && std::count(pattern.begin(), pattern.end(), '*') <= 3;
    if (quick) FUZZ_CHECK(matched == PatternMatcher::matches(target, pattern, mode));
    if (isPlainASCII(target)) {
        FUZZ_CHECK(PatternMatcher::matches(subject, "*", MatchMode::glob));
        if (quick && isPlainASCII(pattern)) {
            FUZZ_CHECK(matched == PatternMatcher::matches(target, globExpression(pattern), MatchMode::regex));
        }
    }
    const bool literal = std::none_of(target.begin(), target.end(), [](char c) { return c == '*' || c == '?'; });
    if (literal && isValidUTF8(target)) {
        std::string upper(target);
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
        FUZZ_CHECK(PatternMatcher::matches(subject, upper, MatchMode::glob));
    }
    return 0;
}
