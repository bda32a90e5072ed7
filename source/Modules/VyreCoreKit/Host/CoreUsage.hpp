#pragma once

// The core's daily usage counters for the opt-in analytics: captures and
// rule applications per (day, active Space), MCP tool calls per (day, Space,
// client, tool). They survive restarts in "analytics-usage.json"; once a day
// is over its counters become analytics events for the core's outbox, which
// keeps and sends them. Nothing is counted while the user does not allow
// analytics, and switching analytics off throws away the counters, their
// file and the outbox's pending events. Main thread only.
//
//     auto usage = CoreUsage::make(TelemetryKeys::fromMainBundle());  // none without an analytics key
//     usage->startTick(std::chrono::seconds(60));

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/TrafficObservers.hpp"
#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreTelemetry/Analytics/AnalyticsOutbox.hpp"
#include "VyreTelemetry/Settings/TelemetryKeys.hpp"
#include "VyreTelemetry/Usage/DailyUsage.hpp"

namespace vyre {

class CoreUsage : public std::enable_shared_from_this<CoreUsage> {
public:
    struct Setup {
        std::shared_ptr<AnalyticsOutbox> outbox;
        std::filesystem::path fileURL;
        std::function<Date()> now = &Date::now;
        std::function<bool()> isAllowed;
        std::function<std::string()> deviceID;
        // Paces the tick; day keys come from `now` in `calendar`.
        std::shared_ptr<SleepClock> clock = SleepClock::continuous();
        UsageCalendar calendar = UsageCalendar::current();
    };

    // The core's counter over its outbox and files; none when the keys hold
    // no analytics API key (the core then counts nothing).
    static std::shared_ptr<CoreUsage> make(const TelemetryKeys& keys);
    // Loads the counters (a missing or unreadable file gives none); when
    // analytics is not allowed, resets at once.
    static std::shared_ptr<CoreUsage> make(Setup setup);

    CoreUsage(const CoreUsage&) = delete;
    CoreUsage& operator=(const CoreUsage&) = delete;
    ~CoreUsage();

    // Set by the core host at start: the Space counts are filed under, which
    // rules AI clients made, and the Space access that tells shared Spaces.
    std::function<std::optional<UUID>()> activeSpaceID = [] { return std::optional<UUID>(); };
    std::function<bool(const UUID&)> isAgentRule = [](const UUID&) { return false; };
    std::optional<CoreSpaceAccess> spaceAccess;

    // One signal of the traffic store.
    void record(const TrafficUsage& usage);
    // One finished MCP tool call.
    void recordToolCall(std::string_view tool, std::optional<std::string_view> client, bool failed);

    // Reports now, then every period saves and reports; a running tick is
    // replaced.
    void startTick(SleepClock::Duration period);
    // Ends the tick and writes the counters.
    void stop();
    bool isTicking() const { return static_cast<bool>(tick_); }

    // Reads the consent again; without it, resets.
    void refreshAllowed();
    // Empties the counters, removes their file and has the outbox discard
    // its events (not waited for).
    void reset();
    // Turns every finished day into events for the outbox, or, when there
    // are none, has the outbox retry what it holds.
    Task<void> report();
    // Writes the counters when they changed since the last write; removes
    // the file when there are none.
    void saveCounts();

    const DailyUsage& usage() const { return usage_; }
    bool isAllowed() const { return allowed_; }

private:
    struct Tag {};

public:
    // Made by make() only: the tag is private.
    CoreUsage(Tag, Setup setup);

private:
    std::string today() const;

    Setup setup_;
    DailyUsage usage_;
    bool allowed_ = false;
    bool hasUnsavedCounts_ = false;
    TaskHandle tick_;
    std::shared_ptr<bool> tickStopped_;
};

}  // namespace vyre
