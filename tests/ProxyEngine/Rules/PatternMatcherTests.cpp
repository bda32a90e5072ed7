#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Regex.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

using namespace vyre;

namespace {

struct Case {
    std::string_view pattern;
    MatchMode mode;
    std::string_view target;
    bool expected;
};

constexpr MatchMode glob = MatchMode::glob;
constexpr MatchMode regex = MatchMode::regex;

}  // namespace

TEST(PatternMatcher, MatchTargets) {
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"api.shop.test", "/users?page=2", "api.shop.test/users?page=2"},
        {"api.shop.test:8443", "/a%20b", "api.shop.test:8443/a%20b"},
        {"ignored", "http://Api.Shop.test:8080/x?q", "Api.Shop.test:8080/x?q"},
        {"ignored", "https://api.shop.test/", "api.shop.test/"},
        {"h", "HTTP://upper/x", "hHTTP://upper/x"},  // only lower-case schemes are absolute
        {"h", "", "h"},
    };
    for (const auto& [host, uri, target] : cases) EXPECT_EQ(PatternMatcher::matchTarget(host, uri), target) << uri;
}

TEST(PatternMatcher, Globs) {
    const Case cases[] = {
        {"api.shop.test/*", glob, "api.shop.test/users?page=2", true},
        {"api.shop.test/*", glob, "API.SHOP.TEST/", true},
        {"api.shop.test/*", glob, "api.shop.test", false},
        {"api.shop.test/*", glob, "xapi.shop.test/", false},
        {"shop.test", glob, "shop.test/", false},
        {"shop.test", glob, "shopXtest", false},  // "." is literal
        {"https://api.shop.test/*", glob, "api.shop.test/a", true},
        {"http://api.shop.test/*", glob, "api.shop.test/a", true},
        {"HTTPS://api.shop.test/*", glob, "api.shop.test/a", false},
        {"https://http://a/*", glob, "http://a/b", true},  // one prefix only
        {"a?c", glob, "a/c", true},
        {"a?c", glob, "ac", false},
        {"a?c", glob, "abbc", false},
        {"[a](b){c}\\d+e^f$g|h", glob, "[a](b){c}\\d+e^f$g|h", true},
        {"[a]", glob, "a", false},
        {"*:8443/*", glob, "api.shop.test:8443/x", true},
        {"*.shop.test/*", glob, "api.shop.test:8443/x", false},
        {"*.shop.test*", glob, "api.shop.test:8443/x", true},
        {"*/search?q=*", glob, "h/search?q=shoes", true},
        {"", glob, "", true},
        {"", glob, "a", false},
        {"  ", glob, "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PatternMatcher::matches(c.target, c.pattern, c.mode), c.expected) << c.pattern << " ~ " << c.target;
    }
}

TEST(PatternMatcher, Regexes) {
    const Case cases[] = {
        {"shop", regex, "api.shop.test/x", true},
        {"SHOP", regex, "api.shop.test/x", true},
        {"^shop\\.test/$", regex, "SHOP.test/", true},
        {"^shop\\.test/$", regex, "shop.test/x", false},
        {"users/\\d+$", regex, "h/users/42", true},
        {"users/\\d+$", regex, "h/users/42?x", false},
        {"https://shop", regex, "shop.test/", true},
        {"(unbalanced", regex, "(unbalanced", false},
        {"", regex, "anything", true},
        {"page=2", regex, "h/list?page=2", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PatternMatcher::matches(c.target, c.pattern, c.mode), c.expected) << c.pattern << " ~ " << c.target;
    }
    // A failed compilation is not remembered: the same pattern fails again.
    EXPECT_FALSE(PatternMatcher::matches("x", "(", regex));
    EXPECT_FALSE(PatternMatcher::matches("x", "(", regex));
}

TEST(PatternMatcher, InternationalisedHosts) {
    const Case cases[] = {
        {"*.bücher.test/*", glob, "shop.xn--bcher-kva.test/index.html", true},
        {"*.xn--bcher-kva.test/*", glob, "shop.xn--bcher-kva.test/index.html", true},
        {"*.bücher.test/*", glob, "SHOP.XN--BCHER-KVA.TEST/index.html", true},
        {"*.bücher.test/*", glob, "shop.bücher.test/index.html", true},
        {"*.bücher.test/*", glob, "shop.xn--other-kva.test/index.html", false},
        {"user@shop.bücher.test:444/x", glob, "user@shop.xn--bcher-kva.test:444/x", true},
        {"bücher", regex, "xn--bcher-kva.test/", true},
        {"^bücher\\.test:8080/\\?q$", regex, "xn--bcher-kva.test:8080/?q", true},
        {"*.bücher.test/*", glob, "[::1]:444/x", false},
        {"bücher", regex, "shop.test/bücher", true},  // no retry needed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PatternMatcher::matches(c.target, c.pattern, c.mode), c.expected) << c.pattern << " ~ " << c.target;
    }
}

TEST(PatternMatcher, UnicodeHostForms) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"xn--bcher-kva.test", "bücher.test"},
        {"*.xn--bcher-kva.test", "*.bücher.test"},
        {"under_score.xn--bcher-kva.test", "under_score.bücher.test"},
        {"plain.test", std::nullopt},
        {"xn--bcher-kva.test:443", std::nullopt},
        {"bücher.xn--bcher-kva.test", std::nullopt},
        {"xn--a.test", std::nullopt},  // does not decode
    };
    for (const auto& [host, display] : cases) EXPECT_EQ(PatternMatcher::unicodeHost(host), display) << host;
}

TEST(PatternMatcher, RuleLevelTest) {
    struct RuleCase {
        std::optional<std::string> pattern;
        std::optional<std::string> method;
        std::string_view requestMethod;
        bool expected;
    };
    const RuleCase cases[] = {
        {std::nullopt, std::nullopt, "DELETE", true},
        {"", "", "GET", true},
        {"api.shop.test/*", "post", "POST", true},
        {"api.shop.test/*", "POST", "post", true},
        {"api.shop.test/*", "GET", "POST", false},
        {"other.test/*", std::nullopt, "GET", false},
        {"  ", std::nullopt, "GET", false},
        {std::nullopt, "*", "GET", false},
        {std::nullopt, "ANY", "GET", false},
        {std::nullopt, "*", "*", true},
        {std::nullopt, "straße", "STRASSE", true},  // full upper-casing
    };
    for (const auto& c : cases) {
        const PatternMatcher::Subject target("api.shop.test/users");
        EXPECT_EQ(PatternMatcher::ruleMatches(target, c.requestMethod, c.pattern, MatchMode::glob, c.method), c.expected)
            << c.pattern.value_or("(none)") << " " << c.method.value_or("(none)") << " " << c.requestMethod;
    }
}

TEST(PatternMatcher, RunawayExpressionCountsAsNoMatchAndLogsOnce) {
    std::vector<std::string> lines;
    Logger::setSink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
    const std::string target = std::string(40, 'a') + "!";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PatternMatcher::matches(target, "^(a+)+$", MatchMode::regex));
    EXPECT_FALSE(PatternMatcher::matches(target, "^(a+)+$", MatchMode::regex));
    // Generous: two 20 ms budgets, far below the years the search would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    Logger::setSink(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(?i)^(a+)+$"), std::string::npos);
}

// ASCII globs on ASCII targets are evaluated without the regular-expression
// engine; the outcome must be the engine's for the translated expression.
TEST(PatternMatcher, DirectGlobsAgreeWithTheirExpressions) {
    std::mt19937 random(7);
    const std::string patternAlphabet = "aB*?./[(\\$";
    const std::string targetAlphabet = "aAbB./[(\\$";
    auto make = [&](const std::string& alphabet, std::size_t maxLength) {
        std::string text(random() % (maxLength + 1), ' ');
        for (auto& c : text) c = alphabet[random() % alphabet.size()];
        return text;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string pattern = make(patternAlphabet, 7);
        const std::string target = make(targetAlphabet, 9);
        std::string source = "(?i)^";
        for (char c : pattern) {
            if (c == '*') source += ".*";
            else if (c == '?') source += ".";
            else if (std::string_view(".+^$|{}[]()\\").find(c) != std::string_view::npos) source += std::string("\\") + c;
            else source += c;
        }
        source += "$";
        const bool expected = Regex::compile(source).wholeMatch(target).matched();
        ASSERT_EQ(PatternMatcher::matches(target, pattern, MatchMode::glob), expected) << pattern << " ~ " << target;
    }
}

// A prepared rule set decides every rule exactly as the one-by-one test.
TEST(PatternMatcher, PreparedRuleSetsDecideAsTheRuleTest) {
    struct Rule {
        std::optional<std::string> pattern;
        MatchMode mode;
        std::optional<std::string> method;
    };
    const std::vector<Rule> rules = {
        {std::nullopt, MatchMode::glob, std::nullopt},
        {"", MatchMode::regex, "post"},
        {"api.shop.test/*", MatchMode::glob, std::nullopt},
        {"https://api.shop.test/*", MatchMode::glob, "GET"},
        {"HTTPS://api.shop.test/*", MatchMode::glob, std::nullopt},
        {"*.bücher.test/*", MatchMode::glob, std::nullopt},
        {"shop.xn--bcher-kva.test/*", MatchMode::glob, std::nullopt},
        {"*/users/?/orders*", MatchMode::glob, std::nullopt},
        {"[a](b){c}\\*", MatchMode::glob, std::nullopt},
        {"/users/\\d+/orders\\?", MatchMode::regex, std::nullopt},
        {"^api\\.shop\\.test/$", MatchMode::regex, "get"},
        {"(cdn|static)\\d*\\.", MatchMode::regex, std::nullopt},
        {"bücher", MatchMode::regex, std::nullopt},
        {"(unbalanced", MatchMode::regex, std::nullopt},
        {"a.b", MatchMode::glob, std::nullopt},
        {"line*end", MatchMode::glob, std::nullopt},
        {"ſhop", MatchMode::regex, std::nullopt},
    };
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"api.shop.test/users/42/orders?page=2", "GET"},
        {"API.SHOP.TEST/", "get"},
        {"shop.xn--bcher-kva.test/index.html", "POST"},
        {"user@shop.xn--bcher-kva.test:444/a", "GET"},
        {"static7.cdn.test/[a](b){c}\\", "PUT"},
        {"[a](b){c}\\xyz", "GET"},
        {"a.b", "GÉT"},
        {"axb", "GET"},
        {"line\nend", "GET"},
        {"shop.test/ünïcode/path", "DELETE"},
        {"", "GET"},
    };
    PatternMatcher::RuleSet set;
    for (const auto& rule : rules) set.add(rule.pattern, rule.mode, rule.method);
    ASSERT_EQ(set.size(), rules.size());
    for (const auto& [target, method] : requests) {
        const PatternMatcher::Subject subject(target);
        const PatternMatcher::Subject reference(target);
        // Twice: the second walk reuses the first one's matchers.
        for (int round = 0; round < 2; ++round) {
            PatternMatcher::RuleSet::Walk walk(set, subject, method);
            for (std::size_t i = 0; i < rules.size(); ++i) {
                EXPECT_EQ(walk.matches(i), PatternMatcher::ruleMatches(reference, method, rules[i].pattern,
                                                                       rules[i].mode, rules[i].method))
                    << rules[i].pattern.value_or("(none)") << " ~ " << target << " " << method;
            }
        }
    }
}

TEST(PatternMatcher, PreparedRuleSetsKeepTheTimeLimit) {
    Logger::setSink([](LogLevel, std::string_view) {});
    PatternMatcher::RuleSet set;
    set.add(std::optional<std::string>("^(a+)+$"), MatchMode::regex, std::nullopt);
    set.add(std::optional<std::string>("a!"), MatchMode::regex, std::nullopt);
    const std::string target = std::string(40, 'a') + "!";
    const PatternMatcher::Subject subject(target);
    PatternMatcher::RuleSet::Walk walk(set, subject, "GET");
    // Without the limit the first search would take years.
    EXPECT_FALSE(walk.matches(0));
    EXPECT_TRUE(walk.matches(1));
    Logger::setSink(nullptr);
}
