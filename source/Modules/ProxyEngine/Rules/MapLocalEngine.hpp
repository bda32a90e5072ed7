#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Observation.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"

namespace vyre {

namespace PatternMatcher {
class RuleSet;
}

// The use counter of one rule with a match limit.
struct MapLocalMatchCount {
    std::int64_t used = 0;   // answers since the counter was made or reset
    std::int64_t limit = 0;  // the rule's limit when the counter was made

    friend bool operator==(const MapLocalMatchCount&, const MapLocalMatchCount&) = default;
};

// Keys "used" and "limit", both required integers.
template <>
struct JSONCoding<MapLocalMatchCount> {
    static void write(JSONWriter& writer, const MapLocalMatchCount& count);
    static MapLocalMatchCount read(const JSONReader& reader);
};

// The map local rules in force: picks the rule that answers a request (the
// first eligible one in list order) and counts the answers of limited rules.
// Main thread only. Each property tells its observers when it changes;
// assigning an equal value tells nobody.
class MapLocalEngine {
public:
    enum class Property { rules, inactiveRuleIDs, matchCounts };
    using MatchCounts = std::unordered_map<UUID, MapLocalMatchCount>;

    MapLocalEngine() = default;
    MapLocalEngine(const MapLocalEngine&) = delete;
    MapLocalEngine& operator=(const MapLocalEngine&) = delete;

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    const std::vector<MapLocalRule>& rules() const;
    // Also drops counters that no longer fit their rule.
    void setRules(std::vector<MapLocalRule> rules);
    // Rules switched off by their place in the rule tree.
    const std::unordered_set<UUID>& inactiveRuleIDs() const;
    void setInactiveRuleIDs(std::unordered_set<UUID> ids);
    const MatchCounts& matchCounts() const;
    void setMatchCounts(MatchCounts counts);

    // The rule that answers a request to `url` (a match target) with
    // `method`, or nothing. A limited rule's use is counted here, at
    // selection.
    std::optional<MapLocalRule> ruleForURL(std::string_view url, std::string_view method);
    // Nothing for an unlimited rule, else the answers it has left (never
    // below 0).
    std::optional<std::int64_t> remainingMatches(const MapLocalRule& rule) const;

    // Merges saved counters; those whose rule now has another limit (or none)
    // are dropped, negative uses become 0.
    void restoreMatchCounts(const MatchCounts& saved);
    // Keeps only the counters of these rules.
    void retainMatchCounts(const std::unordered_set<UUID>& ruleIDs);
    // Removes the counters of these rules; their next answer starts afresh.
    void resetMatchCounts(const std::unordered_set<UUID>& ruleIDs);

private:
    void reconcileCounts(const std::vector<MapLocalRule>& beforeRules, const std::unordered_set<UUID>& beforeInactive);
    void notify(Property property) const { registrar_.notify(static_cast<ObservationRegistrar::Property>(property)); }

    std::vector<MapLocalRule> rules_;
    std::unordered_set<UUID> inactiveRuleIDs_;
    MatchCounts matchCounts_;
    // The rules' prepared URL tests; emptied on every change of rules_.
    mutable std::shared_ptr<const PatternMatcher::RuleSet> compiledRules_;
    mutable ObservationRegistrar registrar_;  // observing does not change the engine
};

}  // namespace vyre
