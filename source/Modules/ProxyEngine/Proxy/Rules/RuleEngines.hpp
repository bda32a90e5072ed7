#pragma once

// The rule engines as the handlers of proxied connections reach them.
//
// The engines belong to the main thread. `RuleEngines` lives there beside
// them and keeps, for the event loops, an index of the rules that can act at
// all (enabled, active, armed, with uses left), rebuilt whenever an engine's
// rules, switches or counters change. A handler tests a request against the
// index first and goes to the main thread only when some rule may match, so
// traffic that no rule touches never waits for the main thread; the engine
// still decides every match that may act. Answers come back on the asking
// loop. Once the owner is gone the index is empty and asks still queued get
// "no rule".

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Channels/Core/Future.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Rules/BreakpointEngine.hpp"
#include "ProxyEngine/Rules/MapLocalEngine.hpp"
#include "ProxyEngine/Rules/RewriteEngine.hpp"

namespace vyre {

class RuleEngines {
public:
    struct Shared;

    // Any thread; cheap to copy. A default-made handle knows no rules.
    class Handle {
    public:
        Handle() = default;

        // Whether a rule that can act may match; `matchURL` is a match target
        // (PatternMatcher::matchTarget).
        bool mayMapLocal(std::string_view matchURL, std::string_view method) const;
        // Rules with an action of `phase`, against any of the URLs.
        bool mayRewrite(std::span<const std::string> matchURLs, std::string_view method, RewritePhase phase) const;
        bool mayPause(std::string_view matchURL, std::string_view method, BreakpointPhase phase) const;
        // The names of the rules of `kind` with request-side work that may
        // match, in the engine's order: what a request too large for them
        // is reported with.
        std::vector<std::string> requestRuleNames(AppliedRule::Kind kind, std::string_view matchURL,
                                                  std::string_view method) const;

        // The engines' answers, completed on `loop`.
        Future<std::optional<MapLocalRule>> mapLocalRule(std::string matchURL, std::string method,
                                                         EventLoop& loop) const;
        // Every rule that matches one of the URLs, in the engine's order, each once.
        Future<std::vector<RewriteRule>> rewriteRules(std::vector<std::string> matchURLs, std::string method,
                                                      EventLoop& loop) const;
        Future<std::optional<BreakpointRule>> breakpointRule(std::string matchURL, std::string method,
                                                             BreakpointPhase phase, EventLoop& loop) const;
        // Pauses the exchange (BreakpointEngine::intercept, reached through
        // the main thread); fails with BreakpointError::cancelled when the
        // engine is gone.
        Future<BreakpointResolution> intercept(BreakpointInterception interception, EventLoop& loop) const;
        void cancelInterceptions(std::vector<UUID> ids) const;

    private:
        friend class RuleEngines;
        explicit Handle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<Shared> shared_;
    };

    // Main thread. The engines must outlive this object.
    RuleEngines(MapLocalEngine& mapLocal, RewriteEngine& rewrite, BreakpointEngine& breakpoint);
    ~RuleEngines();
    RuleEngines(const RuleEngines&) = delete;
    RuleEngines& operator=(const RuleEngines&) = delete;

    Handle handle() const { return Handle(shared_); }

private:
    void rebuildIndex();

    MapLocalEngine& mapLocal_;
    RewriteEngine& rewrite_;
    BreakpointEngine& breakpoint_;
    std::shared_ptr<Shared> shared_;
    std::vector<ObservationToken> observations_;
};

}  // namespace vyre
