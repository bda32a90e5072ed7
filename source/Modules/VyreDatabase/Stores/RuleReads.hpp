#pragma once

// A Space's stored rules in the two shapes the rest of the program works
// with: its RuleTree (folders, places, order and each rule's own switch) and
// the engine rules of each kind in tree order. ActiveRules bundles both: the
// rule set the proxy engines load for the active Space.
//
// An engine rule's `isEnabled` is the row's own; whether its folders switch
// it off is read from the tree (RuleTree::appliedRules). Reading never fails
// on a stored value: other match modes read as glob, other response sources
// as a local file, a body that is not UTF-8 as none, headers or actions that
// do not read as none, a missing file binding as an empty path. Only the
// database's errors (a failing query, a row that does not decode) end a read.
//
//     auto rules = co_await pool->asyncRead([space](Database& db) { return RuleReads::activeRules(space, db); });

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Database/Statement.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"
#include "VyreFoundation/Trees/RuleTree.hpp"

namespace vyre {

struct ActiveRules {
    UUID spaceID;
    std::vector<BreakpointRule> breakpoints;
    std::vector<MapLocalRule> mapLocal;
    std::vector<RewriteRule> rewrite;
    RuleTree tree;  // the tree that ordered the three lists
};

namespace RuleReads {

// Reads only the place columns of the rules, never their content.
RuleTree ruleTree(const UUID& spaceID, Database& db);
// The tree and the three kinds, all from one tree (eight queries).
ActiveRules activeRules(const UUID& spaceID, Database& db);

// Each kind in the order of `tree` (built when none is given); a rule the
// tree does not list comes after the listed ones, in query order.
std::vector<BreakpointRule> breakpointRules(const UUID& spaceID, Database& db,
                                            const std::optional<RuleTree>& tree = std::nullopt);
std::vector<MapLocalRule> mapLocalRules(const UUID& spaceID, Database& db,
                                        const std::optional<RuleTree>& tree = std::nullopt);
std::vector<RewriteRule> rewriteRules(const UUID& spaceID, Database& db,
                                      const std::optional<RuleTree>& tree = std::nullopt);

// The schema documents of the Space's map local rules that have one.
std::unordered_map<UUID, Blob> mapLocalSchemas(const UUID& spaceID, Database& db);
// Every map local rule, of any Space, that has a match limit (whatever its value).
std::unordered_set<UUID> limitedMapLocalRuleIDs(Database& db);

}  // namespace RuleReads

}  // namespace vyre
