#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Regex.hpp"

using namespace vyre;
using namespace std::chrono_literals;

namespace {

using Groups = std::vector<std::optional<RegexRange>>;

RegexRange r(std::size_t begin, std::size_t end) { return {begin, end}; }

}  // namespace

TEST(RegexTest, FirstMatchReportsGroupsInUTF8ByteOffsets) {
    struct Case {
        const char* pattern;
        RegexOption options;
        std::string subject;
        std::optional<Groups> expected;  // nothing: no match
    };
    const Case cases[] = {
        {"(\\d+)", RegexOption::none, "abc12def345", Groups{r(3, 5), r(3, 5)}},
        {"ABC", RegexOption::caseInsensitive, "xabc", Groups{r(1, 4)}},
        {"ABC", RegexOption::none, "xabc", std::nullopt},
        {"(?i)shop", RegexOption::none, "api.SHOP.test", Groups{r(4, 8)}},
        {"(?-i)shop", RegexOption::caseInsensitive, "SHOP shop", Groups{r(5, 9)}},
        {"^b", RegexOption::anchorsMatchLines, "a\nb", Groups{r(2, 3)}},
        {"^b", RegexOption::none, "a\nb", std::nullopt},
        {"a.b", RegexOption::dotMatchesLineSeparators, "a\nb", Groups{r(0, 3)}},
        {"a.b", RegexOption::none, "a\nb", std::nullopt},
        {"a.c", RegexOption::ignoreMetacharacters, "abc a.c", Groups{r(4, 7)}},
        {"a b # comment", RegexOption::allowCommentsAndWhitespace, "xab", Groups{r(1, 3)}},
        {"é(.)", RegexOption::none, "caféx日本", Groups{r(3, 6), r(5, 6)}},
        {"(日)(本)", RegexOption::none, "😀日本", Groups{r(4, 10), r(4, 7), r(7, 10)}},
        {"(É)", RegexOption::caseInsensitive, "café", Groups{r(3, 5), r(3, 5)}},
        {"(a)|(b)", RegexOption::none, "b", Groups{r(0, 1), std::nullopt, r(0, 1)}},
        {"(?<=(a))b", RegexOption::none, "ab", Groups{r(1, 2), r(0, 1)}},
        {"x", RegexOption::none, "\xFF\xFEx", Groups{r(2, 3)}},  // ill-formed bytes keep their offsets
        {"\\uFFFD", RegexOption::none, "ab\xFF", Groups{r(2, 3)}},
        {"()", RegexOption::none, "", Groups{r(0, 0), r(0, 0)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " in " + c.subject);
        auto search = Regex::compile(c.pattern, c.options).firstMatch(c.subject);
        EXPECT_EQ(search.outcome, RegexOutcome::completed);
        ASSERT_EQ(search.matched(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(search.match->groups, *c.expected);
        }
    }
}

TEST(RegexTest, OffsetsStayRightFarIntoLongNonASCIISubjects) {
    std::string subject;
    for (int i = 0; i < 2000; ++i) subject += "é😀a";  // 2 + 4 + 1 bytes, 1 + 2 + 1 units
    subject += "needle";
    subject += std::string(1000, 'x') + "ü!";

    // One prepared subject serves several patterns.
    const RegexSubject prepared(subject);
    EXPECT_EQ(prepared.utf16Length(), 2000u * 4 + 6 + 1000 + 2);
    auto search = Regex::compile("need(le)").firstMatch(prepared);
    ASSERT_TRUE(search.matched());
    EXPECT_EQ(search.match->range(), r(14000, 14006));
    EXPECT_EQ(search.match->text(subject, 1), "le");
    auto tail = Regex::compile("x(ü)!$").firstMatch(prepared);
    ASSERT_TRUE(tail.matched());
    EXPECT_EQ(tail.match->range(), r(15005, 15009));
    auto all = Regex::compile("😀").allMatches(prepared);
    ASSERT_EQ(all.matches.size(), 2000u);
    EXPECT_EQ(all.matches[1999].range(), r(1999 * 7 + 2, 1999 * 7 + 6));
}

TEST(RegexTest, AllMatchesAndWholeMatch) {
    auto digits = Regex::compile("\\d+").allMatches("a1b22c333");
    ASSERT_EQ(digits.matches.size(), 3u);
    EXPECT_EQ(digits.matches[1].range(), r(3, 5));
    EXPECT_EQ(digits.matches[2].range(), r(6, 9));

    auto empties = Regex::compile("x*").allMatches("ab");
    ASSERT_EQ(empties.matches.size(), 3u);  // before a, before b, at the end
    EXPECT_EQ(empties.matches[2].range(), r(2, 2));

    auto glob = Regex::compile("(?i)^api\\.shop\\.test/.*$");
    EXPECT_TRUE(glob.wholeMatch("API.SHOP.TEST/users?page=2").matched());
    EXPECT_FALSE(glob.wholeMatch("api.shop.test").matched());
    EXPECT_FALSE(Regex::compile("shop\\.test").wholeMatch("shop.test/").matched());
    EXPECT_TRUE(Regex::compile("shop\\.test").firstMatch("shop.test/").matched());
    EXPECT_EQ(Regex::compile("(a)(b)?").captureGroupCount(), 2u);
}

TEST(RegexTest, ReplaceAllExpandsTemplatesLikeThePlatform) {
    struct Case {
        const char* pattern;
        std::string subject;
        std::string replacementTemplate;
        std::string expected;
        std::size_t count;
    };
    const Case cases[] = {
        {"(\\d+)", "abc12", "[$1]", "abc[12]", 1},
        {"(\\w+)@(\\w+)", "joe@host, ann@web", "$2 at $1", "host at joe, web at ann", 2},
        {"o", "foo", "<$0>", "f<o><o>", 2},
        {"(a)", "a", "\\$1", "$1", 1},
        {"(a)", "a", "\\\\$1", "\\a", 1},
        {"(a)", "a", "$x$", "$x$", 1},
        {"(a)", "a", "[$2]", "[]", 1},              // beyond the group count
        {"(a)", "a", "$12", "a2", 1},               // one group: one digit
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)", "abcdefghij", "$10|$1", "j|a", 1},
        {"(a)|(b)", "ab", "[$1|$2]", "[a|][|b]", 2},  // a group that took no part
        {"a", "a", "x\\", "x", 1},                  // trailing backslash
        {"(é)", "café", "«$1»", "caf«é»", 1},
        {"é", "éé", "\\é", "éé", 2},
        {"z", "abc", "$1", "abc", 0},
        {"\\b\\d{1,3}(?:\\.\\d{1,3}){3}\\b", "from 10.0.0.7 and 192.168.1.5:80", "<ip>", "from <ip> and <ip>:80", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.replacementTemplate);
        auto replaced = Regex::compile(c.pattern).replaceAll(c.subject, c.replacementTemplate);
        EXPECT_EQ(replaced.outcome, RegexOutcome::completed);
        EXPECT_EQ(replaced.text, c.expected);
        EXPECT_EQ(replaced.count, c.count);
    }
}

TEST(RegexTest, InvalidPatternsThrowOrAnswerNothing) {
    for (const char* pattern : {"", "(", "(abc", "[a-", "*a", "a{2,1}", "\\", "(?<name", "a)"}) {
        SCOPED_TRACE(pattern);
        EXPECT_FALSE(Regex::tryCompile(pattern).has_value());
        try {
            Regex::compile(pattern);
            ADD_FAILURE() << "compiled";
        } catch (const RegexError& error) {
            EXPECT_FALSE(error.code().empty());
            EXPECT_NE(std::string(error.what()).find("Invalid regular expression"), std::string::npos);
        }
    }
    try {
        Regex::compile("é(abc");
    } catch (const RegexError& error) {
        EXPECT_EQ(error.code(), "U_REGEX_MISMATCHED_PAREN");
    }
    // The offset counts UTF-8 bytes, whatever the engine counts in.
    try {
        Regex::compile("😀é)");
        ADD_FAILURE() << "compiled";
    } catch (const RegexError& error) {
        EXPECT_EQ(error.offset(), 6u);  // at the ")"
    }
    EXPECT_FALSE(Regex::tryCompile("a\xFF").has_value());
}

TEST(RegexTest, CatastrophicBacktrackingTimesOutInsteadOfAnsweringNoMatch) {
    const std::string subject = std::string(40, 'a') + "b";
    auto regex = Regex::compile("(a+)+$");

    auto first = regex.firstMatch(subject, 20ms);
    EXPECT_EQ(first.outcome, RegexOutcome::timedOut);
    EXPECT_TRUE(first.timedOut());
    EXPECT_FALSE(first.matched());

    EXPECT_TRUE(regex.allMatches(subject, 20ms).timedOut());
    auto replaced = regex.replaceAll(subject, "x", 20ms);
    EXPECT_TRUE(replaced.timedOut());
    EXPECT_EQ(replaced.text, subject);
    EXPECT_EQ(replaced.count, 0u);
    EXPECT_TRUE(Regex::compile("(a+)+b$").wholeMatch(std::string(40, 'a') + "c", 20ms).timedOut());

    // The same matcher serves a quick search right after a time-out.
    auto quick = regex.firstMatch("aaa", 1s);
    EXPECT_EQ(quick.outcome, RegexOutcome::completed);
    EXPECT_EQ(quick.match->range(), r(0, 3));
}

TEST(RegexTest, LinearScanOfALargeSubjectStopsAtTheLimitToo) {
    // No backtracking here: the stop comes from the per-position progress check.
    const std::string subject(16 * 1024 * 1024, 'a');
    auto search = Regex::compile("a(?=[^a]*b)").firstMatch(subject, 1ms);
    EXPECT_EQ(search.outcome, RegexOutcome::timedOut);
}

TEST(RegexTest, OneCompiledPatternServesManyThreads) {
    const auto regex = Regex::compile("(\\w+)=(\\d+)", RegexOption::caseInsensitive);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            const Regex copy = regex;  // copies share the compiled pattern
            for (int i = 0; i < 500; ++i) {
                std::string subject = "k" + std::to_string(t) + "=" + std::to_string(i) + "; é=x";
                auto search = copy.firstMatch(subject);
                if (!search.matched() || search.match->text(subject, 2) != std::to_string(i)) ++failures;
                auto replaced = regex.replaceAll(subject, "$2:$1");
                if (replaced.text != std::to_string(i) + ":k" + std::to_string(t) + "; é=x") ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}
