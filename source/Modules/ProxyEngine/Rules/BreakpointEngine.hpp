#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/Core/Future.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"

namespace vyre {

namespace PatternMatcher {
class RuleSet;
}

// Decides which requests and responses pause, keeps the queue of paused
// exchanges and lets each go on exactly once: resumed (as paused or edited),
// dropped, or cancelled when its client went away. Main thread only, except
// intercept(), which the breakpoint handler calls on its event loop.
//
// Properties tell their observers when an assigned value differs;
// `activeInterceptions` tells them on every change.
class BreakpointEngine {
public:
    enum class Property { rules, inactiveRuleIDs, pausingRuleIDs, activeInterceptions, isArmed };

    BreakpointEngine();
    // Exchanges still held are cancelled.
    ~BreakpointEngine();
    BreakpointEngine(const BreakpointEngine&) = delete;
    BreakpointEngine& operator=(const BreakpointEngine&) = delete;

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    const std::vector<BreakpointRule>& rules() const;
    void setRules(std::vector<BreakpointRule> rules);
    // Rules that take no part although enabled (their place in the rule tree).
    const std::unordered_set<UUID>& inactiveRuleIDs() const;
    void setInactiveRuleIDs(std::unordered_set<UUID> ids);
    // When present, only these rules may pause (an empty set: none).
    const std::optional<std::unordered_set<UUID>>& pausingRuleIDs() const;
    void setPausingRuleIDs(std::optional<std::unordered_set<UUID>> ids);
    bool isArmed() const;
    void setArmed(bool armed);
    // The paused exchanges, oldest first.
    const std::vector<BreakpointInterception>& activeInterceptions() const;
    // Ids cancelled before their registration reached the engine.
    const std::unordered_set<UUID>& preCancelledIDs() const;

    // The first rule that pauses this exchange (a copy), or nothing; always
    // nothing while disarmed. `url` is the match target of the request.
    std::optional<BreakpointRule> matchingRule(std::string_view url, std::string_view method,
                                               BreakpointPhase phase) const;

    // Event loop side: pauses the exchange described by `interception`
    // (createdAt is set to now; an empty host is taken from the URL) and
    // answers the future that the resolution completes on `eventLoop`.
    // Registration happens on the main thread, later.
    Future<BreakpointResolution> intercept(BreakpointInterception interception, EventLoop& eventLoop);

    // Ids that are not held are ignored by all four.
    void resumeInterception(const UUID& id, const BreakpointInterception& edited);
    void resumeInterceptionUnchanged(const UUID& id);
    void dropInterception(const UUID& id);
    // An id not yet registered is remembered, so its registration fails.
    void cancelInterception(const UUID& id);

    BreakpointQueueSnapshot snapshot() const;
    // Mirrors a remote queue (an engine that holds no exchanges itself).
    void apply(const BreakpointQueueSnapshot& snapshot);

    void addRule(BreakpointRule rule);
    void removeRule(const UUID& id);
    // Replaces the first rule with the same id; nothing when there is none.
    void updateRule(const BreakpointRule& rule);

private:
    void registerInterception(BreakpointInterception interception, Promise<BreakpointResolution> promise);
    std::optional<Promise<BreakpointResolution>> takePromise(const UUID& id);
    // Removes every entry with the id, telling observers.
    void removeInterceptions(const UUID& id);
    void notify(Property property) const { registrar_.notify(static_cast<ObservationRegistrar::Property>(property)); }

    std::vector<BreakpointRule> rules_;
    std::unordered_set<UUID> inactiveRuleIDs_;
    std::optional<std::unordered_set<UUID>> pausingRuleIDs_;
    std::vector<BreakpointInterception> activeInterceptions_;
    bool isArmed_ = false;
    std::unordered_map<UUID, Promise<BreakpointResolution>> promises_;
    std::unordered_set<UUID> preCancelledIDs_;
    // The rules' prepared URL tests; emptied on every change of rules_.
    mutable std::shared_ptr<const PatternMatcher::RuleSet> compiledRules_;
    mutable ObservationRegistrar registrar_;  // observing does not change the engine
    // Registrations posted from event loops find out whether the engine
    // still exists through this.
    std::shared_ptr<BreakpointEngine*> self_;
};

}  // namespace vyre
