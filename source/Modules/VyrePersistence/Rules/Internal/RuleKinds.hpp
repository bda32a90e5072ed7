#pragma once

// The three rule kinds as the rule store handles them: each kind's record
// and table, and the single-row place writes by kind.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Stores/RuleReads.hpp"
#include "VyreFoundation/Trees/RuleTree.hpp"

namespace vyre::rulestore {

const Logger& logger();

template <class Rule>
struct KindOf;
template <>
struct KindOf<BreakpointRule> {
    using Record = BreakpointRuleRecord;
    static constexpr RuleTree::Kind kind = RuleTree::Kind::breakpoint;
    static constexpr std::string_view saveFailure = "Failed to save breakpoint rules";
    static constexpr std::string_view loadFailure = "Failed to load breakpoint rules";
    static std::vector<BreakpointRule> read(const UUID& space, Database& db) { return RuleReads::breakpointRules(space, db); }
};
template <>
struct KindOf<MapLocalRule> {
    using Record = MapLocalRuleRecord;
    static constexpr RuleTree::Kind kind = RuleTree::Kind::mapLocal;
    static constexpr std::string_view saveFailure = "Failed to save map local rules";
    static constexpr std::string_view loadFailure = "Failed to load map local rules";
    static std::vector<MapLocalRule> read(const UUID& space, Database& db) { return RuleReads::mapLocalRules(space, db); }
};
template <>
struct KindOf<RewriteRule> {
    using Record = RewriteRuleRecord;
    static constexpr RuleTree::Kind kind = RuleTree::Kind::rewrite;
    static constexpr std::string_view saveFailure = "Failed to save rewrite rules";
    static constexpr std::string_view loadFailure = "Failed to load rewrite rules";
    static std::vector<RewriteRule> read(const UUID& space, Database& db) { return RuleReads::rewriteRules(space, db); }
};

// Calls `f` with std::type_identity of the kind's record.
template <class F>
decltype(auto) withRecord(RuleTree::Kind kind, F&& f) {
    switch (kind) {
        case RuleTree::Kind::mapLocal: return f(std::type_identity<MapLocalRuleRecord>{});
        case RuleTree::Kind::rewrite: return f(std::type_identity<RewriteRuleRecord>{});
        case RuleTree::Kind::breakpoint: break;
    }
    return f(std::type_identity<BreakpointRuleRecord>{});
}

// The row of the rule, by id alone: its folder and place.
void updateRulePlace(RuleTree::Kind kind, const UUID& id, const std::optional<UUID>& folderID, std::int64_t sortOrder,
                     Database& db);
void updateRuleSortOrder(RuleTree::Kind kind, const UUID& id, std::int64_t sortOrder, Database& db);
void deleteRule(RuleTree::Kind kind, const UUID& id, Database& db);
void updateFolderPlace(const UUID& id, const std::optional<UUID>& parentFolderID, std::int64_t sortOrder, Database& db);
void updateFolderSortOrder(const UUID& id, std::int64_t sortOrder, Database& db);

}  // namespace vyre::rulestore
