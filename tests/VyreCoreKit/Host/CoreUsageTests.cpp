#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreCoreKit/Host/CoreUsage.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreTelemetry/TelemetryTestSupport.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;

const UUID kPersonal = *UUID::parse("11111111-1111-4111-8111-111111111111");
const UUID kViewed = *UUID::parse("22222222-2222-4222-8222-222222222222");
const UUID kGone = *UUID::parse("33333333-3333-4333-8333-333333333333");
// 2026-03-10 12:00 UTC, and the same time on the next day.
const Date kDayOne = Date::fromUnixTime(1773144000);
const Date kDayTwo = kDayOne.addingSeconds(86400);

AppliedRule appliedRule(AppliedRule::Kind kind, UUID id) { return {id, "Rule", kind, AppliedRule::Phase::request}; }

// A counter over an outbox whose service refuses every batch, so that the
// events handed to it stay there to be read.
class CoreUsageTest : public ::testing::Test {
protected:
    CoreUsageTest() {
        MainExecutor::shared().adoptCurrentThread();
        MainExecutor::shared().drain();
    }

    std::shared_ptr<AnalyticsOutbox> makeOutbox() {
        return AnalyticsOutbox::make({outboxFile_, "API-KEY", AnalyticsContext{"1.4", "Linux", "6.1.0", "x86_64"},
                                      [this] { return allowed_.load(); }, [] { return std::string("DEVICE"); },
                                      [this](HTTPClientRequest) -> Task<int> {
                                          ++sends_;
                                          co_return 503;
                                      }});
    }
    std::shared_ptr<CoreUsage> makeUsage() {
        outbox_ = makeOutbox();
        auto usage = CoreUsage::make(CoreUsage::Setup{.outbox = outbox_,
                                                      .fileURL = usageFile_,
                                                      .now = [this] { return now_; },
                                                      .isAllowed = [this] { return allowed_.load(); },
                                                      .deviceID = [] { return std::string("DEVICE"); },
                                                      .clock = clock_,
                                                      .calendar = UsageCalendar::gmt()});
        usage->activeSpaceID = [this] { return activeSpace_; };
        usage->isAgentRule = [this](const UUID& id) { return id == agentRule_; };
        usage->spaceAccess = CoreSpaceAccess{[this](UUID id) -> Task<SpaceAccess> {
                                                 asked_.push_back(id);
                                                 co_return id == kViewed ? SpaceAccess::viewer : SpaceAccess::unavailable;
                                             },
                                             nullptr};
        MainExecutor::shared().drain();
        return usage;
    }
    std::vector<AnalyticsEvent> pending() { return testing::await(outbox_->pendingEvents()); }
    // The event of that name and Space among the pending ones.
    std::optional<AnalyticsEvent> pendingEvent(const std::string& name, std::optional<UUID> space) {
        for (auto& event : pending()) {
            const auto found = event.properties.find("space_id");
            const bool sameSpace = space ? (found != event.properties.end() &&
                                            found->second == AnalyticsValue::string(space->uuidString()))
                                         : found == event.properties.end();
            if (event.name == name && sameSpace) return event;
        }
        return std::nullopt;
    }
    void settle() {
        // The outbox works on the worker pool; wait until its queue is empty.
        testing::await(outbox_->pendingEvents());
        MainExecutor::shared().drain();
    }

    testing::TelemetryFolder folder_;
    std::filesystem::path usageFile_ = folder_.file("data/Vyre/analytics-usage.json");
    std::filesystem::path outboxFile_ = folder_.file("data/Vyre/analytics-core-outbox.json");
    std::shared_ptr<AnalyticsOutbox> outbox_;
    std::atomic<bool> allowed_{true};
    std::atomic<int> sends_{0};
    Date now_ = kDayOne;
    std::optional<UUID> activeSpace_ = kPersonal;
    UUID agentRule_ = UUID::random();
    std::vector<UUID> asked_;
    std::shared_ptr<testing::ManualSleepClock> clock_ = std::make_shared<testing::ManualSleepClock>();
};

TEST_F(CoreUsageTest, CountsCapturesRulesAndToolCallsPerDayAndSpace) {
    auto usage = makeUsage();
    usage->record(TrafficUsage::captured());
    usage->record(TrafficUsage::captured());
    usage->record(TrafficUsage::ruleApplied(appliedRule(AppliedRule::Kind::mapLocal, UUID::random())));
    usage->record(TrafficUsage::ruleApplied(appliedRule(AppliedRule::Kind::breakpoint, agentRule_)));
    usage->record(TrafficUsage::ruleApplied(appliedRule(AppliedRule::Kind::rewrite, UUID::random())));
    usage->recordToolCall("list_rules", "claude-code", false);
    usage->recordToolCall("list_rules", "claude-code", true);
    usage->recordToolCall("no_such_tool", std::nullopt, false);
    activeSpace_ = std::nullopt;
    usage->record(TrafficUsage::captured());

    const auto& spaces = usage->usage().spaces;
    EXPECT_EQ(spaces.at({"2026-03-10", kPersonal}), (DailyUsage::SpaceCounts{2, 1, 1, 1, 1}));
    EXPECT_EQ(spaces.at({"2026-03-10", std::nullopt}), (DailyUsage::SpaceCounts{1, 0, 0, 0, 0}));
    const auto& tools = usage->usage().tools;
    EXPECT_EQ(tools.at({"2026-03-10", kPersonal, "claude-code", "list_rules"}), (DailyUsage::ToolCounts{2, 1}));
    EXPECT_EQ(tools.at({"2026-03-10", kPersonal, "other", "unknown"}), (DailyUsage::ToolCounts{1, 0}));
    // Nothing reaches the disk until a save.
    EXPECT_FALSE(testing::fileExists(usageFile_));
    usage->saveCounts();
    EXPECT_EQ(DailyUsage::load(usageFile_), usage->usage());
}

TEST_F(CoreUsageTest, FinishedDaysBecomeEventsAndTodayStays) {
    auto usage = makeUsage();
    usage->record(TrafficUsage::captured());
    activeSpace_ = kViewed;
    usage->record(TrafficUsage::captured());
    activeSpace_ = kGone;
    usage->recordToolCall("get_status", "codex", false);
    activeSpace_ = std::nullopt;
    usage->record(TrafficUsage::captured());
    usage->saveCounts();

    testing::runOnMain(usage->report());  // the same day: nothing is finished
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(asked_.empty());

    now_ = kDayTwo;
    activeSpace_ = kPersonal;
    usage->record(TrafficUsage::captured());
    testing::runOnMain(usage->report());
    settle();

    // Only Spaces with finished days are looked up; counts without a Space are not.
    EXPECT_EQ(std::set<UUID>(asked_.begin(), asked_.end()), (std::set<UUID>{kPersonal, kViewed}));
    const auto personal = pendingEvent("daily_usage", kPersonal);
    const auto viewed = pendingEvent("daily_usage", kViewed);
    const auto none = pendingEvent("daily_usage", std::nullopt);
    const auto tool = pendingEvent("daily_mcp_usage", kGone);
    ASSERT_TRUE(personal && viewed && none && tool);
    EXPECT_EQ(personal->properties.at("space_shared"), AnalyticsValue::boolean(false));
    EXPECT_EQ(viewed->properties.at("space_shared"), AnalyticsValue::boolean(true));
    EXPECT_EQ(personal->properties.at("captured"), AnalyticsValue::integer(1));
    EXPECT_EQ(pending().size(), 4u);
    // The file now holds only today's counts.
    const DailyUsage saved = DailyUsage::load(usageFile_);
    EXPECT_EQ(saved, usage->usage());
    ASSERT_EQ(saved.spaces.size(), 1u);
    EXPECT_EQ(saved.spaces.begin()->first.day, "2026-03-11");
    EXPECT_TRUE(saved.tools.empty());
}

TEST_F(CoreUsageTest, WhenEverythingIsReportedTheFileIsRemoved) {
    auto usage = makeUsage();
    usage->record(TrafficUsage::captured());
    usage->saveCounts();
    ASSERT_TRUE(testing::fileExists(usageFile_));
    now_ = kDayTwo;
    testing::runOnMain(usage->report());
    settle();
    EXPECT_TRUE(usage->usage().isEmpty());
    EXPECT_FALSE(testing::fileExists(usageFile_));
}

TEST_F(CoreUsageTest, AReportWithNothingFinishedRetriesTheOutbox) {
    createPrivateDirectories(outboxFile_.parent_path());
    writeFileAtomically(outboxFile_, encodeJSON(std::vector<AnalyticsEvent>{AnalyticsEvent("daily_usage", kDayOne)}));
    auto usage = makeUsage();
    testing::runOnMain(usage->report());
    settle();
    EXPECT_EQ(sends_.load(), 1);
    EXPECT_EQ(pending().size(), 1u);
}

TEST_F(CoreUsageTest, WithoutConsentNothingIsCountedAndEverythingKeptIsThrownAway) {
    {
        auto usage = makeUsage();
        usage->record(TrafficUsage::captured());
        usage->stop();
    }
    createPrivateDirectories(outboxFile_.parent_path());
    writeFileAtomically(outboxFile_, encodeJSON(std::vector<AnalyticsEvent>{AnalyticsEvent("daily_usage", kDayOne)}));
    ASSERT_TRUE(testing::fileExists(usageFile_));

    allowed_ = false;
    auto usage = makeUsage();
    settle();
    EXPECT_FALSE(testing::fileExists(usageFile_));
    EXPECT_FALSE(testing::fileExists(outboxFile_));
    usage->record(TrafficUsage::captured());
    usage->recordToolCall("get_status", "codex", false);
    EXPECT_TRUE(usage->usage().isEmpty());

    // Switched on again: counting starts from nothing.
    allowed_ = true;
    usage->refreshAllowed();
    usage->record(TrafficUsage::captured());
    EXPECT_EQ(usage->usage().spaces.at({"2026-03-10", kPersonal}).captured, 1);
    // Switched off: the counters go at once.
    allowed_ = false;
    usage->refreshAllowed();
    EXPECT_TRUE(usage->usage().isEmpty());
}

TEST_F(CoreUsageTest, StopWritesThePendingCountsForALaterStart) {
    auto usage = makeUsage();
    usage->record(TrafficUsage::captured());
    usage->stop();
    auto later = makeUsage();
    EXPECT_EQ(later->usage().spaces.at({"2026-03-10", kPersonal}).captured, 1);
}

TEST_F(CoreUsageTest, TheTickReportsAtOnceThenSavesAndReportsEachPeriod) {
    {
        auto usage = makeUsage();
        usage->record(TrafficUsage::captured());
        usage->stop();
    }
    now_ = kDayTwo;
    auto usage = makeUsage();
    usage->startTick(60s);
    MainExecutor::shared().runUntil([&] { return clock_->sleeperCount() == 1; });
    settle();
    EXPECT_TRUE(pendingEvent("daily_usage", kPersonal).has_value());
    EXPECT_FALSE(testing::fileExists(usageFile_));

    usage->record(TrafficUsage::captured());
    clock_->advance(59s);
    MainExecutor::shared().drain();
    EXPECT_FALSE(testing::fileExists(usageFile_));
    clock_->advance(1s);
    MainExecutor::shared().runUntil([&] { return testing::fileExists(usageFile_); });
    EXPECT_EQ(DailyUsage::load(usageFile_).spaces.at({"2026-03-11", kPersonal}).captured, 1);

    usage->record(TrafficUsage::captured());
    usage->stop();
    EXPECT_FALSE(usage->isTicking());
    EXPECT_EQ(DailyUsage::load(usageFile_).spaces.at({"2026-03-11", kPersonal}).captured, 2);
    settle();
}

}  // namespace
}  // namespace vyre
