#pragma once

// The rule values the control port and the rule tools exchange: a rule of
// any kind, the active Space's rules as the tools see them, Rules folders and
// the reports of folder changes. In-process values only; the tools render
// them as JSON themselves (Rules/RuleJSON.hpp).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Rules/MapLocalEngine.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre {

// One header in list order.
using OrderedHeader = HeaderPair;

// A rule of any of the three kinds; equal when the same kind holds equal rules.
class AnyRule {
public:
    using Case = std::variant<BreakpointRule, MapLocalRule, RewriteRule>;

    AnyRule(BreakpointRule rule) : value_(std::move(rule)) {}
    AnyRule(MapLocalRule rule) : value_(std::move(rule)) {}
    AnyRule(RewriteRule rule) : value_(std::move(rule)) {}

    const Case& value() const { return value_; }
    template <class Rule>
    const Rule* as() const {
        return std::get_if<Rule>(&value_);
    }

    const UUID& id() const;
    const std::string& name() const;
    bool isEnabled() const;
    const std::optional<std::string>& matchPattern() const;
    const std::optional<std::string>& matchMethod() const;
    MatchMode matchMode() const;
    // The host the rule's pattern names, as the listener reads it; nothing
    // without a pattern or when it names no single host.
    std::optional<std::string> targetHost() const;

    friend bool operator==(const AnyRule&, const AnyRule&) = default;

private:
    Case value_;
};

struct RuleFolderInfo {
    UUID id;
    std::string name;
    std::optional<UUID> parentID;  // absent at the top level
    bool isEnabled = true;
    bool isAgentFolder = false;  // receives the rules AI clients make
    friend bool operator==(const RuleFolderInfo&, const RuleFolderInfo&) = default;
};

// The active Space's rules as the tools see them.
struct RuleInventory {
    std::string spaceName;
    bool canEdit = false;
    bool breakpointsArmed = false;
    std::vector<BreakpointRule> breakpoints;
    std::vector<MapLocalRule> mapLocal;
    std::vector<RewriteRule> rewrite;
    std::set<UUID> agentRuleIDs;
    // Switched off themselves or inside a switched-off folder.
    std::set<UUID> inactiveRuleIDs;
    std::vector<RuleFolderInfo> folders;
    std::map<UUID, UUID> ruleFolderIDs;  // rule id to folder id; top-level rules have none
    std::map<UUID, MapLocalMatchCount> mapLocalMatchCounts;

    // Matches left for a rule with a match limit: the limit minus the stored
    // use count, which counts only when it was made for the same limit; never
    // below 0. Nothing without a limit.
    std::optional<std::int64_t> remainingMatches(const MapLocalRule& rule) const;
    const RuleFolderInfo* folder(const UUID& id) const;

    friend bool operator==(const RuleInventory&, const RuleInventory&) = default;
};

// One item of the rule tree.
struct RuleTreeRef {
    enum class Kind { rule, folder };
    Kind kind = Kind::rule;
    UUID id;
    friend bool operator==(const RuleTreeRef&, const RuleTreeRef&) = default;
};

struct ImportedRules {
    RuleFolderInfo folder;  // the new folder holding the imported rules
    std::int64_t ruleCount = 0;
    std::vector<std::string> localFileRules;  // imported map local rules that answer from a file
    friend bool operator==(const ImportedRules&, const ImportedRules&) = default;
};

struct DeletedFolder {
    RuleFolderInfo folder;  // as it was
    std::int64_t ruleCount = 0;
    friend bool operator==(const DeletedFolder&, const DeletedFolder&) = default;
};

// What a caller sets when it turns a captured response into a map local
// rule; the core fills an absent field from the capture.
struct MapLocalOverrides {
    std::optional<std::string> name;
    std::optional<std::int64_t> statusCode;
    std::optional<std::string> body;
    std::optional<std::string> contentType;
    std::optional<std::vector<OrderedHeader>> headers;
    std::optional<std::int64_t> matchLimit;
    friend bool operator==(const MapLocalOverrides&, const MapLocalOverrides&) = default;
};

}  // namespace vyre
