#include "VyreFoundation/Trees/RuleTree.hpp"

#include <algorithm>
#include <variant>

namespace vyre {

namespace {

// One entry of a sibling list while the tree is built.
using Node = std::variant<RuleTree::Folder, RuleTree::Rule>;

FolderHierarchy::SiblingKey keyOf(const Node& node) {
    return std::visit([](const auto& entry) { return FolderHierarchy::SiblingKey{entry.sortOrder, entry.id}; }, node);
}

}  // namespace

RuleTree::RuleTree(const std::vector<Folder>& folders, const std::vector<Rule>& rules) {
    std::vector<FolderHierarchy::Entry> entries;
    entries.reserve(folders.size());
    for (const auto& folder : folders) entries.push_back({folder.id, folder.parentFolderID});
    hierarchy_ = FolderHierarchy(entries);

    std::unordered_map<std::optional<UUID>, std::vector<Node>> lists;
    for (const auto& folder : folders) lists[hierarchy_.parentID(folder.id)].emplace_back(folder);
    for (const auto& rule : rules) lists[hierarchy_.knownParentID(rule.folderID)].emplace_back(rule);
    for (auto& [parent, list] : lists) {
        std::stable_sort(list.begin(), list.end(), [](const Node& a, const Node& b) {
            return FolderHierarchy::isInSiblingOrder(keyOf(a), keyOf(b));
        });
        auto& items = children_[parent];
        items.reserve(list.size());
        for (const auto& node : list) {
            if (const auto* folder = std::get_if<Folder>(&node)) {
                items.push_back(Item::folder(folder->id));
            } else {
                items.push_back(Item::leaf(std::get<Rule>(node).id));
            }
        }
    }

    // Tree order: depth first from the top level, a folder's rules at the
    // folder's place among its siblings.
    struct Level {
        const std::vector<Node>* nodes;
        std::size_t next;
        bool foldersEnabled;
    };
    const auto listOf = [&](const std::optional<UUID>& parent) { return &treewalk::listOrEmpty(lists, parent); };
    std::vector<Level> stack = {{listOf(std::nullopt), 0, true}};
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.nodes->size()) {
            stack.pop_back();
            continue;
        }
        const Node& node = (*level.nodes)[level.next++];
        if (const auto* rule = std::get_if<Rule>(&node)) {
            ordered_.push_back({*rule, level.foldersEnabled});
        } else {
            const auto& folder = std::get<Folder>(node);
            stack.push_back({listOf(folder.id), 0, level.foldersEnabled && folder.isEnabled});
        }
    }

    for (const auto& folder : folders) foldersByID_.emplace(folder.id, folder);
    for (const auto& rule : rules) rulesByID_.emplace(rule.id, rule);

    const Folder* agent = nullptr;
    for (const auto& folder : folders) {
        if (!folder.isAgentFolder) continue;
        if (!agent || folder.createdAt < agent->createdAt || (folder.createdAt == agent->createdAt && folder.id < agent->id))
            agent = &folder;
    }
    if (agent) {
        agentFolderID_ = agent->id;
        const auto inside = ruleIDs(agent->id);
        agentRuleIDs_.insert(inside.begin(), inside.end());
    }
}

std::vector<RuleTree::AppliedRule> RuleTree::appliedRules(Kind kind) const {
    std::vector<AppliedRule> applied;
    for (const auto& [rule, foldersEnabled] : ordered_) {
        if (rule.kind == kind) applied.push_back({rule.id, foldersEnabled && rule.isEnabled});
    }
    return applied;
}

const std::vector<RuleTree::Item>& RuleTree::children(const std::optional<UUID>& folderID) const {
    return treewalk::listOrEmpty(children_, folderID);
}

const RuleTree::Folder* RuleTree::folder(const UUID& id) const { return treewalk::find(foldersByID_, id); }

const RuleTree::Rule* RuleTree::rule(const UUID& id) const { return treewalk::find(rulesByID_, id); }

std::optional<UUID> RuleTree::parentFolderID(const Item& item) const {
    if (item.isFolder()) return hierarchy_.parentID(item.id());
    const Rule* found = rule(item.id());
    return found ? hierarchy_.knownParentID(found->folderID) : std::nullopt;
}

std::optional<std::int64_t> RuleTree::sortOrder(const Item& item) const {
    return treewalk::sortOrder(item, foldersByID_, rulesByID_);
}

std::optional<std::int64_t> RuleTree::nextSortOrder(const std::optional<UUID>& folderID) const {
    return treewalk::nextSortOrder(children(folderID), [this](const Item& item) { return sortOrder(item); });
}

std::optional<std::string> RuleTree::folderPath(const UUID& ruleID) const {
    const Rule* found = rule(ruleID);
    if (!found) return std::nullopt;
    std::vector<std::string_view> names;
    for (auto current = hierarchy_.knownParentID(found->folderID); current; current = hierarchy_.parentID(*current)) {
        const Folder* enclosing = folder(*current);
        names.push_back(enclosing ? std::string_view(enclosing->name) : std::string_view());
    }
    if (names.empty()) return std::nullopt;
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!path.empty() || it != names.rbegin()) path += '/';
        path += *it;
    }
    return path;
}

std::vector<UUID> RuleTree::ruleIDs(const UUID& folderID) const {
    return treewalk::leafIDs<Item>(folderID, [this](const UUID& parent) -> const std::vector<Item>& { return children(parent); });
}

std::vector<UUID> RuleTree::folderIDs(const UUID& folderID) const {
    return treewalk::folderIDs<Item>(folderID, [this](const UUID& parent) -> const std::vector<Item>& { return children(parent); });
}

std::vector<UUID> RuleTree::sortedFolderIDs() const { return treewalk::sortedKeys(foldersByID_); }

}  // namespace vyre
