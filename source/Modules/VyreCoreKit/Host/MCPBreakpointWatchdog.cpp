#include "VyreCoreKit/Host/MCPBreakpointWatchdog.hpp"

#include <vector>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/BreakpointEngine.hpp"

namespace vyre {

MCPBreakpointWatchdog::MCPBreakpointWatchdog(BreakpointEngine& engine, std::function<bool(const UUID&)> isAgentRule,
                                             MCPActivityLog& activity, double timeout, std::function<Date()> now,
                                             std::shared_ptr<SleepClock> clock)
    : engine_(engine),
      isAgentRule_(std::move(isAgentRule)),
      activity_(activity),
      timeout_(timeout),
      now_(std::move(now)),
      clock_(std::move(clock)),
      self_(std::make_shared<MCPBreakpointWatchdog*>(this)) {}

MCPBreakpointWatchdog::~MCPBreakpointWatchdog() { stop(); }

void MCPBreakpointWatchdog::start(SleepClock::Duration period) {
    VYRE_ASSERT_MAIN();
    if (task_) return;
    auto stopped = std::make_shared<bool>(false);
    stopped_ = stopped;
    task_ = spawnOnMain([weak = std::weak_ptr<MCPBreakpointWatchdog*>(self_), clock = clock_, period,
                         stopped]() -> Task<void> {
        while (true) {
            if (*stopped) co_return;
            {
                auto self = weak.lock();
                if (!self) co_return;
                (*self)->tick((*self)->now_());
            }
            try {
                co_await clock->sleep(clock->now() + period);
            } catch (const asio::system_error&) {
                // An interrupted sleep goes round again; a stop is seen above.
            }
        }
    });
}

void MCPBreakpointWatchdog::stop() {
    if (!task_) return;
    *stopped_ = true;
    task_.cancel();
    task_ = TaskHandle();
    stopped_.reset();
}

int MCPBreakpointWatchdog::tick(Date now) {
    VYRE_ASSERT_MAIN();
    std::vector<BreakpointInterception> due;
    for (const auto& interception : engine_.activeInterceptions()) {
        if (isAgentRule_(interception.matchedRule.id) && now.secondsSince(interception.createdAt) >= timeout_) {
            due.push_back(interception);
        }
    }
    if (due.empty()) return 0;
    const std::string seconds = std::to_string(static_cast<long long>(timeout_));
    for (const auto& interception : due) {
        engine_.resumeInterceptionUnchanged(interception.id);
        activity_.append("Vyre",
                         "Forwarded unchanged after " + seconds + " s: " + interception.method + " " + interception.url +
                             " paused by \u201c" + interception.matchedRule.name + "\u201d",
                         std::nullopt, now);
    }
    return static_cast<int>(due.size());
}

}  // namespace vyre
