#include "VyreCoreKit/Host/CoreUsage.hpp"

#include <map>
#include <set>
#include <system_error>

#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreTelemetry/Analytics/TelemetryFiles.hpp"
#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

namespace vyre {

namespace {

DailyUsage::RuleKind usageKind(AppliedRule::Kind kind) {
    switch (kind) {
    case AppliedRule::Kind::mapLocal:
        return DailyUsage::RuleKind::mapLocal;
    case AppliedRule::Kind::rewrite:
        return DailyUsage::RuleKind::rewrite;
    case AppliedRule::Kind::breakpoint:
        break;
    }
    return DailyUsage::RuleKind::breakpoint;
}

bool isShared(SpaceAccess access) {
    return access == SpaceAccess::owner || access == SpaceAccess::editor || access == SpaceAccess::viewer;
}

}  // namespace

std::shared_ptr<CoreUsage> CoreUsage::make(const TelemetryKeys& keys) {
    auto outbox = AnalyticsOutbox::make(TelemetryFiles::coreOutboxFileName, keys);
    if (!outbox) return nullptr;
    return make(Setup{.outbox = std::move(outbox),
                      .fileURL = TelemetryFiles::url(TelemetryFiles::usageFileName),
                      .now = &Date::now,
                      .isAllowed = &TelemetrySettings::shareAnalytics,
                      .deviceID = &TelemetrySettings::deviceID});
}

std::shared_ptr<CoreUsage> CoreUsage::make(Setup setup) {
    auto usage = std::make_shared<CoreUsage>(Tag(), std::move(setup));
    if (!usage->allowed_) usage->reset();
    return usage;
}

CoreUsage::CoreUsage(Tag, Setup setup)
    : setup_(std::move(setup)), usage_(DailyUsage::load(setup_.fileURL)), allowed_(setup_.isAllowed()) {}

CoreUsage::~CoreUsage() {
    if (tickStopped_) *tickStopped_ = true;
    tick_.cancel();
}

std::string CoreUsage::today() const { return DailyUsage::dayKey(setup_.now(), setup_.calendar); }

void CoreUsage::record(const TrafficUsage& signal) {
    VYRE_ASSERT_MAIN();
    if (!allowed_) return;
    const std::string day = today();
    const auto spaceID = activeSpaceID();
    if (const auto& rule = signal.appliedRule()) {
        usage_.recordRuleApplied(usageKind(rule->kind), isAgentRule(rule->ruleID), day, spaceID);
    } else {
        usage_.recordCapture(day, spaceID);
    }
    hasUnsavedCounts_ = true;
}

void CoreUsage::recordToolCall(std::string_view tool, std::optional<std::string_view> client, bool failed) {
    VYRE_ASSERT_MAIN();
    if (!allowed_) return;
    usage_.recordToolCall(today(), activeSpaceID(), client, tool, failed);
    hasUnsavedCounts_ = true;
}

void CoreUsage::startTick(SleepClock::Duration period) {
    VYRE_ASSERT_MAIN();
    if (tick_) {
        *tickStopped_ = true;
        tick_.cancel();
    }
    auto stopped = std::make_shared<bool>(false);
    tickStopped_ = stopped;
    tick_ = spawnOnMain([weak = weak_from_this(), clock = setup_.clock, period, stopped]() -> Task<void> {
        if (auto self = weak.lock()) co_await self->report();
        while (!*stopped) {
            bool interrupted = false;
            try {
                co_await clock->sleep(clock->now() + period);
            } catch (const asio::system_error&) {
                interrupted = true;
            }
            // Stopped: save and report once more, then end. The report's
            // awaits must not see the cancellation.
            if (interrupted) co_await asio::this_coro::reset_cancellation_state();
            auto self = weak.lock();
            if (!self) co_return;
            self->saveCounts();
            co_await self->report();
        }
    });
}

void CoreUsage::stop() {
    VYRE_ASSERT_MAIN();
    if (tick_) {
        *tickStopped_ = true;
        tick_.cancel();
        tick_ = TaskHandle();
        tickStopped_.reset();
    }
    saveCounts();
}

void CoreUsage::refreshAllowed() {
    VYRE_ASSERT_MAIN();
    allowed_ = setup_.isAllowed();
    if (!allowed_) reset();
}

void CoreUsage::reset() {
    VYRE_ASSERT_MAIN();
    usage_ = DailyUsage();
    hasUnsavedCounts_ = false;
    std::error_code ignored;
    std::filesystem::remove(setup_.fileURL, ignored);
    spawnOnMain([outbox = setup_.outbox]() -> Task<void> { co_await outbox->discardAll(); });
}

Task<void> CoreUsage::report() {
    VYRE_ASSERT_MAIN();
    // The outbox outlives this report even if the counter goes meanwhile.
    auto keepAlive = shared_from_this();
    auto outbox = setup_.outbox;
    if (!allowed_) {
        co_await outbox->discardAll();
        co_return;
    }
    const std::string day = today();
    std::map<UUID, bool> shared;
    const std::set<UUID> spaceIDs = usage_.spaceIDs(day);
    for (const auto& spaceID : spaceIDs) {
        bool isSharedSpace = false;
        if (spaceAccess && spaceAccess->access) {
            const SpaceAccess access = co_await spaceAccess->access(spaceID);
            isSharedSpace = isShared(access);
        }
        shared[spaceID] = isSharedSpace;
    }
    const std::string deviceID = setup_.deviceID();
    auto lookUp = [&shared](const UUID& spaceID) {
        const auto found = shared.find(spaceID);
        return found != shared.end() && found->second;
    };
    auto events = usage_.events(day, deviceID, lookUp, setup_.calendar);
    if (events.empty()) {
        co_await outbox->flush();
        co_return;
    }
    co_await outbox->enqueue(std::move(events));
    hasUnsavedCounts_ = true;
    saveCounts();
}

void CoreUsage::saveCounts() {
    VYRE_ASSERT_MAIN();
    if (!hasUnsavedCounts_) return;
    hasUnsavedCounts_ = false;
    usage_.save(setup_.fileURL);
}

}  // namespace vyre
