#include <gtest/gtest.h>

#include <unordered_set>

#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/BreakpointEngine.hpp"
#include "VyreCoreKit/Host/MCPBreakpointWatchdog.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;

BreakpointRule rule(std::string name) {
    return {UUID::random(), true, std::move(name), std::nullopt, std::nullopt, MatchMode::glob, true, true};
}

// An engine holding exchanges paused on a manual loop, the rules AI clients
// made, and the log the watchdog writes to.
class MCPBreakpointWatchdogTest : public ::testing::Test {
protected:
    MCPBreakpointWatchdogTest() {
        main_.adoptCurrentThread();
        main_.drain();
    }

    Future<BreakpointResolution> pause(const BreakpointRule& matched, std::string method, std::string url) {
        BreakpointInterception interception;
        interception.id = UUID::random();
        interception.transactionId = UUID::random();
        interception.phase = BreakpointPhase::request;
        interception.matchedRule = matched;
        interception.method = std::move(method);
        interception.url = std::move(url);
        auto future = engine_.intercept(interception, *loop_);
        main_.drain();
        return future;
    }
    // When the exchange paused first was paused.
    Date pausedAt() const { return engine_.activeInterceptions().front().createdAt; }
    Date lastPausedAt() const { return engine_.activeInterceptions().back().createdAt; }
    MCPBreakpointWatchdog makeWatchdog() {
        return MCPBreakpointWatchdog(engine_, [this](const UUID& id) { return agentRules_.contains(id); }, activity_, 60,
                                     [this] { return now_; }, clock_);
    }
    static bool resumedAs(const Future<BreakpointResolution>& future, std::string_view method, std::string_view url) {
        return future.isCompleted() && future.result()->isSuccess() && future.result()->value().method == method &&
               future.result()->value().url == url;
    }

    MainExecutor& main_ = MainExecutor::shared();
    std::shared_ptr<EventLoop> loop_ = EventLoop::makeManual();
    BreakpointEngine engine_;
    MCPActivityLog activity_;
    std::unordered_set<UUID> agentRules_;
    Date now_;
    std::shared_ptr<testing::ManualSleepClock> clock_ = std::make_shared<testing::ManualSleepClock>();
    BreakpointRule agent_ = rule("Login");
    BreakpointRule people_ = rule("Mine");
};

TEST_F(MCPBreakpointWatchdogTest, ReleasesOnlyAgentPausesHeldForTheTimeOut) {
    agentRules_ = {agent_.id};
    auto mine = pause(people_, "GET", "https://shop.test/cart");
    auto agents = pause(agent_, "GET", "https://shop.test/login?next=1");
    const Date start = pausedAt();
    auto watchdog = makeWatchdog();

    EXPECT_EQ(watchdog.tick(start.addingSeconds(59.5)), 0);
    EXPECT_EQ(engine_.activeInterceptions().size(), 2u);
    // Released in the first tick at or after 60 s, within the 0.5 s period.
    EXPECT_EQ(watchdog.tick(start.addingSeconds(60.4)), 1);
    loop_->runPending();
    EXPECT_TRUE(resumedAs(agents, "GET", "https://shop.test/login?next=1"));
    ASSERT_EQ(activity_.entries().size(), 1u);
    const auto& entry = activity_.entries().front();
    EXPECT_EQ(entry.client, "Vyre");
    EXPECT_EQ(entry.action, "Forwarded unchanged after 60 s: GET https://shop.test/login?next=1 paused by \u201cLogin\u201d");
    EXPECT_EQ(entry.failure, std::nullopt);
    EXPECT_EQ(entry.date, start.addingSeconds(60.4));

    // The user's own pause stays, however long.
    EXPECT_EQ(watchdog.tick(start.addingSeconds(600)), 0);
    ASSERT_EQ(engine_.activeInterceptions().size(), 1u);
    EXPECT_EQ(engine_.activeInterceptions().front().matchedRule.id, people_.id);
    EXPECT_FALSE(mine.isCompleted());
}

TEST_F(MCPBreakpointWatchdogTest, SeveralDueAtOnceGoInTheEnginesOrderEachWithItsEntry) {
    const BreakpointRule other = rule("Checkout");
    agentRules_ = {agent_.id, other.id};
    pause(agent_, "POST", "https://shop.test/a");
    pause(other, "PUT", "https://shop.test/b");
    pause(agent_, "GET", "https://shop.test/c");
    auto watchdog = makeWatchdog();
    EXPECT_EQ(watchdog.tick(lastPausedAt().addingSeconds(60)), 3);
    EXPECT_TRUE(engine_.activeInterceptions().empty());
    std::vector<std::string> actions;
    for (const auto& entry : activity_.entries()) actions.push_back(entry.action);
    // The log is newest first.
    EXPECT_EQ(actions, (std::vector<std::string>{
                           "Forwarded unchanged after 60 s: GET https://shop.test/c paused by \u201cLogin\u201d",
                           "Forwarded unchanged after 60 s: PUT https://shop.test/b paused by \u201cCheckout\u201d",
                           "Forwarded unchanged after 60 s: POST https://shop.test/a paused by \u201cLogin\u201d",
                       }));
}

TEST_F(MCPBreakpointWatchdogTest, ThePeriodicTaskTicksAtOnceThenEveryPeriodUntilStopped) {
    agentRules_ = {agent_.id};
    pause(agent_, "GET", "https://shop.test/1");
    const Date start = pausedAt();
    now_ = start.addingSeconds(59.9);
    auto watchdog = makeWatchdog();
    watchdog.start(500ms);
    watchdog.start(10s);  // already running: the first period stays
    main_.drain();
    EXPECT_EQ(clock_->sleeperCount(), 1u);
    EXPECT_EQ(engine_.activeInterceptions().size(), 1u);

    now_ = start.addingSeconds(60.2);
    clock_->advance(500ms);
    main_.drain();
    EXPECT_TRUE(engine_.activeInterceptions().empty());

    watchdog.stop();
    main_.drain();
    EXPECT_FALSE(watchdog.isRunning());
    EXPECT_EQ(clock_->sleeperCount(), 0u);
    pause(agent_, "GET", "https://shop.test/2");
    now_ = pausedAt().addingSeconds(3600);
    clock_->advance(1h);
    main_.drain();
    EXPECT_EQ(engine_.activeInterceptions().size(), 1u);
}

}  // namespace
}  // namespace vyre
