#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"

namespace vyre {

namespace PatternMatcher {
class RuleSet;
}

// The rewrite rules in force: which of them match a request (all, in list
// order) and the pure operations that apply their actions to a request or a
// response. The rule lists belong to the main thread; the apply operations
// keep no state and run on any thread.
class RewriteEngine {
public:
    enum class Property { rules, inactiveRuleIDs };

    struct Request {
        HTTPRequestHead head;
        std::optional<ByteBuffer> body;  // absent: no buffered body
    };
    struct Response {
        HTTPResponseHead head;
        std::optional<ByteBuffer> body;
    };

    RewriteEngine() = default;
    RewriteEngine(const RewriteEngine&) = delete;
    RewriteEngine& operator=(const RewriteEngine&) = delete;

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    const std::vector<RewriteRule>& rules() const;
    void setRules(std::vector<RewriteRule> rules);
    const std::unordered_set<UUID>& inactiveRuleIDs() const;
    void setInactiveRuleIDs(std::unordered_set<UUID> ids);

    // Every enabled, active rule that matches `url` (a match target) and
    // `method`, in list order.
    std::vector<RewriteRule> matchingRules(std::string_view url, std::string_view method) const;

    // Applies the request-phase actions in order. `origin` is the scheme and
    // authority of an intercepted connection ("https://a.example"), absent
    // for plain proxying, where targets are absolute.
    static Request applyRequestActions(const std::vector<RewriteAction>& actions, Request request,
                                       const std::optional<std::string>& origin);
    // Applies the response-phase actions in order.
    static Response applyResponseActions(const std::vector<RewriteAction>& actions, Response response);

    // Whether a find text compiles as the expression a regex action runs.
    static bool findCompiles(std::string_view findPattern);

private:
    std::vector<RewriteRule> rules_;
    std::unordered_set<UUID> inactiveRuleIDs_;
    // The rules' prepared URL tests; emptied on every change of rules_.
    mutable std::shared_ptr<const PatternMatcher::RuleSet> compiledRules_;
    mutable ObservationRegistrar registrar_;  // observing does not change the engine
};

}  // namespace vyre
