#pragma once

// The rules of each Space: the breakpoint, map local and rewrite rules with
// their places in the Space's rule tree (folders and the one sort-order
// sequence that folders and rules of all kinds share under each parent),
// the map local file bindings (kept on this machine only) and schemas, the
// rule folders, the order normalisation pass and the muted hosts.
//
// Replacing a kind's list keeps the listed rules in the tree: kept rules take
// over, in list order, the tree positions the kind's kept rules held in tree
// order; new rules go to the end of the top level; missing ones are deleted
// (with their binding and schema). Every structural change checks the whole
// request against the tree read at the start of its write transaction, then
// renumbers the changed parents 0, 1, 2 ... writing only rows that change.
//
// Writes to a Space's synchronised rows (rules, schemas, folders) first ask
// the Space write gate (SpaceWriteAccess) inside their transaction: a Space
// that may not be written fails with SpacePersistenceError workspaceReadOnly
// (spaceUnavailable when it does not exist). File bindings and muted hosts are
// this user's own and are not gated. The normalisation pass skips such Spaces.
//
// Each public operation opens its own transaction on the pool and blocks;
// the forms taking a Database& run inside the caller's (an asyncWrite from
// the main thread). The save forms and the loads never throw: they log under
// "RuleStore" ("Failed to save breakpoint rules: <error>") and return.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Database/Statement.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Rules/BreakpointRule.hpp"
#include "ProxyEngine/Rules/MapLocalRule.hpp"
#include "ProxyEngine/Rules/RewriteRule.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreFoundation/Trees/RuleTree.hpp"

namespace vyre {

// A rule's kind and name, as the digests of a Space list them.
struct RuleDigest {
    RuleTree::Kind kind = RuleTree::Kind::mapLocal;
    std::string name;
    friend bool operator==(const RuleDigest&, const RuleDigest&) = default;
};

class RuleStore {
public:
    explicit RuleStore(std::shared_ptr<DatabasePool> database,
                       std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard())
        : database_(std::move(database)), sync_(std::move(sync)) {}

    const std::shared_ptr<DatabasePool>& database() const { return database_; }

    // --- Rules of one kind ---------------------------------------------------
    // The Space's stored rules of the kind after the write, in tree order.
    // Throws RulePersistenceError duplicateRuleIdentifier (before touching the
    // database) or ruleBelongsToAnotherSpace, the write gate's error, and
    // database errors; a failed call leaves the database as it was.
    std::vector<BreakpointRule> replaceBreakpointRules(const std::vector<BreakpointRule>& rules, const UUID& space) const;
    std::vector<MapLocalRule> replaceMapLocalRules(const std::vector<MapLocalRule>& rules, const UUID& space) const;
    std::vector<RewriteRule> replaceRewriteRules(const std::vector<RewriteRule>& rules, const UUID& space) const;
    std::vector<BreakpointRule> replaceBreakpointRules(const std::vector<BreakpointRule>& rules, const UUID& space, Database& db) const;
    std::vector<MapLocalRule> replaceMapLocalRules(const std::vector<MapLocalRule>& rules, const UUID& space, Database& db) const;
    std::vector<RewriteRule> replaceRewriteRules(const std::vector<RewriteRule>& rules, const UUID& space, Database& db) const;

    // The replace, best effort. Saving map local rules also binds each
    // file-backed rule with a non-blank path to that path (as given) and
    // unbinds the others; it reads nothing back.
    void saveBreakpointRules(const std::vector<BreakpointRule>& rules, const UUID& space) const;
    void saveMapLocalRules(const std::vector<MapLocalRule>& rules, const UUID& space) const;
    void saveRewriteRules(const std::vector<RewriteRule>& rules, const UUID& space) const;

    // Binds the rule to the file (a path blank after trimming, or none,
    // unbinds it); returns the rule with its new path. Throws
    // mapLocalRuleUnavailable (no such rule in the Space) and
    // mapLocalRuleRequiresLocalFile (a path for a rule that serves no file).
    MapLocalRule setMapLocalFileBinding(const std::optional<std::string>& path, const UUID& rule, const UUID& space) const;
    MapLocalRule setMapLocalFileBinding(const std::optional<std::string>& path, const UUID& rule, const UUID& space,
                                        Database& db) const;
    // Sets (bytes) or removes (none) the schema of each listed map local rule
    // of the Space; ids of anything else are ignored.
    void setMapLocalSchemas(const std::map<UUID, std::optional<Blob>>& schemas, const UUID& space) const;
    void setMapLocalSchemas(const std::map<UUID, std::optional<Blob>>& schemas, const UUID& space, Database& db) const;

    // --- Reads ---------------------------------------------------------------
    // In tree order, each with its own switch; map local rules with their
    // bound path (empty without one). The loads log a failure and give none.
    std::vector<BreakpointRule> loadBreakpointRules(const UUID& space) const;
    std::vector<MapLocalRule> loadMapLocalRules(const UUID& space) const;
    std::vector<RewriteRule> loadRewriteRules(const UUID& space) const;
    std::vector<BreakpointRule> breakpointRules(const UUID& space) const;
    std::vector<MapLocalRule> mapLocalRules(const UUID& space) const;
    std::vector<RewriteRule> rewriteRules(const UUID& space) const;
    // Map local rules, then rewrite, then breakpoint rules, each kind in tree order.
    std::vector<RuleDigest> loadRuleDigests(const UUID& space) const;
    // Rules of all kinds per Space; Spaces without rules have no entry.
    std::unordered_map<UUID, std::int64_t> countRulesBySpace() const;
    // The rule's path, or none; mapLocalRuleUnavailable when the Space has no such rule.
    std::optional<std::string> mapLocalFileBinding(const UUID& rule, const UUID& space) const;
    static std::optional<std::string> mapLocalFileBinding(const UUID& rule, const UUID& space, Database& db);
    std::unordered_map<UUID, Blob> mapLocalSchemas(const UUID& space) const;
    // The schema stored under the rule id, whatever its Space.
    std::optional<Blob> mapLocalSchema(const UUID& rule) const;
    static std::optional<Blob> mapLocalSchema(const UUID& rule, Database& db);
    RuleTree ruleTree(const UUID& space) const;

    // --- Rule folders and the tree ---------------------------------------------
    // Throw RulePersistenceError (ruleFolderUnavailable, ruleTreeItemUnavailable,
    // folderCannotContainItself, agentFolderIsFixed), the write gate's error
    // and database errors, having written nothing.

    // A new enabled folder at the end of its parent (the top level without one).
    void createRuleFolder(const UUID& id, const std::string& name, const std::optional<UUID>& parentFolderID,
                          bool isAgentFolder, const UUID& space) const;
    void createRuleFolder(const UUID& id, const std::string& name, const std::optional<UUID>& parentFolderID,
                          bool isAgentFolder, const UUID& space, Database& db) const;
    // The agent folder keeps its name.
    void renameRuleFolder(const UUID& id, const std::string& name, const UUID& space) const;
    void setRuleFolderEnabled(const UUID& id, bool isEnabled, const UUID& space) const;
    void setRuleFolderEnabled(const UUID& id, bool isEnabled, const UUID& space, Database& db) const;
    // Deletes the folder, every folder below it and every rule in them.
    void deleteRuleFolder(const UUID& id, const UUID& space) const;
    void deleteRuleFolder(const UUID& id, const UUID& space, Database& db) const;
    // Puts the item at `index` among the target's other children (clamped),
    // and closes the gap it left. The agent folder keeps its place.
    void moveRuleTreeItem(const RuleTree::Item& item, const std::optional<UUID>& toFolder, std::int64_t index,
                          const UUID& space) const;
    void moveRuleTreeItem(const RuleTree::Item& item, const std::optional<UUID>& toFolder, std::int64_t index,
                          const UUID& space, Database& db) const;
    // Appends each rule to its folder, in list order; a rule placed twice
    // ends where its last placement puts it.
    void placeRules(const std::vector<RulePlacement>& placements, const UUID& space) const;
    void placeRules(const std::vector<RulePlacement>& placements, const UUID& space, Database& db) const;

    // The new child list of one parent, written against `tree` (read at the
    // start of the caller's write): every known item whose parent or sort
    // order differs from (parent, its index) is updated; unknown items are
    // skipped but keep their index.
    static void writeChildOrder(const std::vector<RuleTree::Item>& children, const std::optional<UUID>& parentFolderID,
                                const RuleTree& tree, Database& db);

    // --- Order normalisation ------------------------------------------------
    // Numbers the children of every parent of every writable Space 0, 1, 2 ...
    // in tree order (a Space without folders whose kinds each start at 0 is
    // first merged into one sequence: map local, rewrite, breakpoint), in one
    // transaction; a failure rolls every Space back and is logged.
    void normalizeRuleSortOrder() const;
    void renumberAllRuleOrders(Database& db) const;

    // --- Muted hosts --------------------------------------------------------
    // Makes the set (normalised: trimmed, lower-cased, trailing dots removed;
    // empty ones dropped) the Space's muted hosts.
    void saveMutedHosts(const std::set<std::string>& hosts, const UUID& space) const;
    void persistMutedHosts(const std::set<std::string>& hosts, const UUID& space) const;
    static void writeMutedHosts(const std::set<std::string>& hosts, const UUID& space, Database& db);
    std::set<std::string> loadMutedHosts(const UUID& space) const;

private:
    void requireWritable(const UUID& space, Database& db) const;

    std::shared_ptr<DatabasePool> database_;
    std::shared_ptr<const SyncMetadatabase> sync_;
};

}  // namespace vyre
