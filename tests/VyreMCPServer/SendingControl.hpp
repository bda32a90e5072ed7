#pragma once

// The fake control port with held exchanges, decisions on them and sends:
// what the breakpoint, replay and send tool tests script.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FakeControl.hpp"

namespace vyre::testing {

// A member of a JSON object as compact JSON, "<absent>" when missing.
inline std::string member(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    return value ? value->jsonString() : "<absent>";
}

class SendingControl : public FakeControl {
public:
    // Held from the `heldFromLook`-th look on (1: at once).
    std::vector<PausedBreakpoint> held;
    int heldFromLook = 1;
    std::optional<std::string> resolveFailure;
    std::optional<std::string> sendFailure;
    ReplayOutcome outcome{ReplayOutcome::Approval::once, true, {}};
    // Runs with each request the port is asked to send (a test captures it).
    std::function<void(const ReplayRequest&)> onSend;
    // Fills a saved request's variables in; unchanged without it.
    std::function<SavedRequestRecord(SavedRequestRecord)> resolve;

    int looks() const {
        std::lock_guard lock(mutex_);
        return looks_;
    }
    std::vector<BreakpointDecision> decisions() const {
        std::lock_guard lock(mutex_);
        return decisions_;
    }
    std::vector<ReplayRequest> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<ToolClient> callers() const {
        std::lock_guard lock(mutex_);
        return callers_;
    }

    Task<std::vector<PausedBreakpoint>> pausedBreakpoints() override {
        std::lock_guard lock(mutex_);
        ++looks_;
        co_return looks_ >= heldFromLook ? held : std::vector<PausedBreakpoint>{};
    }
    // A decided exchange is no longer held.
    Task<void> resolveBreakpoint(BreakpointDecision decision, ToolClient client) override {
        if (resolveFailure) throw ControlFailure(*resolveFailure);
        std::lock_guard lock(mutex_);
        const UUID decided = decision.interceptionID();
        std::erase_if(held, [&](const PausedBreakpoint& p) { return p.interception.id == decided; });
        decisions_.push_back(std::move(decision));
        callers_.push_back(client);
        co_return;
    }
    Task<ReplayOutcome> send(ReplayRequest request, ToolClient client) override {
        if (sendFailure) throw ControlFailure(*sendFailure);
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(request);
            callers_.push_back(client);
        }
        if (onSend) onSend(request);
        co_return outcome;
    }

    Task<SavedRequestRecord> resolvingVariables(SavedRequestRecord record) override {
        co_return resolve ? resolve(std::move(record)) : record;
    }

private:
    mutable std::mutex mutex_;
    int looks_ = 0;
    std::vector<BreakpointDecision> decisions_;
    std::vector<ReplayRequest> sent_;
    std::vector<ToolClient> callers_;
};

}  // namespace vyre::testing
