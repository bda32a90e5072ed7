#include <algorithm>

#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 2> kSessionKinds = {"recording", "snapshot"};
constexpr std::array<std::string_view, 3> kApprovals = {"once", "always", "remembered"};

template <class F>
decltype(auto) visitRule(const AnyRule::Case& rule, F read) {
    return std::visit([&](const auto& wrapped) -> decltype(auto) { return read(wrapped); }, rule);
}
}  // namespace

const UUID& AnyRule::id() const {
    return visitRule(value_, [](const auto& rule) -> const UUID& { return rule.id; });
}
const std::string& AnyRule::name() const {
    return visitRule(value_, [](const auto& rule) -> const std::string& { return rule.name; });
}
bool AnyRule::isEnabled() const {
    return visitRule(value_, [](const auto& rule) { return rule.isEnabled; });
}
const std::optional<std::string>& AnyRule::matchPattern() const {
    return visitRule(value_, [](const auto& rule) -> const std::optional<std::string>& { return rule.matchPattern; });
}
const std::optional<std::string>& AnyRule::matchMethod() const {
    return visitRule(value_, [](const auto& rule) -> const std::optional<std::string>& { return rule.matchMethod; });
}
MatchMode AnyRule::matchMode() const {
    return visitRule(value_, [](const auto& rule) { return rule.matchMode; });
}

std::optional<std::string> AnyRule::targetHost() const {
    const auto& pattern = matchPattern();
    if (!pattern) return std::nullopt;
    return InspectedHosts::host(*pattern, matchMode() == MatchMode::regex);
}

std::optional<std::int64_t> RuleInventory::remainingMatches(const MapLocalRule& rule) const {
    if (!rule.matchLimit) return std::nullopt;
    std::int64_t used = 0;
    if (auto count = mapLocalMatchCounts.find(rule.id); count != mapLocalMatchCounts.end()) {
        if (count->second.limit == *rule.matchLimit) used = count->second.used;
    }
    return std::max<std::int64_t>(*rule.matchLimit - used, 0);
}

const RuleFolderInfo* RuleInventory::folder(const UUID& id) const {
    auto found = std::find_if(folders.begin(), folders.end(), [&](const RuleFolderInfo& f) { return f.id == id; });
    return found == folders.end() ? nullptr : &*found;
}

std::string_view rawValue(SessionSummary::Kind kind) { return rawvalue::name(kSessionKinds, kind); }
template <>
std::optional<SessionSummary::Kind> fromRawValue<SessionSummary::Kind>(std::string_view text) {
    return rawvalue::parse<SessionSummary::Kind>(kSessionKinds, text);
}

std::string_view rawValue(ReplayOutcome::Approval approval) { return rawvalue::name(kApprovals, approval); }
template <>
std::optional<ReplayOutcome::Approval> fromRawValue<ReplayOutcome::Approval>(std::string_view text) {
    return rawvalue::parse<ReplayOutcome::Approval>(kApprovals, text);
}

UUID BreakpointDecision::interceptionID() const {
    return std::visit(
        [](const auto& decision) {
            if constexpr (requires { decision.interception; }) {
                return decision.interception.id;
            } else {
                return decision.interceptionID;
            }
        },
        value);
}

Task<SavedRequestRecord> SendControl::resolvingVariables(SavedRequestRecord record) { co_return record; }

}  // namespace vyre
