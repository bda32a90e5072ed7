#include "VyreCoreKit/LiveControl/LiveRules.hpp"

#include <algorithm>
#include <set>

#include "Platform/Foundation/Text.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/LiveControl/RuleImport.hpp"
#include "VyreDatabase/Stores/RuleReads.hpp"
#include "VyreFoundation/Client/UnavailableCoreClient.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"

namespace vyre {

namespace {

std::string unknownRuleText(const UUID& id) {
    return "No rule in the active Space has id " + id.uuidString() + ". Call list_rules for current ids.";
}

// The Space's three lists as stored, inside the caller's transaction.
RuleLists storedLists(const UUID& spaceID, Database& db) {
    const RuleTree tree = RuleReads::ruleTree(spaceID, db);
    return {RuleReads::breakpointRules(spaceID, db, tree), RuleReads::mapLocalRules(spaceID, db, tree),
            RuleReads::rewriteRules(spaceID, db, tree)};
}

// Makes each kind's list the Space's rules of that kind, inside the caller's write.
void replaceRules(const RuleStore& store, const RuleLists& lists, const std::set<RuleTree::Kind>& kinds,
                  const UUID& spaceID, Database& db) {
    for (const auto kind : kinds) {
        switch (kind) {
            case RuleTree::Kind::breakpoint: store.replaceBreakpointRules(lists.breakpoints, spaceID, db); break;
            case RuleTree::Kind::mapLocal: store.replaceMapLocalRules(lists.mapLocal, spaceID, db); break;
            case RuleTree::Kind::rewrite: store.replaceRewriteRules(lists.rewrite, spaceID, db); break;
        }
    }
}

// Reads the lists, edits them and writes back the kinds the edit names in one
// write transaction of the workspace writer. A replace deletes what its list
// lacks, so lists read in an earlier transaction would delete the rows the
// sync engine applied in between (and send those deletions).
template <class Edit>
auto changeRuleLists(const PersistenceManager& persistence, UUID spaceID, Edit edit) {
    auto body = [store = persistence.ruleStore(), spaceID, edit = std::move(edit)](Database& db) {
        RuleLists lists = storedLists(spaceID, db);
        auto [kinds, result] = edit(lists);
        replaceRules(store, lists, kinds, spaceID, db);
        return result;
    };
    return persistence.database()->asyncWrite(std::move(body));
}

// Rules from an AI client never name a file of this machine: a rule that
// answers from a file arrives without its path, for the user to re-point.
void dropLocalPaths(std::vector<VyreRulesFile::Item>& items) {
    for (auto& item : items) {
        if (auto* folder = std::get_if<VyreRulesFile::Folder>(&item.value)) {
            dropLocalPaths(folder->items);
            continue;
        }
        const auto& rule = std::get<AnyRule>(item.value);
        if (const auto* mapLocal = rule.as<MapLocalRule>(); mapLocal && !mapLocal->localPath.empty()) {
            MapLocalRule withoutPath = *mapLocal;
            withoutPath.localPath.clear();
            item.value = AnyRule(std::move(withoutPath));
        }
    }
}

// One store operation of an import: false when it fails, the first failure
// of the import kept in `failure` for the answer.
template <class Operation>
Task<bool> importStep(std::shared_ptr<std::exception_ptr> failure, Operation operation) {
    try {
        co_await operation();
        co_return true;
    } catch (const std::exception&) {
        if (!*failure) *failure = std::current_exception();
    }
    co_return false;
}

}  // namespace

// --- Rules -------------------------------------------------------------------------

Task<RuleInventory> LiveRules::ruleInventory() {
    auto work = [this]() -> Task<RuleInventory> {
        ProxyCoordinator& coordinator = *frame_.coordinator();
        RuleInventory inventory;
        inventory.breakpointsArmed = coordinator.breakpointEngine().isArmed();
        const auto db = frame_.database();
        if (!db) co_return inventory;
        struct Read {
            std::string spaceName;
            ActiveRules rules;
        };
        std::optional<Read> read;
        try {
            auto body = [](Database& connection) {
                const ActiveSpace space = activeSpace(connection);
                return Read{space.name, RuleReads::activeRules(space.id, connection)};
            };
            read = co_await db->asyncRead(std::move(body));
        } catch (const std::exception&) {
        }
        if (!read) co_return inventory;
        auto listing = RuleTreeReads::folderListing(read->rules.tree);
        inventory.canEdit = co_await frame_.canEdit(read->rules.spaceID);
        inventory.spaceName = read->spaceName;
        inventory.breakpoints = read->rules.breakpoints;
        inventory.mapLocal = read->rules.mapLocal;
        inventory.rewrite = read->rules.rewrite;
        const auto& agentRules = read->rules.tree.agentRuleIDs();
        inventory.agentRuleIDs = std::set<UUID>(agentRules.begin(), agentRules.end());
        inventory.inactiveRuleIDs = RuleTreeReads::inactiveRuleIDs(read->rules.tree);
        inventory.folders = std::move(listing.folders);
        inventory.ruleFolderIDs = std::move(listing.ruleFolderIDs);
        for (const auto& [id, count] : coordinator.mapLocalEngine().matchCounts()) inventory.mapLocalMatchCounts[id] = count;
        co_return inventory;
    };
    co_return co_await detail::onMainThread(std::move(work));
}

// Changes the active Space's lists in one write and reloads the proxy's rules.
Task<AnyRule> LiveRules::changeRules(ChangeStep change, bool placeInAgentFolder) {
    const SpaceWrite write = co_await frame_.beginWrite("rules");
    std::optional<RuleChange> changed;
    std::optional<std::string> failure;
    try {
        auto edit = [change = std::move(change)](RuleLists& lists) {
            RuleChange made = change(lists);
            return std::pair{std::set<RuleTree::Kind>{AnyRules::treeKind(made.touched)}, made};
        };
        changed = co_await changeRuleLists(*write.persistence, write.spaceID, std::move(edit));
    } catch (const ControlFailure& error) {
        failure = error.message;
    } catch (const std::exception& error) {
        failure = "Vyre couldn't save the change: " + catalogMessage(error);
    }
    if (failure) throw ControlFailure(std::move(*failure));
    co_await frame_.coordinator()->loadRules(write.spaceID);

    if (placeInAgentFolder) {
        failure = co_await moveIntoAgentFolder(write, changed->touched);
        co_await frame_.coordinator()->loadRules(write.spaceID);
        if (failure) throw ControlFailure(std::move(*failure));
    }
    co_await frame_.settleWrite(write);
    co_return changed->result;
}

// Puts the rule last in the agent folder, making the folder when the Space
// has none.
Task<std::optional<std::string>> LiveRules::moveIntoAgentFolder(SpaceWrite write, AnyRule rule) {
    std::optional<std::string> failure;
    try {
        // Read and moved in one write, so the index counts what the folder holds then.
        auto place = [store = write.persistence->ruleStore(), spaceID = write.spaceID, id = rule.id()](Database& db) {
            RuleTree tree = RuleReads::ruleTree(spaceID, db);
            if (!tree.agentFolderID()) {
                store.createRuleFolder(UUID::random(), std::string(RuleTree::agentFolderName), std::nullopt, true,
                                       spaceID, db);
                tree = RuleReads::ruleTree(spaceID, db);
            }
            if (!tree.agentFolderID()) throw CoreUnavailable();
            const UUID agentFolder = *tree.agentFolderID();
            std::int64_t index = 0;
            for (const auto& item : tree.children(agentFolder)) {
                if (item != RuleTree::Item::leaf(id)) ++index;
            }
            store.moveRuleTreeItem(RuleTree::Item::leaf(id), agentFolder, index, spaceID, db);
        };
        co_await write.persistence->database()->asyncWrite(std::move(place));
    } catch (const std::exception& error) {
        failure = "Vyre saved " + curlyQuoted(rule.name()) + " but couldn't put it in the Agent changes folder (" +
                  catalogMessage(error) + "). " +
                  "It is live at the top of the Rules list and isn't marked as yours; delete it with delete_rule "
                  "if you don't want it.";
    }
    co_return failure;
}

Task<AnyRule> LiveRules::addRule(AnyRule rule, std::string action, ToolClient client) {
    auto operation = [this, rule]() -> Task<AnyRule> {
        ChangeStep append = [rule](RuleLists& lists) {
            lists.append(rule);
            return RuleChange{rule, rule};
        };
        AnyRule added = co_await changeRules(std::move(append), true);
        co_return added;
    };
    co_return co_await frame_.changing<AnyRule>(std::move(client), std::move(action), std::move(operation));
}

Task<AnyRule> LiveRules::createRule(AnyRule rule, ToolClient client) {
    std::string action = "Create " + AnyRules::kindName(rule) + " rule " + curlyQuoted(rule.name());
    co_return co_await addRule(std::move(rule), std::move(action), std::move(client));
}

Task<MapLocalRule> LiveRules::createMapLocal(UUID transactionID, MapLocalOverrides overrides, ToolClient client) {
    auto operation = [this, transactionID, overrides = std::move(overrides)]() -> Task<MapLocalRule> {
        const auto bodies = frame_.coordinator()->trafficStore().bodies(transactionID);
        if (!bodies)
            throw ControlFailure("No captured transaction has id " + transactionID.uuidString() +
                                 ". It may have been cleared; call list_transactions again.");
        const auto transaction = HttpTransaction::fromBodies(*bodies);
        MapLocalRule rule = mapLocalRule(*transaction, overrides);
        ChangeStep append = [rule](RuleLists& lists) {
            lists.append(AnyRule(rule));
            return RuleChange{AnyRule(rule), AnyRule(rule)};
        };
        co_await changeRules(std::move(append), true);
        co_return rule;
    };
    co_return co_await frame_.changing<MapLocalRule>(
        std::move(client), "Create Map Local rule from a captured response", std::move(operation));
}

Task<std::string> LiveRules::ruleLabel(UUID id) const {
    const auto db = frame_.database();
    if (!db) co_return id.uuidString();
    std::optional<AnyRule> rule;
    try {
        auto body = [id](Database& connection) {
            ActiveRules rules = RuleReads::activeRules(activeSpace(connection).id, connection);
            return RuleLists{std::move(rules.breakpoints), std::move(rules.mapLocal), std::move(rules.rewrite)}.rule(id);
        };
        rule = co_await db->asyncRead(std::move(body));
    } catch (const std::exception&) {
    }
    co_return rule ? curlyQuoted(rule->name()) : id.uuidString();
}

// A change to one stored rule, its action naming the rule as it was.
Task<AnyRule> LiveRules::changeNamedRule(UUID id, NamedAction action, ChangeStep change, ToolClient client) {
    auto naming = [this, id, action = std::move(action)]() -> Task<std::string> {
        const std::string label = co_await ruleLabel(id);
        co_return action(label);
    };
    auto operation = [this, change = std::move(change)]() -> Task<AnyRule> {
        AnyRule result = co_await changeRules(change, false);
        co_return result;
    };
    co_return co_await frame_.changingNamed<AnyRule>(std::move(client), std::move(naming), std::move(operation));
}

Task<AnyRule> LiveRules::setRuleEnabled(UUID id, bool enabled, ToolClient client) {
    NamedAction action = [enabled](const std::string& rule) {
        return std::string(enabled ? "Turn on" : "Turn off") + " rule " + rule;
    };
    ChangeStep change = [id, enabled](RuleLists& lists) {
        const auto found = lists.rule(id);
        if (!found) throw ControlFailure(unknownRuleText(id));
        const auto changed = lists.setEnabled(enabled, id);
        return RuleChange{*found, *changed};
    };
    co_return co_await changeNamedRule(id, std::move(action), std::move(change), std::move(client));
}

Task<AnyRule> LiveRules::deleteRule(UUID id, ToolClient client) {
    NamedAction action = [](const std::string& rule) { return "Delete rule " + rule; };
    ChangeStep change = [id](RuleLists& lists) {
        const auto removed = lists.remove(id);
        if (!removed) throw ControlFailure(unknownRuleText(id));
        return RuleChange{*removed, *removed};
    };
    co_return co_await changeNamedRule(id, std::move(action), std::move(change), std::move(client));
}

// --- Rule folders, export and import --------------------------------------------------

// Changes the active Space's folders, then reloads the proxy's rules, also
// after a failed change.
template <class T>
Task<T> LiveRules::changeFolders(FolderChange<T> change) {
    const SpaceWrite write = co_await frame_.beginWrite("folders");
    std::optional<T> result;
    std::optional<std::string> failure;
    try {
        RuleTree tree = co_await write.persistence->loadRuleTree(write.spaceID);
        result = co_await change(write.persistence, write.spaceID, std::move(tree));
    } catch (const ControlFailure& error) {
        failure = error.message;
    } catch (const std::exception& error) {
        failure = "Vyre couldn't change the Rules folders: " + catalogMessage(error);
    }
    co_await frame_.coordinator()->loadRules(write.spaceID);
    if (failure) throw ControlFailure(std::move(*failure));
    co_await frame_.settleWrite(write);
    co_return std::move(*result);
}

// A change to one stored folder, its action naming the folder as it was.
template <class T>
Task<T> LiveRules::changeNamedFolder(UUID id, NamedAction action, FolderChange<T> change, ToolClient client) {
    auto naming = [this, id, action = std::move(action)]() -> Task<std::string> {
        const std::string label = co_await folderLabel(id);
        co_return action(label);
    };
    auto operation = [this, change = std::move(change)]() -> Task<T> {
        T result = co_await changeFolders<T>(change);
        co_return result;
    };
    co_return co_await frame_.changingNamed<T>(std::move(client), std::move(naming), std::move(operation));
}

Task<std::string> LiveRules::folderLabel(UUID id) const {
    const auto db = frame_.database();
    if (!db) co_return id.uuidString();
    std::optional<std::string> name;
    try {
        auto body = [id](Database& connection) -> std::optional<std::string> {
            const ActiveRules rules = RuleReads::activeRules(activeSpace(connection).id, connection);
            const auto* folder = rules.tree.folder(id);
            return folder ? std::optional(folder->name) : std::nullopt;
        };
        name = co_await db->asyncRead(std::move(body));
    } catch (const std::exception&) {
    }
    co_return name ? curlyQuoted(*name) : id.uuidString();
}

Task<RuleFolderInfo> LiveRules::createFolder(std::string name, std::optional<UUID> parentID, ToolClient client) {
    std::string action = "Create folder " + curlyQuoted(name);
    auto operation = [this, name = std::move(name), parentID]() -> Task<RuleFolderInfo> {
        FolderChange<RuleFolderInfo> create = [name, parentID](std::shared_ptr<PersistenceManager> persistence,
                                                               UUID spaceID, RuleTree) -> Task<RuleFolderInfo> {
            const UUID id = UUID::random();
            co_await persistence->createRuleFolder(id, name, parentID, false, spaceID);
            const RuleTree tree = co_await persistence->loadRuleTree(spaceID);
            co_return RuleTreeReads::folderInfo(tree, id);
        };
        RuleFolderInfo info = co_await changeFolders<RuleFolderInfo>(std::move(create));
        co_return info;
    };
    co_return co_await frame_.changing<RuleFolderInfo>(std::move(client), std::move(action), std::move(operation));
}

Task<RuleFolderInfo> LiveRules::updateFolder(UUID id, std::optional<std::string> name, std::optional<bool> enabled,
                                             ToolClient client) {
    NamedAction action = [](const std::string& folder) { return "Update folder " + folder; };
    FolderChange<RuleFolderInfo> update = [id, name = std::move(name), enabled](
                                              std::shared_ptr<PersistenceManager> persistence, UUID spaceID,
                                              RuleTree tree) -> Task<RuleFolderInfo> {
        const RuleFolderInfo current = RuleTreeReads::folderInfo(tree, id);
        if (name && !canonicallyEquivalent(*name, current.name))
            co_await persistence->renameRuleFolder(id, *name, spaceID);
        if (enabled && *enabled != current.isEnabled)
            co_await persistence->setRuleFolderEnabled(id, *enabled, spaceID);
        const RuleTree after = co_await persistence->loadRuleTree(spaceID);
        co_return RuleTreeReads::folderInfo(after, id);
    };
    co_return co_await changeNamedFolder<RuleFolderInfo>(id, std::move(action), std::move(update), std::move(client));
}

Task<void> LiveRules::moveItem(RuleTreeRef ref, std::optional<UUID> folderID, std::optional<std::int64_t> index,
                               ToolClient client) {
    const bool isFolder = ref.kind == RuleTreeRef::Kind::folder;
    std::string action = std::string(isFolder ? "Move folder " : "Move rule ") + ref.id.uuidString();
    auto operation = [this, ref, folderID, index, isFolder]() -> Task<void> {
        FolderChange<bool> move = [ref, folderID, index, isFolder](std::shared_ptr<PersistenceManager> persistence,
                                                                  UUID spaceID, RuleTree tree) -> Task<bool> {
            const auto item = isFolder ? RuleTree::Item::folder(ref.id) : RuleTree::Item::leaf(ref.id);
            std::int64_t count = 0;
            for (const auto& sibling : tree.children(folderID)) {
                if (sibling != item) ++count;
            }
            const std::int64_t position = index ? std::min(*index, count) : count;
            co_await persistence->moveRuleTreeItem(item, folderID, position, spaceID);
            co_return true;
        };
        co_await changeFolders<bool>(std::move(move));
    };
    co_await frame_.changing<void>(std::move(client), std::move(action), std::move(operation));
}

Task<DeletedFolder> LiveRules::deleteFolder(UUID id, bool, ToolClient client) {
    NamedAction action = [](const std::string& folder) { return "Delete folder " + folder; };
    FolderChange<DeletedFolder> remove = [id](std::shared_ptr<PersistenceManager> persistence, UUID spaceID,
                                              RuleTree tree) -> Task<DeletedFolder> {
        DeletedFolder deleted{RuleTreeReads::folderInfo(tree, id), std::int64_t(tree.ruleIDs(id).size())};
        co_await persistence->deleteRuleFolder(id, spaceID);
        co_return deleted;
    };
    co_return co_await changeNamedFolder<DeletedFolder>(id, std::move(action), std::move(remove), std::move(client));
}

Task<VyreRulesFile> LiveRules::exportRules(std::optional<UUID> folderID) {
    auto work = [this, folderID]() -> Task<VyreRulesFile> {
        const auto db = frame_.database();
        if (!db) throw ControlFailure(std::string(LiveControlFrame::needsAppText));
        std::optional<ActiveRules> rules;
        try {
            auto body = [](Database& connection) {
                return RuleReads::activeRules(activeSpace(connection).id, connection);
            };
            rules = co_await db->asyncRead(std::move(body));
        } catch (const std::exception&) {
        }
        if (!rules) throw ControlFailure(std::string(LiveControlFrame::needsAppText));
        const RuleLists lists{rules->breakpoints, rules->mapLocal, rules->rewrite};
        auto items = RuleTreeReads::rulesFileItemsOf(rules->tree, folderID, lists);
        if (!items) throw ControlFailure("No folder in the active Space has id " + folderID->uuidString() +
                                         ". Call list_rules for current ids.");
        co_return VyreRulesFile{std::move(*items)};
    };
    co_return co_await detail::onMainThread(std::move(work));
}

// The file's folders and rules copied into the Space through its store (into
// a folder inside the agent folder, made when the Space has none).
Task<ImportedRules> LiveRules::importInto(std::shared_ptr<PersistenceManager> persistence, UUID spaceID, RuleTree tree,
                                          VyreRulesFile file, std::string name) {
    std::optional<UUID> agentFolder = tree.agentFolderID();
    if (!agentFolder) {
        co_await persistence->createRuleFolder(UUID::random(), std::string(RuleTree::agentFolderName), std::nullopt,
                                               true, spaceID);
        const RuleTree reread = co_await persistence->loadRuleTree(spaceID);
        agentFolder = reread.agentFolderID();
    }

    auto failure = std::make_shared<std::exception_ptr>();
    RuleImport import;
    import.createFolder = [persistence, spaceID, failure](UUID id, std::string folderName, std::optional<UUID> parentID) {
        auto create = [=]() { return persistence->createRuleFolder(id, folderName, parentID, false, spaceID); };
        return importStep(failure, std::move(create));
    };
    import.setFolderEnabled = [persistence, spaceID, failure](UUID id, bool enabled) {
        auto set = [=]() { return persistence->setRuleFolderEnabled(id, enabled, spaceID); };
        return importStep(failure, std::move(set));
    };
    import.changeRules = [persistence, spaceID, failure](RuleImport::ListEdit edit) {
        auto change = [=]() {
            auto body = [edit](RuleLists& lists) { return std::pair{edit(lists), true}; };
            return changeRuleLists(*persistence, spaceID, std::move(body));
        };
        return importStep(failure, std::move(change));
    };
    import.itemCount = [persistence, spaceID](UUID folderID) -> Task<std::int64_t> {
        try {
            const RuleTree current = co_await persistence->loadRuleTree(spaceID);
            co_return std::int64_t(current.children(folderID).size());
        } catch (const std::exception&) {
            co_return 0;
        }
    };
    import.moveRule = [persistence, spaceID, failure](UUID ruleID, UUID folderID, std::int64_t index) {
        auto move = [=]() {
            return persistence->moveRuleTreeItem(RuleTree::Item::leaf(ruleID), folderID, index, spaceID);
        };
        return importStep(failure, std::move(move));
    };
    import.placeRules = [persistence, spaceID, failure](std::vector<RulePlacement> placements) {
        auto place = [=]() { return persistence->placeRules(placements, spaceID); };
        return importStep(failure, std::move(place));
    };

    const VyreRulesFile original = file;
    const std::optional<UUID> newFolder = co_await import.run(std::move(file), name, agentFolder);
    if (!newFolder) {
        if (*failure) std::rethrow_exception(*failure);
        throw CoreUnavailable();
    }
    const RuleTree after = co_await persistence->loadRuleTree(spaceID);
    ImportedRules imported;
    imported.folder = RuleTreeReads::folderInfo(after, *newFolder);
    imported.ruleCount = original.ruleCount();
    for (const auto& rule : original.allRules()) {
        if (const auto* mapLocal = rule.as<MapLocalRule>(); mapLocal && mapLocal->responseSource == ResponseSource::localFile)
            imported.localFileRules.push_back(mapLocal->name);
    }
    co_return imported;
}

Task<ImportedRules> LiveRules::importRules(VyreRulesFile file, std::string name, ToolClient client) {
    std::string action = "Import " + std::to_string(file.ruleCount()) + " rules from " + curlyQuoted(name);
    dropLocalPaths(file.items);
    auto operation = [this, file = std::move(file), name = std::move(name)]() -> Task<ImportedRules> {
        FolderChange<ImportedRules> import = [file, name](std::shared_ptr<PersistenceManager> persistence,
                                                          UUID spaceID, RuleTree tree) -> Task<ImportedRules> {
            ImportedRules imported = co_await importInto(std::move(persistence), spaceID, std::move(tree), file, name);
            co_return imported;
        };
        ImportedRules imported = co_await changeFolders<ImportedRules>(std::move(import));
        co_return imported;
    };
    co_return co_await frame_.changing<ImportedRules>(std::move(client), std::move(action), std::move(operation));
}

}  // namespace vyre
