// The rule store's changes to the shape of a Space's rule tree: folders,
// moves and placements. Each checks the whole request against the tree read
// at the start of its write transaction before it writes anything.

#include <algorithm>
#include <unordered_set>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyrePersistence/Rules/Internal/RuleKinds.hpp"
#include "VyrePersistence/Rules/RulePersistenceError.hpp"
#include "VyrePersistence/Rules/RuleStore.hpp"

namespace vyre {

namespace {

using E = RulePersistenceError::Case;
using Item = RuleTree::Item;

std::vector<Item> withoutItem(std::vector<Item> items, const Item& item) {
    std::erase(items, item);
    return items;
}

// Reads the folder row of the Space, applies the change, writes it back
// whole when anything changed.
template <class Change>
void updateRuleFolder(const UUID& id, const UUID& space, Database& db, Change change) {
    const auto stored = findRecord<RuleFolderRecord>(db, id);
    if (!stored || stored->spaceId != space) throw RulePersistenceError(E::ruleFolderUnavailable);
    RuleFolderRecord changed = *stored;
    change(changed);
    if (changed == *stored) return;
    upsertRecord(db, changed);
}

}  // namespace

void RuleStore::createRuleFolder(const UUID& id, const std::string& name, const std::optional<UUID>& parentFolderID,
                                 bool isAgentFolder, const UUID& space, Database& db) const {
    requireWritable(space, db);
    const RuleTree tree = RuleReads::ruleTree(space, db);
    if (parentFolderID && !tree.folder(*parentFolderID)) throw RulePersistenceError(E::ruleFolderUnavailable);
    std::optional<std::int64_t> sortOrder = tree.nextSortOrder(parentFolderID);
    if (!sortOrder) {
        // The last place already holds the largest integer: number the
        // parent from 0 rather than wrap around to the front.
        const auto& children = tree.children(parentFolderID);
        writeChildOrder(children, parentFolderID, tree, db);
        sortOrder = static_cast<std::int64_t>(children.size());
    }
    insertRecord(db, RuleFolderRecord{id, space, parentFolderID, name, true, *sortOrder, isAgentFolder,
                                      Date::now().timeIntervalSinceReferenceDate});
}

void RuleStore::createRuleFolder(const UUID& id, const std::string& name, const std::optional<UUID>& parentFolderID,
                                 bool isAgentFolder, const UUID& space) const {
    database_->write([&](Database& db) { createRuleFolder(id, name, parentFolderID, isAgentFolder, space, db); });
}

void RuleStore::renameRuleFolder(const UUID& id, const std::string& name, const UUID& space) const {
    const RuleTree tree = ruleTree(space);
    if (tree.agentFolderID() == id) throw RulePersistenceError(E::agentFolderIsFixed);
    database_->write([&](Database& db) {
        requireWritable(space, db);
        updateRuleFolder(id, space, db, [&](RuleFolderRecord& folder) { folder.name = name; });
    });
}

void RuleStore::setRuleFolderEnabled(const UUID& id, bool isEnabled, const UUID& space, Database& db) const {
    requireWritable(space, db);
    updateRuleFolder(id, space, db, [&](RuleFolderRecord& folder) { folder.isEnabled = isEnabled; });
}

void RuleStore::setRuleFolderEnabled(const UUID& id, bool isEnabled, const UUID& space) const {
    database_->write([&](Database& db) { setRuleFolderEnabled(id, isEnabled, space, db); });
}

void RuleStore::deleteRuleFolder(const UUID& id, const UUID& space, Database& db) const {
    requireWritable(space, db);
    const RuleTree tree = RuleReads::ruleTree(space, db);
    if (!tree.folder(id)) throw RulePersistenceError(E::ruleFolderUnavailable);
    const Item deleted = Item::folder(id);
    std::vector<Item> pending = {deleted};
    while (!pending.empty()) {
        const Item item = pending.back();
        pending.pop_back();
        if (item.isFolder()) {
            const auto& children = tree.children(item.id());
            pending.insert(pending.end(), children.begin(), children.end());
            deleteRecord<RuleFolderRecord>(db, item.id());
        } else if (const RuleTree::Rule* rule = tree.rule(item.id())) {
            rulestore::deleteRule(rule->kind, item.id(), db);
        }
    }
    const auto parent = tree.parentFolderID(deleted);
    writeChildOrder(withoutItem(tree.children(parent), deleted), parent, tree, db);
}

void RuleStore::deleteRuleFolder(const UUID& id, const UUID& space) const {
    database_->write([&](Database& db) { deleteRuleFolder(id, space, db); });
}

void RuleStore::moveRuleTreeItem(const Item& item, const std::optional<UUID>& toFolder, std::int64_t index,
                                 const UUID& space, Database& db) const {
    requireWritable(space, db);
    const RuleTree tree = RuleReads::ruleTree(space, db);
    if (item.isFolder()) {
        if (!tree.folder(item.id())) throw RulePersistenceError(E::ruleTreeItemUnavailable);
        if (tree.agentFolderID() == item.id()) throw RulePersistenceError(E::agentFolderIsFixed);
        if (toFolder && tree.hierarchy().isSelfOrAncestor(item.id(), *toFolder))
            throw RulePersistenceError(E::folderCannotContainItself);
    } else if (!tree.rule(item.id())) {
        throw RulePersistenceError(E::ruleTreeItemUnavailable);
    }
    if (toFolder && !tree.folder(*toFolder)) throw RulePersistenceError(E::ruleFolderUnavailable);

    const auto from = tree.parentFolderID(item);
    std::vector<Item> children = withoutItem(tree.children(toFolder), item);
    const auto position = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(children.size()));
    children.insert(children.begin() + position, item);
    writeChildOrder(children, toFolder, tree, db);
    if (from != toFolder) writeChildOrder(withoutItem(tree.children(from), item), from, tree, db);
}

void RuleStore::moveRuleTreeItem(const Item& item, const std::optional<UUID>& toFolder, std::int64_t index,
                                 const UUID& space) const {
    database_->write([&](Database& db) { moveRuleTreeItem(item, toFolder, index, space, db); });
}

void RuleStore::placeRules(const std::vector<RulePlacement>& placements, const UUID& space, Database& db) const {
    if (placements.empty()) return;
    requireWritable(space, db);
    const RuleTree tree = RuleReads::ruleTree(space, db);
    // The pending child lists, in the order their parents were first touched.
    std::vector<std::pair<std::optional<UUID>, std::vector<Item>>> pending;
    const auto listOf = [&](const std::optional<UUID>& parent) -> std::vector<Item>& {
        for (auto& [owner, list] : pending) {
            if (owner == parent) return list;
        }
        return pending.emplace_back(parent, tree.children(parent)).second;
    };
    std::unordered_map<UUID, UUID> latestFolder;
    for (const auto& placement : placements) {
        if (!tree.rule(placement.ruleID)) throw RulePersistenceError(E::ruleTreeItemUnavailable);
        if (!tree.folder(placement.folderID)) throw RulePersistenceError(E::ruleFolderUnavailable);
        const Item rule = Item::leaf(placement.ruleID);
        const auto earlier = latestFolder.find(placement.ruleID);
        const std::optional<UUID> source =
            earlier != latestFolder.end() ? std::optional(earlier->second) : tree.parentFolderID(rule);
        std::erase(listOf(source), rule);
        auto& target = listOf(placement.folderID);
        std::erase(target, rule);
        target.push_back(rule);
        latestFolder.insert_or_assign(placement.ruleID, placement.folderID);
    }
    for (const auto& [parent, children] : pending) writeChildOrder(children, parent, tree, db);
}

void RuleStore::placeRules(const std::vector<RulePlacement>& placements, const UUID& space) const {
    if (placements.empty()) return;
    database_->write([&](Database& db) { placeRules(placements, space, db); });
}

}  // namespace vyre
