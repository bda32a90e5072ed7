#include "VyreCoreKit/LiveControl/ControlReads.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>

#include "Platform/JSON/JSONReader.hpp"
#include "ProxyEngine/Rules/TransactionRuleSource.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"
#include "VyreFoundation/Requests/OrderedRequestHeader.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre {

namespace {

template <class Rule>
const UUID& idOf(const Rule& rule) {
    return rule.id;
}

template <class Rule>
std::optional<std::size_t> indexOf(const std::vector<Rule>& rules, const UUID& id) {
    const auto found = std::find_if(rules.begin(), rules.end(), [&](const Rule& rule) { return rule.id == id; });
    if (found == rules.end()) return std::nullopt;
    return std::size_t(found - rules.begin());
}

// Runs `action` on the first list holding the id, in lookup order.
template <class Action>
std::optional<AnyRule> onFirst(RuleLists& lists, const UUID& id, Action&& action) {
    if (const auto at = indexOf(lists.breakpoints, id)) return action(lists.breakpoints, *at);
    if (const auto at = indexOf(lists.mapLocal, id)) return action(lists.mapLocal, *at);
    if (const auto at = indexOf(lists.rewrite, id)) return action(lists.rewrite, *at);
    return std::nullopt;
}

std::string unknownFolderText(const UUID& id) {
    return "No folder in the active Space has id " + id.uuidString() + ". Call list_rules for current ids.";
}

void collectFolders(const RuleTree& tree, const std::optional<UUID>& parent, RuleTreeReads::FolderListing& listing) {
    for (const auto& item : tree.children(parent)) {
        if (!item.isFolder()) {
            if (parent) listing.ruleFolderIDs[item.id()] = *parent;
            continue;
        }
        try {
            listing.folders.push_back(RuleTreeReads::folderInfo(tree, item.id()));
        } catch (const ControlFailure&) {
            // A folder whose info cannot be built is not listed.
        }
        collectFolders(tree, item.id(), listing);
    }
}

}  // namespace

// --- The active Space --------------------------------------------------------

ActiveSpace activeSpace(Database& db) {
    const auto configuration = findRecord<ConfigurationRecord>(db, std::int64_t{1});
    const UUID id = configuration ? configuration->activeSpaceId : Space::defaultID;
    const auto space = findRecord<SpaceRecord>(db, id);
    return {id, space ? space->name : std::string("Space")};
}

// --- Rule lists ------------------------------------------------------------

std::optional<AnyRule> RuleLists::rule(const UUID& id) const {
    if (const auto at = indexOf(breakpoints, id)) return AnyRule(breakpoints[*at]);
    if (const auto at = indexOf(mapLocal, id)) return AnyRule(mapLocal[*at]);
    if (const auto at = indexOf(rewrite, id)) return AnyRule(rewrite[*at]);
    return std::nullopt;
}

void RuleLists::append(const AnyRule& rule) {
    std::visit(
        [this](const auto& value) {
            using Rule = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Rule, BreakpointRule>) breakpoints.push_back(value);
            else if constexpr (std::is_same_v<Rule, MapLocalRule>) mapLocal.push_back(value);
            else rewrite.push_back(value);
        },
        rule.value());
}

std::optional<AnyRule> RuleLists::setEnabled(bool enabled, const UUID& id) {
    return onFirst(*this, id, [enabled](auto& list, std::size_t at) {
        list[at].isEnabled = enabled;
        return AnyRule(list[at]);
    });
}

std::optional<AnyRule> RuleLists::remove(const UUID& id) {
    return onFirst(*this, id, [](auto& list, std::size_t at) {
        AnyRule removed(list[at]);
        list.erase(list.begin() + std::ptrdiff_t(at));
        return removed;
    });
}

std::string AnyRules::kindName(const AnyRule& rule) {
    if (rule.as<BreakpointRule>()) return "Breakpoint";
    if (rule.as<MapLocalRule>()) return "Map Local";
    return "Rewrite";
}

RuleTree::Kind AnyRules::treeKind(const AnyRule& rule) {
    if (rule.as<BreakpointRule>()) return RuleTree::Kind::breakpoint;
    if (rule.as<MapLocalRule>()) return RuleTree::Kind::mapLocal;
    return RuleTree::Kind::rewrite;
}

AnyRule AnyRules::settingEnabled(const AnyRule& rule, bool enabled) {
    return std::visit(
        [enabled](auto value) -> AnyRule {
            value.isEnabled = enabled;
            return AnyRule(std::move(value));
        },
        rule.value());
}

std::string curlyQuoted(std::string_view text) { return "\u201C" + std::string(text) + "\u201D"; }

// --- Rule tree ---------------------------------------------------------------

RuleFolderInfo RuleTreeReads::folderInfo(const RuleTree& tree, const UUID& id) {
    const auto* folder = tree.folder(id);
    if (!folder) throw ControlFailure(unknownFolderText(id));
    return RuleFolderInfo{id, folder->name, tree.parentFolderID(RuleTree::Item::folder(id)), folder->isEnabled,
                          tree.agentFolderID() == id};
}

RuleTreeReads::FolderListing RuleTreeReads::folderListing(const RuleTree& tree) {
    FolderListing listing;
    collectFolders(tree, std::nullopt, listing);
    return listing;
}

std::set<UUID> RuleTreeReads::inactiveRuleIDs(const RuleTree& tree) {
    std::set<UUID> inactive;
    for (const auto kind : {RuleTree::Kind::mapLocal, RuleTree::Kind::rewrite, RuleTree::Kind::breakpoint}) {
        for (const auto& applied : tree.appliedRules(kind)) {
            if (!applied.isActive) inactive.insert(applied.id);
        }
    }
    return inactive;
}

std::vector<VyreRulesFile::Item> RuleTreeReads::rulesFileItems(const RuleTree& tree, const std::optional<UUID>& parent,
                                                               const RuleLists& lists) {
    std::vector<VyreRulesFile::Item> items;
    for (const auto& item : tree.children(parent)) {
        if (!item.isFolder()) {
            if (auto rule = lists.rule(item.id())) items.push_back({std::move(*rule)});
            continue;
        }
        const auto* folder = tree.folder(item.id());
        if (!folder) continue;
        items.push_back({VyreRulesFile::Folder{folder->name, folder->isEnabled, rulesFileItems(tree, item.id(), lists)}});
    }
    return items;
}

std::optional<std::vector<VyreRulesFile::Item>> RuleTreeReads::rulesFileItemsOf(const RuleTree& tree,
                                                                                 const std::optional<UUID>& folderID,
                                                                                 const RuleLists& lists) {
    if (!folderID) return rulesFileItems(tree, std::nullopt, lists);
    const auto* folder = tree.folder(*folderID);
    if (!folder) return std::nullopt;
    std::vector<VyreRulesFile::Item> items;
    items.push_back({VyreRulesFile::Folder{folder->name, folder->isEnabled, rulesFileItems(tree, *folderID, lists)}});
    return items;
}

// --- Map local from a capture -------------------------------------------------

MapLocalRule mapLocalRule(const HttpTransaction& transaction, const MapLocalOverrides& overrides) {
    MapLocalRule rule = mapLocalRuleFromTransaction(transaction);
    if (overrides.name) rule.name = *overrides.name;
    if (overrides.body) {
        rule.responseSource = ResponseSource::inlineBody;
        rule.responseBody = *overrides.body;
    }
    if (rule.responseSource != ResponseSource::inlineBody)
        throw ControlFailure("That response body isn't text, so pass `body` with the response the mock should serve.");
    if (overrides.statusCode) rule.statusCode = *overrides.statusCode;
    if (overrides.contentType) rule.responseContentType = *overrides.contentType;
    if (overrides.headers) rule.responseHeaders.assign(overrides.headers->begin(), overrides.headers->end());
    rule.matchLimit = overrides.matchLimit;
    return rule;
}

// --- Request library ----------------------------------------------------------

std::vector<OrderedHeader> RequestLibraryReads::headers(std::string_view headersData) {
    std::vector<OrderedHeader> headers;
    for (auto& header : decodeJSON<std::vector<OrderedRequestHeader>>(headersData))
        headers.push_back({std::move(header.name), std::move(header.value)});
    return headers;
}

SavedRequestRecord RequestLibraryReads::record(const SavedRequest& row) {
    SavedRequestRecord record;
    record.id = row.id;
    record.collectionID = row.collectionId;
    record.name = row.name;
    record.method = row.method;
    record.url = row.urlString;
    record.headers = headers(row.headersData.view());
    if (row.bodyData) record.body = row.bodyData->bytes;
    return record;
}

std::vector<UUID> RequestLibraryReads::collectionIDs(const std::optional<UUID>& parent, const CollectionTree& tree) {
    std::vector<UUID> ids;
    for (const auto& item : tree.children(parent)) {
        if (!item.isFolder()) continue;
        ids.push_back(item.id());
        for (const auto& below : collectionIDs(item.id(), tree)) ids.push_back(below);
    }
    return ids;
}

std::vector<RequestCollection> RequestLibraryReads::collections(const UUID& spaceID, Database& db) {
    const CollectionTree tree = CollectionStore::tree(spaceID, db);
    std::vector<SavedRequest> rows;
    for (auto& row : Query<SavedRequest>().fetchAll(db)) {
        if (tree.collection(row.collectionId)) rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const SavedRequest& a, const SavedRequest& b) {
        if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
        if (a.createdAtTimeInterval != b.createdAtTimeInterval) return a.createdAtTimeInterval < b.createdAtTimeInterval;
        return a.id.uuidString() < b.id.uuidString();
    });
    std::unordered_map<UUID, std::vector<SavedRequestRecord>> byCollection;
    for (const auto& row : rows) byCollection[row.collectionId].push_back(record(row));

    std::vector<RequestCollection> collections;
    for (const auto& id : collectionIDs(std::nullopt, tree)) {
        const auto* collection = tree.collection(id);
        if (!collection) continue;
        RequestCollection value{id, tree.parentID(CollectionTree::Item::folder(id)), collection->name, {}};
        if (auto found = byCollection.find(id); found != byCollection.end()) value.requests = std::move(found->second);
        collections.push_back(std::move(value));
    }
    return collections;
}

// --- Sessions -----------------------------------------------------------------

SessionSummary sessionSummary(const CaptureRunSummary& run) {
    SessionSummary summary;
    summary.id = run.id;
    summary.name = run.name;
    summary.kind = run.sessionType == SessionType::recorded ? SessionSummary::Kind::recording
                                                             : SessionSummary::Kind::snapshot;
    summary.startedAt = run.startedAt;
    summary.completedAt = run.completedAt;
    summary.transactionCount = run.transactionCount;
    summary.tags = run.tags;
    summary.environment = run.environment;
    summary.device = run.deviceLabel;
    summary.notes = run.notes;
    summary.ruleCount = run.ruleCount;
    summary.isPinned = run.isPinned;
    return summary;
}

CaptureMetadata captureMetadata(const SessionMetadata& session) {
    CaptureMetadata metadata;
    metadata.name = session.name.value_or("");
    metadata.tags = session.tags;
    metadata.environment = session.environment.value_or("");
    metadata.deviceLabel = session.device.value_or("");
    metadata.notes = session.notes.value_or("");
    return metadata;
}

CapturedRuleSet capturedRuleSet(const RuleLists& lists, const std::set<UUID>& inactiveRuleIDs,
                                const std::optional<RuleTree>& tree, bool breakpointsArmed) {
    const auto applies = [&](const auto& rule) { return rule.isEnabled && !inactiveRuleIDs.contains(rule.id); };
    CapturedRuleSet set;
    if (breakpointsArmed) {
        for (const auto& rule : lists.breakpoints) {
            if (applies(rule) && (rule.interceptRequest || rule.interceptResponse)) set.breakpointRules.push_back(rule);
        }
    }
    for (const auto& rule : lists.rewrite) {
        const bool effective =
            std::any_of(rule.actions.begin(), rule.actions.end(), [](const auto& action) { return action.isEffective(); });
        if (applies(rule) && effective) set.rewriteRules.push_back(rule);
    }
    for (const auto& rule : lists.mapLocal) {
        if (applies(rule)) set.mapLocalRules.push_back(rule);
    }
    if (tree) {
        const auto addPath = [&](const UUID& id) {
            if (auto path = tree->folderPath(id)) set.folderPaths[id] = std::move(*path);
        };
        for (const auto& rule : set.breakpointRules) addPath(rule.id);
        for (const auto& rule : set.rewriteRules) addPath(rule.id);
        for (const auto& rule : set.mapLocalRules) addPath(rule.id);
    }
    return set;
}

}  // namespace vyre
