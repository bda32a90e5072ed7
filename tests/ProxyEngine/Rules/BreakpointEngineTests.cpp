#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/Core/Future.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/BreakpointEngine.hpp"

using namespace vyre;

namespace {

BreakpointRule namedBreakpoint(std::string name, std::optional<std::string> pattern = std::nullopt) {
    return {UUID::random(), true, std::move(name), std::move(pattern), std::nullopt, MatchMode::glob, true, true};
}

BreakpointInterception requestPause(const BreakpointRule& matched, std::string url = "https://api.shop.local/a") {
    BreakpointInterception value;
    value.id = UUID::random();
    value.transactionId = UUID::random();
    value.phase = BreakpointPhase::request;
    value.matchedRule = matched;
    value.method = "POST";
    value.url = std::move(url);
    value.headers = {{"Content-Type", "application/json"}, {"X-A", "1"}, {"X-A", "2"}};
    value.body = SharedBytes(std::string("{\"a\":1}"));
    return value;
}

// Drives one engine on the main thread with a manual event loop that the
// same thread runs, as the handler's loop.
struct Fixture {
    Fixture() { MainExecutor::shared().drain(); }
    std::shared_ptr<EventLoop> loop = EventLoop::makeManual();
    BreakpointEngine engine;

    Future<BreakpointResolution> pause(const BreakpointInterception& interception) {
        auto future = engine.intercept(interception, *loop);
        MainExecutor::shared().drain();  // the registration
        return future;
    }
};

std::optional<BreakpointError::Kind> failureKind(const Future<BreakpointResolution>& future) {
    if (!future.isCompleted() || future.result()->isSuccess()) return std::nullopt;
    try {
        std::rethrow_exception(future.result()->error());
    } catch (const BreakpointError& error) {
        return error.kind();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

TEST(BreakpointEngine, MatchingRules) {
    struct Case {
        const char* what;
        std::function<void(BreakpointEngine&, BreakpointRule&)> setUp;
        std::string_view url, method;
        BreakpointPhase phase;
        bool matches;
    };
    using P = BreakpointPhase;
    const Case cases[] = {
        {"armed, empty pattern", [](auto&, auto&) {}, "a.test/", "GET", P::request, true},
        {"disarmed", [](auto& e, auto&) { e.setArmed(false); }, "a.test/", "GET", P::request, false},
        {"disabled", [](auto&, auto& r) { r.isEnabled = false; }, "a.test/", "GET", P::request, false},
        {"inactive", [](auto& e, auto& r) { e.setInactiveRuleIDs({r.id}); }, "a.test/", "GET", P::request, false},
        {"pausing set empty", [](auto& e, auto&) { e.setPausingRuleIDs(std::unordered_set<UUID>{}); }, "a.test/", "GET",
         P::request, false},
        {"pausing set holds it", [](auto& e, auto& r) { e.setPausingRuleIDs(std::unordered_set<UUID>{r.id}); },
         "a.test/", "GET", P::request, true},
        {"request only, response asked", [](auto&, auto& r) { r.interceptResponse = false; }, "a.test/", "GET",
         P::response, false},
        {"response only, response asked", [](auto&, auto& r) { r.interceptRequest = false; }, "a.test/", "GET",
         P::response, true},
        {"neither phase", [](auto&, auto& r) { r.interceptRequest = r.interceptResponse = false; }, "a.test/", "GET",
         P::request, false},
        {"method any case", [](auto&, auto& r) { r.matchMethod = "get"; }, "a.test/", "GET", P::request, true},
        {"other method", [](auto&, auto& r) { r.matchMethod = "PUT"; }, "a.test/", "GET", P::request, false},
        {"glob with scheme", [](auto&, auto& r) { r.matchPattern = "https://api.shop.local/*"; },
         "api.shop.local/items/list", "GET", P::request, true},
        {"glob elsewhere", [](auto&, auto& r) { r.matchPattern = "https://api.shop.local/*"; }, "cdn.shop.local/x",
         "GET", P::request, false},
        {"invalid regex",
         [](auto&, auto& r) {
             r.matchPattern = "([";
             r.matchMode = MatchMode::regex;
         },
         "a.test/", "GET", P::request, false},
    };
    for (const auto& c : cases) {
        BreakpointEngine engine;
        engine.setArmed(true);
        auto r = namedBreakpoint("R");
        c.setUp(engine, r);
        engine.setRules({r});
        EXPECT_EQ(engine.matchingRule(c.url, c.method, c.phase).has_value(), c.matches) << c.what;
    }
}

TEST(BreakpointEngine, FirstMatchingRuleWinsAndBadPatternsArePassedOver) {
    BreakpointEngine engine;
    engine.setArmed(true);
    auto broken = namedBreakpoint("Broken", "(unbalanced");
    broken.matchMode = MatchMode::regex;
    engine.setRules({broken, namedBreakpoint("First", "a.test/*"), namedBreakpoint("Second")});
    const auto matched = engine.matchingRule("a.test/x", "GET", BreakpointPhase::request);
    ASSERT_TRUE(matched);
    EXPECT_EQ(matched->name, "First");
    EXPECT_EQ(engine.matchingRule("b.test/x", "GET", BreakpointPhase::request)->name, "Second");
}

TEST(BreakpointEngine, HoldAndResumeUnchanged) {
    Fixture f;
    const auto matched = namedBreakpoint("R");
    auto paused = requestPause(matched);
    paused.host = "";
    const Date before = Date::now();
    auto future = f.engine.intercept(paused, *f.loop);
    // Announced: not yet held.
    EXPECT_TRUE(f.engine.activeInterceptions().empty());
    MainExecutor::shared().drain();

    ASSERT_EQ(f.engine.activeInterceptions().size(), 1u);
    const auto& held = f.engine.activeInterceptions().front();
    EXPECT_EQ(held.host, "api.shop.local");
    EXPECT_GE(held.createdAt, before);
    EXPECT_EQ(held.matchedRule, matched);
    EXPECT_FALSE(future.isCompleted());

    f.engine.resumeInterceptionUnchanged(paused.id);
    EXPECT_TRUE(f.engine.activeInterceptions().empty());
    ASSERT_TRUE(future.isCompleted());
    ASSERT_TRUE(future.result()->isSuccess());
    const BreakpointResolution expected{"POST", paused.url, paused.headers, paused.body, std::nullopt, std::nullopt};
    EXPECT_EQ(future.result()->value(), expected);

    // A second resolution finds nothing; the outcome stays the first.
    f.engine.dropInterception(paused.id);
    f.engine.resumeInterceptionUnchanged(paused.id);
    EXPECT_TRUE(future.result()->isSuccess());
    EXPECT_TRUE(f.engine.preCancelledIDs().empty());
}

TEST(BreakpointEngine, ResumeWithEditsTakesOnlyTheMessageFields) {
    Fixture f;
    auto paused = requestPause(namedBreakpoint("R"));
    paused.phase = BreakpointPhase::response;
    paused.statusCode = 200;
    paused.statusMessage = "OK";
    paused.requestHeaders = HeaderPairs{{"Accept", "*/*"}};
    auto future = f.pause(paused);

    auto edited = paused;
    edited.method = "PUT";
    edited.url = "https://api.shop.local/b";
    edited.host = "elsewhere.test";
    edited.headers = {{"X-Edited", "yes"}};
    edited.body = SharedBytes(std::string("edited"));
    edited.statusCode = 503;
    edited.statusMessage.reset();
    edited.requestHeaders = HeaderPairs{};
    edited.requestBody = SharedBytes(std::string("ignored"));
    f.engine.resumeInterception(paused.id, edited);

    ASSERT_TRUE(future.isCompleted());
    const BreakpointResolution expected{"PUT", "https://api.shop.local/b", {{"X-Edited", "yes"}},
                                        SharedBytes(std::string("edited")), 503, std::nullopt};
    EXPECT_EQ(future.result()->value(), expected);
}

TEST(BreakpointEngine, DropAndCancelFailThePromise) {
    Fixture f;
    const auto first = requestPause(namedBreakpoint("R"));
    const auto second = requestPause(namedBreakpoint("R"));
    auto dropped = f.pause(first);
    auto cancelled = f.pause(second);
    EXPECT_EQ(f.engine.activeInterceptions().size(), 2u);

    f.engine.dropInterception(first.id);
    EXPECT_EQ(failureKind(dropped), BreakpointError::Kind::dropped);
    f.engine.cancelInterception(second.id);
    EXPECT_EQ(failureKind(cancelled), BreakpointError::Kind::cancelled);
    EXPECT_TRUE(f.engine.activeInterceptions().empty());

    // Cancelling again finds no promise and is remembered.
    f.engine.cancelInterception(second.id);
    EXPECT_TRUE(f.engine.preCancelledIDs().contains(second.id));
}

TEST(BreakpointEngine, CancelBeforeRegistrationNeverHolds) {
    Fixture f;
    const auto paused = requestPause(namedBreakpoint("R"));
    auto future = f.engine.intercept(paused, *f.loop);
    f.engine.cancelInterception(paused.id);  // the client went away first
    EXPECT_TRUE(f.engine.preCancelledIDs().contains(paused.id));
    int changes = 0;
    auto token = f.engine.observe(BreakpointEngine::Property::activeInterceptions, [&](int) { ++changes; });
    MainExecutor::shared().drain();

    EXPECT_EQ(failureKind(future), BreakpointError::Kind::cancelled);
    EXPECT_TRUE(f.engine.activeInterceptions().empty());
    EXPECT_FALSE(f.engine.preCancelledIDs().contains(paused.id));
    EXPECT_EQ(changes, 0);
}

TEST(BreakpointEngine, DisarmingKeepsHeldExchanges) {
    Fixture f;
    f.engine.setArmed(true);
    const auto a = requestPause(namedBreakpoint("R"));
    const auto b = requestPause(namedBreakpoint("R"));
    f.pause(a);
    f.pause(b);
    f.engine.setArmed(false);
    const auto snapshot = f.engine.snapshot();
    EXPECT_FALSE(snapshot.isArmed);
    ASSERT_EQ(snapshot.interceptions.size(), 2u);
    EXPECT_EQ(snapshot.interceptions[0].id, a.id);
    EXPECT_EQ(snapshot.interceptions[1].id, b.id);
    EXPECT_EQ(BreakpointQueueSnapshot{}, (BreakpointQueueSnapshot{false, {}}));
}

TEST(BreakpointEngine, Notifications) {
    Fixture f;
    int ruleChanges = 0, queueChanges = 0, armChanges = 0;
    auto t1 = f.engine.observe(BreakpointEngine::Property::rules, [&](int) { ++ruleChanges; });
    auto t2 = f.engine.observe(BreakpointEngine::Property::activeInterceptions, [&](int) { ++queueChanges; });
    auto t3 = f.engine.observe(BreakpointEngine::Property::isArmed, [&](int) { ++armChanges; });

    const auto r = namedBreakpoint("R");
    f.engine.setRules({r});
    f.engine.setRules({r});
    EXPECT_EQ(ruleChanges, 1);
    f.engine.setArmed(true);
    f.engine.setArmed(true);
    EXPECT_EQ(armChanges, 1);

    const auto paused = requestPause(r);
    f.pause(paused);
    EXPECT_EQ(queueChanges, 1);
    f.engine.resumeInterceptionUnchanged(paused.id);
    EXPECT_EQ(queueChanges, 2);
}

TEST(BreakpointEngine, ApplyMirrorsARemoteQueueByIDs) {
    BreakpointEngine mirror;
    int queueChanges = 0;
    auto token = mirror.observe(BreakpointEngine::Property::activeInterceptions, [&](int) { ++queueChanges; });
    const auto a = requestPause(namedBreakpoint("R"));
    mirror.apply({true, {a}});
    EXPECT_TRUE(mirror.isArmed());
    EXPECT_EQ(mirror.activeInterceptions().size(), 1u);
    EXPECT_EQ(queueChanges, 1);

    auto changedFields = a;
    changedFields.method = "DELETE";
    mirror.apply({true, {changedFields}});
    EXPECT_EQ(mirror.activeInterceptions().front().method, "POST");
    EXPECT_EQ(queueChanges, 1);

    mirror.apply({false, {}});
    EXPECT_FALSE(mirror.isArmed());
    EXPECT_TRUE(mirror.activeInterceptions().empty());
}

TEST(BreakpointEngine, RuleEdits) {
    BreakpointEngine engine;
    int ruleChanges = 0;
    auto token = engine.observe(BreakpointEngine::Property::rules, [&](int) { ++ruleChanges; });
    auto a = namedBreakpoint("A");
    engine.addRule(a);
    engine.addRule(namedBreakpoint("B"));
    engine.removeRule(UUID::random());
    EXPECT_EQ(ruleChanges, 3);
    a.name = "A2";
    engine.updateRule(a);
    EXPECT_EQ(engine.rules().front().name, "A2");
    engine.updateRule(namedBreakpoint("Unknown"));
    EXPECT_EQ(ruleChanges, 4);
    engine.removeRule(a.id);
    ASSERT_EQ(engine.rules().size(), 1u);
    EXPECT_EQ(engine.rules().front().name, "B");
}

// The handler's loop runs on its own thread: the registration hops to the
// main thread, and the resolution hops back to the loop.
TEST(BreakpointEngine, ResolutionCompletesOnTheHandlersLoop) {
    MainExecutor::shared().drain();
    auto group = EventLoopGroup::make(1);
    EventLoop& loop = group->next();
    BreakpointEngine engine;
    const auto paused = requestPause(namedBreakpoint("R"));

    std::atomic<bool> completed{false};
    std::atomic<bool> completedOnLoop{false};
    loop.execute([&] {
        engine.intercept(paused, loop).whenComplete([&](const Result<BreakpointResolution>& result) {
            completedOnLoop = loop.inEventLoop() && result.isSuccess();
            completed = true;
        });
    });
    ASSERT_TRUE(MainExecutor::shared().runUntil([&] { return !engine.activeInterceptions().empty(); }));
    engine.resumeInterceptionUnchanged(paused.id);
    ASSERT_TRUE(MainExecutor::shared().runUntil([&] { return completed.load(); }));
    EXPECT_TRUE(completedOnLoop);
    group->syncShutdownGracefully();
}

TEST(BreakpointEngine, HeldExchangesAreCancelledWhenTheEngineGoesAway) {
    auto loop = EventLoop::makeManual();
    Future<BreakpointResolution> held, announced;
    {
        BreakpointEngine engine;
        held = engine.intercept(requestPause(namedBreakpoint("R")), *loop);
        MainExecutor::shared().drain();
        announced = engine.intercept(requestPause(namedBreakpoint("R")), *loop);
    }
    MainExecutor::shared().drain();
    EXPECT_EQ(failureKind(held), BreakpointError::Kind::cancelled);
    EXPECT_EQ(failureKind(announced), BreakpointError::Kind::cancelled);
}
