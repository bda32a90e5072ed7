#pragma once

// Lets no request or response stay paused by a breakpoint an AI client made
// for longer than the time-out (60 s): every period (0.5 s in the core) it
// resumes unchanged what such a rule has held that long and records each
// release in the activity log under "Vyre". Exchanges paused by the user's
// own rules are never touched. Main thread only.
//
//     MCPBreakpointWatchdog watchdog(engine, isAgentRule, activity);
//     watchdog.start(std::chrono::milliseconds(500));

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"

namespace vyre {

class BreakpointEngine;

class MCPBreakpointWatchdog {
public:
    // The engine and the log must outlive the watchdog. `now` gives the wall
    // time compared with when an exchange paused; `clock` paces the ticks.
    MCPBreakpointWatchdog(BreakpointEngine& engine, std::function<bool(const UUID&)> isAgentRule,
                          MCPActivityLog& activity, double timeout = 60,
                          std::function<Date()> now = &Date::now,
                          std::shared_ptr<SleepClock> clock = SleepClock::continuous());
    // Ends the periodic task.
    ~MCPBreakpointWatchdog();
    MCPBreakpointWatchdog(const MCPBreakpointWatchdog&) = delete;
    MCPBreakpointWatchdog& operator=(const MCPBreakpointWatchdog&) = delete;

    // Ticks now, then once per period; a second start while running does nothing.
    void start(SleepClock::Duration period);
    void stop();
    bool isRunning() const { return static_cast<bool>(task_); }

    // Releases every agent-held exchange paused for at least the time-out,
    // in the engine's order; answers how many.
    int tick(Date now);

private:
    BreakpointEngine& engine_;
    std::function<bool(const UUID&)> isAgentRule_;
    MCPActivityLog& activity_;
    double timeout_;
    std::function<Date()> now_;
    std::shared_ptr<SleepClock> clock_;
    TaskHandle task_;
    std::shared_ptr<bool> stopped_;
    std::shared_ptr<MCPBreakpointWatchdog*> self_;
};

}  // namespace vyre
