#include <gtest/gtest.h>

#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Runs the main executor, then the loop, until the future is complete.
template <class T>
T answer(const Future<T>& future, EventLoop& loop) {
    mainExecutor().runUntil([&] {
        loop.runPending();
        return future.isCompleted();
    });
    return future.result()->value();
}

}  // namespace

// The loop-side index must never rule out a match the engine would make:
// a request it wrongly passes is never ruled at all.
TEST(RuleEngines, TheIndexKeepsExactlyTheRulesThatCanAct) {
    mainExecutor();
    MapLocalEngine mapLocal;
    RewriteEngine rewrite;
    BreakpointEngine breakpoints;
    auto engines = std::make_unique<RuleEngines>(mapLocal, rewrite, breakpoints);
    const auto handle = engines->handle();
    const auto request = BreakpointPhase::request;
    const auto response = BreakpointPhase::response;
    const std::string url = "api.shop.test/items?page=1";

    struct Case {
        std::string label;
        std::function<void()> change;
        bool mapLocal, rewriteRequest, rewriteResponse, pauseRequest, pauseResponse;
    };
    auto limited = inlineRule("API.shop.test/items*", "x");
    limited.matchLimit = 1;
    limited.matchMethod = "get";
    const std::vector<Case> cases = {
        {"no rules", [] {}, false, false, false, false, false},
        {"rules for another host",
         [&] {
             mapLocal.setRules({inlineRule("other.test/*", "x")});
             rewrite.setRules({rewriteRule("other.test/*", {statusAction(201)})});
             breakpoints.setRules({breakpointRule("other.test/*", true, true)});
             breakpoints.setArmed(true);
         },
         false, false, false, false, false},
        {"matching rules, breakpoints disarmed",
         [&] {
             mapLocal.setRules({limited});
             rewrite.setRules({rewriteRule("https://api.shop.test/*", {statusAction(201)})});
             breakpoints.setRules({breakpointRule("*/items*", false, true)});
             breakpoints.setArmed(false);
         },
         true, false, true, false, false},
        {"armed", [&] { breakpoints.setArmed(true); }, true, false, true, false, true},
        {"only other rules may pause",
         [&] { breakpoints.setPausingRuleIDs(std::unordered_set<UUID>{UUID::random()}); }, true, false, true, false, false},
        {"inactive in the rule tree",
         [&] {
             breakpoints.setPausingRuleIDs(std::nullopt);
             mapLocal.setInactiveRuleIDs({mapLocal.rules()[0].id});
             rewrite.setInactiveRuleIDs({rewrite.rules()[0].id});
         },
         false, false, false, false, true},
        {"a request action, and the map local rule back",
         [&] {
             mapLocal.setInactiveRuleIDs({});
             rewrite.setInactiveRuleIDs({});
             rewrite.setRules({rewriteRule("*", {headerAction(RewriteActionType::addHeader, RewritePhase::request, "X")})});
         },
         true, true, false, false, true},
        {"the limit used up",
         [&] {
             ASSERT_TRUE(mapLocal.ruleForURL(url, "GET"));
         },
         false, true, false, false, true},
        {"owner gone", [&] { engines.reset(); }, false, false, false, false, false},
    };
    const std::vector<std::string> urls = {"elsewhere.test/", url};
    for (const auto& [label, change, mayMap, mayRewriteRequest, mayRewriteResponse, mayPauseRequest, mayPauseResponse] :
         cases) {
        SCOPED_TRACE(label);
        change();
        EXPECT_EQ(handle.mayMapLocal(url, "GET"), mayMap);
        EXPECT_EQ(handle.mayRewrite(urls, "GET", RewritePhase::request), mayRewriteRequest);
        EXPECT_EQ(handle.mayRewrite(urls, "GET", RewritePhase::response), mayRewriteResponse);
        EXPECT_EQ(handle.mayPause(url, "GET", request), mayPauseRequest);
        EXPECT_EQ(handle.mayPause(url, "GET", response), mayPauseResponse);
    }
    EXPECT_FALSE(handle.mayMapLocal(url, "POST"));
}

TEST(RuleEngines, TheEnginesAnswerOnTheAskingLoopAndNothingOnceGone) {
    mainExecutor();
    auto loop = EventLoop::makeManual();
    MapLocalEngine mapLocal;
    RewriteEngine rewrite;
    BreakpointEngine breakpoints;
    auto engines = std::make_unique<RuleEngines>(mapLocal, rewrite, breakpoints);
    const auto handle = engines->handle();
    auto limited = inlineRule("*/a", "x");
    limited.matchLimit = 1;
    mapLocal.setRules({limited});
    // A rule found through either URL counts once, in the engine's order.
    const auto first = rewriteRule("*/b", {statusAction(201)});
    const auto second = rewriteRule("*/a", {statusAction(202)});
    rewrite.setRules({first, second});

    EXPECT_EQ(answer(handle.mapLocalRule("h/a", "GET", *loop), *loop), limited);
    EXPECT_EQ(answer(handle.mapLocalRule("h/a", "GET", *loop), *loop), std::nullopt);  // counted at the first
    EXPECT_EQ(answer(handle.rewriteRules({"h/a", "h/b", "h/a"}, "GET", *loop), *loop),
              (std::vector<RewriteRule>{first, second}));

    breakpoints.setRules({breakpointRule("*", true, false)});
    breakpoints.setArmed(true);
    BreakpointInterception interception;
    interception.id = UUID::random();
    interception.url = "http://h/a";
    auto paused = handle.intercept(interception, *loop);
    mainExecutor().runUntil([&] { return breakpoints.activeInterceptions().size() == 1; });
    handle.cancelInterceptions({interception.id});
    EXPECT_THROW(answer(paused, *loop), BreakpointError);
    EXPECT_TRUE(breakpoints.activeInterceptions().empty());

    engines.reset();
    EXPECT_EQ(answer(handle.rewriteRules({"h/a"}, "GET", *loop), *loop), std::vector<RewriteRule>{});
    EXPECT_EQ(answer(handle.breakpointRule("h/a", "GET", BreakpointPhase::request, *loop), *loop), std::nullopt);
    EXPECT_THROW(answer(handle.intercept(interception, *loop), *loop), BreakpointError);
}

// The index's quick test only rules out what the pattern matcher would not
// match anyway.
TEST(RuleEngines, TheIndexAgreesWithThePatternMatcher) {
    mainExecutor();
    MapLocalEngine mapLocal;
    RewriteEngine rewrite;
    BreakpointEngine breakpoints;
    RuleEngines engines(mapLocal, rewrite, breakpoints);
    const std::vector<std::string> patterns = {
        "api.shop.test/*", "HTTPS://API.shop.test/*", "https://api.shop.test/items?page=?", "*/items*", "**items*",
        "*.Shop.test*",    "a?i.shop.test/*",         "api.shop.test",                      "*",        "",
        "shop.test",       "*shop.test/items?page=1", "http://*",                           "ünï.test/*"};
    const std::vector<std::string> targets = {"api.shop.test/items?page=1", "API.SHOP.TEST/ITEMS", "api.shop.test",
                                              "x.shop.test/items", "api.shop.test/\u212Aitems", "api.shop.test/a\nb",
                                              "xn--n-dha0b.test/x", ""};
    for (const auto mode : {MatchMode::glob, MatchMode::regex}) {
        for (const auto& pattern : patterns) {
            auto rule = inlineRule(pattern, "x");
            rule.matchMode = mode;
            mapLocal.setRules({rule});
            for (const auto& target : targets) {
                SCOPED_TRACE(pattern + " ~ " + target);
                EXPECT_EQ(engines.handle().mayMapLocal(target, "GET"),
                          pattern.empty() || PatternMatcher::matches(target, pattern, mode));
            }
        }
    }
}
