#pragma once

// Copies the folders and rules of a rules file into a Space as new folders
// and new rules, through six store operations its caller supplies (so it
// holds no database and knows nothing of how folders and rules are stored).
// The copies land in a new folder "Imported – <name>" that is switched off,
// every rule with a fresh id; existing rules keep their lists, order and
// state. The first operation that answers false ends the import with
// nothing; what was done stays. Main thread; one operation at a time.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "VyreCoreKit/LiveControl/ControlReads.hpp"

namespace vyre {

struct RuleImport {
    struct Entry {
        AnyRule rule;  // already with its new id
        UUID folderID;
    };

    // Edits the Space's lists as stored and answers the kinds it changed.
    using ListEdit = std::function<std::set<RuleTree::Kind>(RuleLists& lists)>;

    std::function<Task<bool>(UUID id, std::string name, std::optional<UUID> parentID)> createFolder;
    std::function<Task<bool>(UUID id, bool enabled)> setFolderEnabled;
    // Reads the lists, runs the edit and stores the kinds it changed, in one
    // transaction: lists read earlier would drop rows written in between.
    std::function<Task<bool>(ListEdit edit)> changeRules;
    std::function<Task<std::int64_t>(UUID folderID)> itemCount;
    std::function<Task<bool>(UUID ruleID, UUID folderID, std::int64_t index)> moveRule;
    // May be absent: then each rule is moved on its own.
    std::function<Task<bool>(std::vector<RulePlacement> placements)> placeRules;

    // The new import folder's id, or nothing when an operation refused.
    Task<std::optional<UUID>> run(VyreRulesFile file, std::string name, std::optional<UUID> parentID) const;
    Task<bool> addItems(std::vector<VyreRulesFile::Item> items, UUID folderID, std::vector<Entry>& entries) const;
};

// "Imported – " (an en dash between spaces) before the name.
std::string importFolderName(std::string_view name);

}  // namespace vyre
