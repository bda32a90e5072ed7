#pragma once

// One Space's rules in their folders: folders nest to any depth, folders and
// rules are ordered among their siblings, and a switched-off folder switches
// off everything inside it. The tree gives the rules in tree order with
// their effective state, the items under any folder, lookups, folder paths,
// and the agent folder (where AI clients' rules go) with the rules inside
// it. It holds no rule content; it is built from the stored rows and then
// only read. Safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreFoundation/Trees/FolderHierarchy.hpp"
#include "VyreFoundation/Trees/TreeItem.hpp"

namespace vyre {

struct RuleItemNames {
    static constexpr std::string_view folder = "folder";
    static constexpr std::string_view leaf = "rule";
};

class RuleTree {
public:
    enum class Kind : std::uint8_t { mapLocal, rewrite, breakpoint };

    struct Rule {
        UUID id;
        Kind kind = Kind::mapLocal;
        std::optional<UUID> folderID;  // as stored; none at the top level
        std::int64_t sortOrder = 0;
        bool isEnabled = true;  // the rule's own switch
        friend bool operator==(const Rule&, const Rule&) = default;
    };

    struct Folder {
        UUID id;
        std::optional<UUID> parentFolderID;  // as stored
        std::string name;
        std::int64_t sortOrder = 0;
        bool isEnabled = true;
        bool isAgentFolder = false;
        double createdAt = 0;  // seconds since 2001
        friend bool operator==(const Folder&, const Folder&) = default;
    };

    // Whether a rule acts: it and every folder around it are switched on.
    struct AppliedRule {
        UUID id;
        bool isActive = false;
        friend bool operator==(const AppliedRule&, const AppliedRule&) = default;
    };

    struct OrderedRule {
        Rule rule;
        bool foldersEnabled = true;  // every enclosing folder is on (not the rule's own switch)
        friend bool operator==(const OrderedRule&, const OrderedRule&) = default;
    };

    // A folder (folder item) or a rule (leaf item); in JSON
    // {"folder":{"_0":id}} or {"rule":{"_0":id}}.
    using Item = TreeItem<RuleItemNames>;

    // The name the agent folder gets when it is made; the tree itself finds
    // it by its flag.
    static constexpr std::string_view agentFolderName = "Agent changes";

    RuleTree() = default;
    // Every folder and rule of the Space, in any order. A rule whose folder
    // is missing stands at the top level; folders are placed where the
    // repaired hierarchy puts them; repeated ids keep their first row.
    RuleTree(const std::vector<Folder>& folders, const std::vector<Rule>& rules);

    // The rules of one kind in tree order with their effective state.
    std::vector<AppliedRule> appliedRules(Kind kind) const;
    // The items directly inside a folder (the top level for nothing), in
    // sibling order; empty for a folder with no entries or not in the tree.
    const std::vector<Item>& children(const std::optional<UUID>& folderID) const;
    const Folder* folder(const UUID& id) const;
    const Rule* rule(const UUID& id) const;
    // The folder that directly contains the item, as the tree places it.
    std::optional<UUID> parentFolderID(const Item& item) const;
    std::optional<std::int64_t> sortOrder(const Item& item) const;
    // The position for a new last entry of a folder (0 when it has none);
    // nothing when the last position already is the largest integer.
    std::optional<std::int64_t> nextSortOrder(const std::optional<UUID>& folderID) const;
    // "Outer/Inner" for a rule in Inner inside Outer; nothing at the top level.
    std::optional<std::string> folderPath(const UUID& ruleID) const;
    // Whether `id` is `ancestor` or lies inside it at any depth.
    bool isSameOrDescendant(const UUID& id, const UUID& ancestor) const {
        return hierarchy_.isSelfOrAncestor(ancestor, id);
    }
    // Every rule inside the folder at any depth, in tree order.
    std::vector<UUID> ruleIDs(const UUID& folderID) const;
    // Every folder inside the folder at any depth, each before its contents.
    std::vector<UUID> folderIDs(const UUID& folderID) const;
    // Every folder id, ascending by id text.
    std::vector<UUID> sortedFolderIDs() const;

    const std::vector<OrderedRule>& ordered() const { return ordered_; }
    const std::unordered_map<std::optional<UUID>, std::vector<Item>>& childrenByParent() const { return children_; }
    const FolderHierarchy& hierarchy() const { return hierarchy_; }
    const std::unordered_map<UUID, Folder>& foldersByID() const { return foldersByID_; }
    const std::unordered_map<UUID, Rule>& rulesByID() const { return rulesByID_; }
    const std::optional<UUID>& agentFolderID() const { return agentFolderID_; }
    const std::unordered_set<UUID>& agentRuleIDs() const { return agentRuleIDs_; }

    // Trees are equal when their folders and rules are.
    friend bool operator==(const RuleTree& a, const RuleTree& b) {
        return a.foldersByID_ == b.foldersByID_ && a.rulesByID_ == b.rulesByID_;
    }

private:
    std::vector<OrderedRule> ordered_;
    std::unordered_map<std::optional<UUID>, std::vector<Item>> children_;
    FolderHierarchy hierarchy_;
    std::unordered_map<UUID, Folder> foldersByID_;
    std::unordered_map<UUID, Rule> rulesByID_;
    std::optional<UUID> agentFolderID_;
    std::unordered_set<UUID> agentRuleIDs_;
};

// A request to put one rule into one folder (never the top level).
struct RulePlacement {
    UUID ruleID;
    UUID folderID;
    friend bool operator==(const RulePlacement&, const RulePlacement&) = default;
};

// Keys "ruleID" and "folderID", both required.
template <>
struct JSONCoding<RulePlacement> {
    static void write(JSONWriter& writer, const RulePlacement& placement) {
        writer.beginObject().member("ruleID", placement.ruleID).member("folderID", placement.folderID).endObject();
    }
    static RulePlacement read(const JSONReader& reader) {
        return {reader.read<UUID>("ruleID"), reader.read<UUID>("folderID")};
    }
};

}  // namespace vyre

template <>
struct std::hash<vyre::RulePlacement> {
    std::size_t operator()(const vyre::RulePlacement& placement) const noexcept {
        return std::hash<vyre::UUID>()(placement.ruleID) * 31 + std::hash<vyre::UUID>()(placement.folderID);
    }
};
