#include "ProxyEngine/Rules/MapLocalEngine.hpp"

#include <algorithm>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

namespace vyre {

void JSONCoding<MapLocalMatchCount>::write(JSONWriter& writer, const MapLocalMatchCount& count) {
    writer.beginObject().member("used", count.used).member("limit", count.limit).endObject();
}

MapLocalMatchCount JSONCoding<MapLocalMatchCount>::read(const JSONReader& reader) {
    return {reader.read<std::int64_t>("used"), reader.read<std::int64_t>("limit")};
}

const std::vector<MapLocalRule>& MapLocalEngine::rules() const {
    VYRE_ASSERT_MAIN();
    return rules_;
}

void MapLocalEngine::setRules(std::vector<MapLocalRule> rules) {
    VYRE_ASSERT_MAIN();
    std::vector<MapLocalRule> before = rules_;
    compiledRules_.reset();
    assignObserved(registrar_, Property::rules, rules_, std::move(rules));
    reconcileCounts(before, inactiveRuleIDs_);
}

const std::unordered_set<UUID>& MapLocalEngine::inactiveRuleIDs() const {
    VYRE_ASSERT_MAIN();
    return inactiveRuleIDs_;
}

void MapLocalEngine::setInactiveRuleIDs(std::unordered_set<UUID> ids) {
    VYRE_ASSERT_MAIN();
    std::unordered_set<UUID> before = inactiveRuleIDs_;
    assignObserved(registrar_, Property::inactiveRuleIDs, inactiveRuleIDs_, std::move(ids));
    reconcileCounts(rules_, before);
}

const MapLocalEngine::MatchCounts& MapLocalEngine::matchCounts() const {
    VYRE_ASSERT_MAIN();
    return matchCounts_;
}

void MapLocalEngine::setMatchCounts(MatchCounts counts) {
    VYRE_ASSERT_MAIN();
    assignObserved(registrar_, Property::matchCounts, matchCounts_, std::move(counts));
}

// A counter survives a new rule list only while its rule keeps the same limit
// and was not switched back on: a rule that returns starts from zero.
void MapLocalEngine::reconcileCounts(const std::vector<MapLocalRule>& beforeRules,
                                     const std::unordered_set<UUID>& beforeInactive) {
    if (matchCounts_.empty()) return;
    std::unordered_map<UUID, bool> wasActive;
    for (const auto& rule : beforeRules) wasActive.try_emplace(rule.id, rule.isEnabled && !beforeInactive.contains(rule.id));
    for (const auto& rule : rules_) {
        const auto entry = matchCounts_.find(rule.id);
        if (entry == matchCounts_.end()) continue;
        bool remove = !rule.matchLimit || *rule.matchLimit != entry->second.limit;
        if (!remove && rule.isEnabled && !inactiveRuleIDs_.contains(rule.id)) {
            const auto earlier = wasActive.find(rule.id);
            remove = earlier != wasActive.end() && !earlier->second;
        }
        if (remove) {
            matchCounts_.erase(entry);
            notify(Property::matchCounts);
        }
    }
}

std::optional<MapLocalRule> MapLocalEngine::ruleForURL(std::string_view url, std::string_view method) {
    VYRE_ASSERT_MAIN();
    const PatternMatcher::Subject target(url);
    PatternMatcher::RuleSet::Walk walk(PatternMatcher::compiledRules(compiledRules_, rules_), target, method);
    for (std::size_t index = 0; index < rules_.size(); ++index) {
        const auto& rule = rules_[index];
        if (!rule.isEnabled || !rule.hasUsableResponse()) continue;
        if (!inactiveRuleIDs_.empty() && inactiveRuleIDs_.contains(rule.id)) continue;
        if (rule.matchLimit) {
            const auto entry = matchCounts_.find(rule.id);
            const std::int64_t used = entry == matchCounts_.end() ? 0 : entry->second.used;
            if (used >= *rule.matchLimit) continue;  // no uses left
        }
        if (!walk.matches(index)) continue;
        if (rule.matchLimit) {
            auto& count = matchCounts_.try_emplace(rule.id, MapLocalMatchCount{0, *rule.matchLimit}).first->second;
            ++count.used;
            notify(Property::matchCounts);
        }
        return rule;
    }
    return std::nullopt;
}

std::optional<std::int64_t> MapLocalEngine::remainingMatches(const MapLocalRule& rule) const {
    VYRE_ASSERT_MAIN();
    if (!rule.matchLimit) return std::nullopt;
    const auto entry = matchCounts_.find(rule.id);
    const std::int64_t used = entry == matchCounts_.end() ? 0 : entry->second.used;
    if (used >= *rule.matchLimit) return 0;
    std::int64_t left = 0;
    if (__builtin_sub_overflow(*rule.matchLimit, used, &left)) return INT64_MAX;
    return left;
}

void MapLocalEngine::restoreMatchCounts(const MatchCounts& saved) {
    VYRE_ASSERT_MAIN();
    std::unordered_map<UUID, std::optional<std::int64_t>> limits;
    for (const auto& rule : rules_) limits.try_emplace(rule.id, rule.matchLimit);
    for (const auto& [id, count] : saved) {
        const auto current = limits.find(id);
        if (current != limits.end() && current->second != count.limit) continue;
        matchCounts_.insert_or_assign(id, MapLocalMatchCount{std::max<std::int64_t>(count.used, 0), count.limit});
        notify(Property::matchCounts);
    }
}

void MapLocalEngine::retainMatchCounts(const std::unordered_set<UUID>& ruleIDs) {
    VYRE_ASSERT_MAIN();
    MatchCounts kept;
    for (const auto& [id, count] : matchCounts_) {
        if (ruleIDs.contains(id)) kept.emplace(id, count);
    }
    assignObserved(registrar_, Property::matchCounts, matchCounts_, std::move(kept));
}

void MapLocalEngine::resetMatchCounts(const std::unordered_set<UUID>& ruleIDs) {
    VYRE_ASSERT_MAIN();
    for (const auto& id : ruleIDs) {
        if (matchCounts_.erase(id) > 0) notify(Property::matchCounts);
    }
}

}  // namespace vyre
