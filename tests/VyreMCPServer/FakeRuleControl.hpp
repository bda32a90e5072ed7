#pragma once

// The fake control port with a Rules tree: folders that can be created,
// renamed, switched, moved into and deleted, and rules files that are
// exported from and imported into it. Changes are recorded as in FakeControl.

#include "FakeControl.hpp"

namespace vyre::testing {

class FakeRuleControl : public FakeControl {
public:
    // What exportRules answers for the whole Space.
    VyreRulesFile spaceFile;
    // Every file importRules was given, as given.
    std::vector<VyreRulesFile> importedFiles;

    Task<RuleFolderInfo> createFolder(std::string name, std::optional<UUID> parentID, ToolClient client) override {
        change("createFolder " + quoted(name) + (parentID ? " in " + parentID->uuidString() : ""), client);
        if (parentID && !inventory.folder(*parentID)) throw unknownFolder(*parentID);
        RuleFolderInfo folder{id(200), std::move(name), parentID, true, false};
        inventory.folders.push_back(folder);
        co_return folder;
    }
    Task<RuleFolderInfo> updateFolder(UUID folderID, std::optional<std::string> name, std::optional<bool> enabled,
                                      ToolClient client) override {
        change("updateFolder " + folderID.uuidString() + (name ? " " + quoted(*name) : "") +
                   (enabled ? (*enabled ? " on" : " off") : ""),
               client);
        for (auto& folder : inventory.folders) {
            if (folder.id != folderID) continue;
            if (name) folder.name = *name;
            if (enabled) folder.isEnabled = *enabled;
            co_return folder;
        }
        throw unknownFolder(folderID);
    }
    Task<void> moveItem(RuleTreeRef item, std::optional<UUID> folderID, std::optional<std::int64_t> index,
                        ToolClient client) override {
        change(std::string("moveItem ") + (item.kind == RuleTreeRef::Kind::folder ? "folder " : "rule ") +
                   item.id.uuidString() + " to " + (folderID ? folderID->uuidString() : "top") + " at " +
                   (index ? std::to_string(*index) : "end"),
               client);
        if (item.kind == RuleTreeRef::Kind::rule && !inventory.ruleFolderIDs.contains(item.id) &&
            !hasRule(item.id)) {
            throw ControlFailure("No rule in the active Space has id " + item.id.uuidString() +
                                 ". Call list_rules for current ids.");
        }
        co_return;
    }
    Task<DeletedFolder> deleteFolder(UUID folderID, bool deleteContents, ToolClient client) override {
        change("deleteFolder " + folderID.uuidString() + (deleteContents ? " with contents" : ""), client);
        const RuleFolderInfo* folder = inventory.folder(folderID);
        if (!folder) throw unknownFolder(folderID);
        DeletedFolder deleted{*folder, 0};
        for (const auto& [rule, holder] : inventory.ruleFolderIDs) {
            if (holder == folderID || isBelow(holder, folderID)) ++deleted.ruleCount;
        }
        co_return deleted;
    }
    Task<VyreRulesFile> exportRules(std::optional<UUID> folderID) override {
        if (failure) throw ControlFailure(*failure);
        if (!folderID) co_return spaceFile;
        const RuleFolderInfo* folder = inventory.folder(*folderID);
        if (!folder) throw unknownFolder(*folderID);
        // The folder with the Space's top-level items inside it.
        VyreRulesFile file;
        file.items.push_back({VyreRulesFile::Folder{folder->name, folder->isEnabled, spaceFile.items}});
        co_return file;
    }
    Task<ImportedRules> importRules(VyreRulesFile file, std::string name, ToolClient client) override {
        change("importRules " + quoted(name) + " " + std::to_string(file.ruleCount()) + " rules", client);
        importedFiles.push_back(file);
        ImportedRules imported;
        imported.folder = RuleFolderInfo{id(300), "Imported – " + name, id(7), false, false};
        imported.ruleCount = file.ruleCount();
        for (const auto& rule : file.allRules()) {
            const auto* mapLocal = rule.as<MapLocalRule>();
            if (mapLocal && mapLocal->responseSource == ResponseSource::localFile) {
                imported.localFileRules.push_back(mapLocal->name);
            }
        }
        co_return imported;
    }

private:
    static std::string quoted(const std::string& text) { return "\"" + text + "\""; }
    static ControlFailure unknownFolder(const UUID& folderID) {
        return ControlFailure("No folder in the active Space has id " + folderID.uuidString() +
                              ". Call list_rules for current ids.");
    }
    bool hasRule(const UUID& ruleID) const {
        for (const auto& rule : inventory.breakpoints) {
            if (rule.id == ruleID) return true;
        }
        return false;
    }
    bool isBelow(const UUID& folderID, const UUID& ancestor) const {
        for (const RuleFolderInfo* folder = inventory.folder(folderID); folder && folder->parentID;
             folder = inventory.folder(*folder->parentID)) {
            if (*folder->parentID == ancestor) return true;
        }
        return false;
    }
};

}  // namespace vyre::testing
