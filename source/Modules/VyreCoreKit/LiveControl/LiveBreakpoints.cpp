#include "VyreCoreKit/LiveControl/LiveBreakpoints.hpp"

#include <algorithm>

#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"

namespace vyre {

namespace {

constexpr auto kAgentResumeDelay = 60.0;  // seconds; the breakpoint watchdog's

}  // namespace

Task<void> LiveBreakpoints::setBreakpointsArmed(bool armed, ToolClient client) {
    auto operation = [this, armed]() -> Task<void> {
        frame_.coordinator()->setBreakpointsArmed(armed);
        co_return;
    };
    co_await frame_.changing<void>(std::move(client), armed ? "Arm breakpoints" : "Disarm breakpoints",
                                   std::move(operation));
}

Task<std::vector<PausedBreakpoint>> LiveBreakpoints::pausedBreakpoints() {
    auto read = [this] {
        ProxyCoordinator& coordinator = *frame_.coordinator();
        std::vector<BreakpointInterception> paused = coordinator.breakpointEngine().activeInterceptions();
        std::stable_sort(paused.begin(), paused.end(),
                         [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
        const auto& agentRules = coordinator.agentRuleIDs();
        std::vector<PausedBreakpoint> listed;
        listed.reserve(paused.size());
        for (auto& interception : paused) {
            std::optional<Date> resumeAt;
            if (agentRules.contains(interception.matchedRule.id))
                resumeAt = interception.createdAt.addingSeconds(kAgentResumeDelay);
            listed.push_back({std::move(interception), resumeAt});
        }
        return listed;
    };
    co_return co_await runOn(MainExecutor::shared().executor(), std::move(read));
}

Task<void> LiveBreakpoints::resolveBreakpoint(BreakpointDecision decision, ToolClient client) {
    // What is paused is looked at once, on the main thread: it names the
    // action and decides whether there is anything to resolve.
    auto work = [this, decision = std::move(decision), client = std::move(client)]() mutable -> Task<void> {
        const UUID id = decision.interceptionID();
        const auto& paused = frame_.coordinator()->breakpointEngine().activeInterceptions();
        const auto found = std::find_if(paused.begin(), paused.end(), [&](const auto& each) { return each.id == id; });
        const bool isPaused = found != paused.end();
        const std::string label = isPaused ? std::string(found->phase == BreakpointPhase::request ? "request" : "response") +
                                                 " " + found->method + " " + found->url
                                           : "breakpoint " + id.uuidString();
        std::string verb = "Drop";
        if (std::holds_alternative<BreakpointDecision::ResumeOriginal>(decision.value)) verb = "Forward";
        if (std::holds_alternative<BreakpointDecision::Resume>(decision.value)) verb = "Forward edited";
        auto operation = [this, isPaused, id, decision = std::move(decision)]() -> Task<void> {
            if (!isPaused)
                throw ControlFailure("No breakpoint with id " + id.uuidString() + " is paused anymore. Call list_paused.");
            ProxyCoordinator& coordinator = *frame_.coordinator();
            if (std::holds_alternative<BreakpointDecision::ResumeOriginal>(decision.value)) {
                coordinator.resumeInterceptionUnchanged(id);
            } else if (const auto* resume = std::get_if<BreakpointDecision::Resume>(&decision.value)) {
                coordinator.resumeInterception(resume->interception.id, resume->interception);
            } else {
                coordinator.dropInterception(id);
            }
            co_return;
        };
        co_await frame_.changing<void>(std::move(client), verb + " paused " + label, std::move(operation));
    };
    co_await detail::onMainThread(std::move(work));
}

}  // namespace vyre
