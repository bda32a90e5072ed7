#include <gtest/gtest.h>

#include "ProxyEngine/Filter/FilterTextMatcher.hpp"

using namespace vyre;
using A = TrafficSearchAnswer;
using MatchKind = FilterTextMatcher::Kind;

namespace {

// A text that makes (a+)+$ backtrack for ever.
std::string catastrophicText() { return std::string(40, 'a') + "!"; }

}  // namespace

TEST(FilterTextMatcher, OperatorsBecomeKinds) {
    struct Case {
        FilterOperator op;
        MatchKind kind;
        bool negated;
    };
    const std::vector<Case> cases = {
        {FilterOperator::is, MatchKind::equals, false},         {FilterOperator::isNot, MatchKind::equals, true},
        {FilterOperator::contains, MatchKind::contains, false}, {FilterOperator::doesNotContain, MatchKind::contains, true},
        {FilterOperator::startsWith, MatchKind::prefix, false}, {FilterOperator::endsWith, MatchKind::suffix, false},
        {FilterOperator::matchesRegex, MatchKind::regex, false}, {FilterOperator::doesNotMatchRegex, MatchKind::regex, true},
        {FilterOperator::greaterThan, MatchKind::never, false}, {FilterOperator::isFalse, MatchKind::never, false},
    };
    for (const auto& c : cases) {
        const FilterTextMatcher m(c.op, "x");
        EXPECT_EQ(m.kind, c.kind) << rawValue(c.op);
        EXPECT_EQ(m.isNegated, c.negated) << rawValue(c.op);
    }
    EXPECT_EQ(FilterTextMatcher(FilterOperator::greaterThan, "x").match("x"), A::notMet);
}

TEST(FilterTextMatcher, TextAndByteTestsIgnoreCase) {
    struct Case {
        FilterOperator op;
        std::string needle;
        std::string text;
        bool met;
    };
    const std::vector<Case> cases = {
        {FilterOperator::is, "abc", "ABC", true},
        {FilterOperator::is, "abc", "abcd", false},
        {FilterOperator::is, "", "", true},
        {FilterOperator::is, "", "a", false},
        {FilterOperator::contains, "", "", true},
        {FilterOperator::contains, "", "anything", true},
        {FilterOperator::contains, "Needle", "hay NEEDLE hay", true},
        {FilterOperator::contains, "needle", "hay needl", false},
        {FilterOperator::contains, "long needle", "short", false},
        {FilterOperator::startsWith, "GET", "get /x", true},
        {FilterOperator::endsWith, "json", "application/JSON", true},
        {FilterOperator::endsWith, "abcd", "bcd", false},  // longer than the text
        {FilterOperator::endsWith, "abc", "ABC", true},     // equal length: the equals test
        {FilterOperator::contains, "404", "status 404", true},
        {FilterOperator::contains, "\u4E2D\u6587", "text \u4E2D\u6587 text", true},  // uncased: bytes
        {FilterOperator::contains, "caf\u00E9", "CAF\u00C9", true},    // cased beyond ASCII: the text path
        {FilterOperator::is, "stra\u00DFe", "STRASSE", true},         // full case folding
        {FilterOperator::contains, "\u00C9", "e\u0301", true},         // canonical equivalence
        {FilterOperator::contains, "x", "\u00C9X", true},
        // ASCII text against a needle folded on the text path, compared as the text lies.
        {FilterOperator::contains, "caf\u00E9", "cafe CAFE", false},
        {FilterOperator::contains, "\u00DF", "STRASSE", true},             // folds to "ss"
        {FilterOperator::contains, "\u212Aelvin", "in KELVIN", true},      // the Kelvin sign folds to "k"
        {FilterOperator::is, "\u212A", "K", true},
        {FilterOperator::is, "\u212A", "Kx", false},
        {FilterOperator::startsWith, "\u212A", "kx", true},
        {FilterOperator::endsWith, "\u212A", "xK", true},
        {FilterOperator::endsWith, "\u212A", "Kx", false},
        {FilterOperator::contains, "\u00DF", "\u1E9E", true},             // capital sharp s: the text path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.needle + " " + std::string(rawValue(c.op)) + " " + c.text);
        const FilterTextMatcher m(c.op, c.needle);
        EXPECT_EQ(m.match(c.text), c.met ? A::met : A::notMet);
        if (m.comparesBytes) {
            EXPECT_EQ(m.matchBytes(c.text), c.met);
        }
    }
    EXPECT_TRUE(FilterTextMatcher(FilterOperator::contains, "404!").comparesBytes);
    EXPECT_TRUE(FilterTextMatcher(FilterOperator::contains, "\u4E2D").comparesBytes);
    EXPECT_FALSE(FilterTextMatcher(FilterOperator::contains, "\u00C9t\u00E9").comparesBytes);
    EXPECT_FALSE(FilterTextMatcher(FilterOperator::matchesRegex, "abc").comparesBytes);
    // The byte test folds only A to Z: a capital beyond ASCII stays as it is.
    EXPECT_FALSE(FilterTextMatcher(FilterOperator::contains, "x\u00E9").matchBytes("X\u00C9"));
}

TEST(FilterTextMatcher, ByteContainsFindsEveryPositionAcrossBlockEdges) {
    // The vector paths work sixteen or thirty-two positions at a time, the
    // last ones in a block overlapping the one before; each needle is put at
    // every offset of texts of many lengths, also as the text's last bytes.
    for (const std::string& needle : {std::string("NeEdLe"), std::string("Ab"), "Lo" + std::string(35, 'n') + "G"}) {
        SCOPED_TRACE(needle);
        const FilterTextMatcher m(FilterOperator::contains, needle);
        std::string written = needle;
        for (char& c : written) c = static_cast<char>(c ^ 0x20);  // the other case
        for (std::size_t length = 0; length < 120; ++length) {
            const std::string hay(length, 'n');
            EXPECT_FALSE(m.matchBytes(hay)) << length;
            for (std::size_t at = 0; at + needle.size() <= length; ++at) {
                std::string text = hay;
                text.replace(at, needle.size(), written);
                ASSERT_TRUE(m.matchBytes(text)) << length << " at " << at;
                text[at + needle.size() - 1] = 'x';  // first and last no longer both match
                ASSERT_FALSE(m.matchBytes(text)) << length << " at " << at;
            }
        }
    }
    const FilterTextMatcher one(FilterOperator::contains, "q");
    for (std::size_t length = 0; length < 120; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
            std::string text(length, 'n');
            text[at] = 'Q';
            ASSERT_TRUE(one.matchBytes(text)) << length << " at " << at;
        }
    }
    // '@' and '[' sit beside A and Z and do not fold.
    EXPECT_FALSE(FilterTextMatcher(FilterOperator::contains, "`").matchBytes(std::string(20, '@')));
    EXPECT_FALSE(FilterTextMatcher(FilterOperator::contains, "{").matchBytes(std::string(20, '[')));
}

TEST(FilterTextMatcher, RegularExpressionsAreCaseInsensitiveAndCached) {
    const FilterTextMatcher m(FilterOperator::matchesRegex, "^get\\s+/API");
    ASSERT_TRUE(m.isValid);
    EXPECT_EQ(m.match("GET /api/users"), A::met);
    EXPECT_EQ(m.match("POST /api"), A::notMet);
    EXPECT_EQ(FilterTextMatcher(FilterOperator::matchesRegex, "(?-i)API").match("api"), A::notMet);
    EXPECT_EQ(FilterTextMatcher(FilterOperator::matchesRegex, "^get").pattern,
              FilterTextMatcher(FilterOperator::doesNotMatchRegex, "^get").pattern);

    const FilterTextMatcher invalid(FilterOperator::matchesRegex, "(unclosed");
    EXPECT_FALSE(invalid.isValid);
    EXPECT_EQ(invalid.pattern, nullptr);
    EXPECT_EQ(invalid.match("anything"), A::unfinished);
    EXPECT_EQ(FilterRegex::pattern("(unclosed"), nullptr);
}

TEST(FilterTextMatcher, TheCacheEmptiesWhenFullAndCompilesAgainWithAFreshBudget) {
    const std::string first = "^cache-first-[0-9]+$";
    const auto original = FilterRegex::pattern(first);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(FilterRegex::pattern(first), original);
    // At most 64 texts: somewhere among 64 more, the cache was emptied.
    for (int i = 0; i < 64; ++i) FilterRegex::pattern("^cache-filler-" + std::to_string(i) + "$");
    const auto again = FilterRegex::pattern(first);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, original);
    EXPECT_EQ(original->match("cache-first-12"), A::met);  // still usable
}

TEST(FilterTextMatcher, TimeBudgetOpensAWindowGivesUpAndRecovers) {
    using Run = FilterPattern::Run;
    using namespace std::chrono_literals;
    const FilterPattern::Instant t0{std::chrono::seconds(1000)};

    Run run;
    run.recordTimeout(t0);
    EXPECT_EQ(run.timeouts, 1);
    EXPECT_EQ(run.windowEnd, t0 + 30s);
    run.recordTimeout(t0 + 10s);
    EXPECT_FALSE(run.isGivenUp);
    EXPECT_TRUE(run.admits(t0 + 11s));
    run.recordTimeout(t0 + 20s);  // the third within the window
    EXPECT_TRUE(run.isGivenUp);
    EXPECT_EQ(run.windowEnd, t0 + 50s);
    EXPECT_FALSE(run.admits(t0 + 49s));
    EXPECT_TRUE(run.admits(t0 + 50s));  // normal again, reset
    EXPECT_EQ(run, Run{});

    // Two time-outs, a pause longer than the window, a third: counting again.
    Run paused;
    paused.recordTimeout(t0);
    paused.recordTimeout(t0 + 1s);
    paused.recordTimeout(t0 + 31s);
    EXPECT_FALSE(paused.isGivenUp);
    EXPECT_EQ(paused.timeouts, 1);
    EXPECT_EQ(paused.windowEnd, t0 + 61s);
}

TEST(FilterTextMatcher, ACatastrophicPatternAnswersUnfinishedAndIsGivenUp) {
    const FilterTextMatcher m(FilterOperator::matchesRegex, "(a+)+$-catastrophic-test|(a+)+$");
    ASSERT_TRUE(m.isValid);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(m.match(catastrophicText()), A::unfinished) << i;
        EXPECT_EQ(m.pattern->runState().timeouts, i);
    }
    EXPECT_TRUE(m.pattern->runState().isGivenUp);
    // Given up: even a text it would match at once is not run.
    EXPECT_EQ(m.match("a"), A::unfinished);
    // The negated form is just as open.
    EXPECT_EQ(FilterTextMatcher(FilterOperator::doesNotMatchRegex, "(a+)+$-catastrophic-test|(a+)+$").match("a"),
              A::unfinished);
}
