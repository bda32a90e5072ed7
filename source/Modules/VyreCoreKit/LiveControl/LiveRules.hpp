#pragma once

// The live control's rules and rule folders of the active Space, and the
// rules file. Every change reads the Space's lists and writes back what it
// touched in one write of the workspace writer, then reloads the proxy's
// rules so it applies at once; a rule an AI client makes goes into the
// agent folder. Folder changes reload after a failed change too.

#include <functional>
#include <memory>
#include <string>

#include "VyreCoreKit/LiveControl/ControlReads.hpp"
#include "VyreCoreKit/LiveControl/LiveControlFrame.hpp"

namespace vyre {

class LiveRules final : public RuleControl {
public:
    explicit LiveRules(LiveControlFrame& frame) : frame_(frame) {}

    Task<RuleInventory> ruleInventory() override;
    Task<AnyRule> createRule(AnyRule rule, ToolClient client) override;
    Task<MapLocalRule> createMapLocal(UUID transactionID, MapLocalOverrides overrides, ToolClient client) override;
    Task<AnyRule> setRuleEnabled(UUID id, bool enabled, ToolClient client) override;
    Task<AnyRule> deleteRule(UUID id, ToolClient client) override;
    Task<RuleFolderInfo> createFolder(std::string name, std::optional<UUID> parentID, ToolClient client) override;
    Task<RuleFolderInfo> updateFolder(UUID id, std::optional<std::string> name, std::optional<bool> enabled,
                                      ToolClient client) override;
    Task<void> moveItem(RuleTreeRef item, std::optional<UUID> folderID, std::optional<std::int64_t> index,
                        ToolClient client) override;
    Task<DeletedFolder> deleteFolder(UUID id, bool deleteContents, ToolClient client) override;
    Task<VyreRulesFile> exportRules(std::optional<UUID> folderID) override;
    Task<ImportedRules> importRules(VyreRulesFile file, std::string name, ToolClient client) override;

private:
    using SpaceWrite = LiveControlFrame::SpaceWrite;
    // The action text of a change to an item named by its id, given the
    // item's stored name in curly quotes (its id when it cannot be read).
    using NamedAction = std::function<std::string(const std::string& label)>;

    // A change to the lists: the rule it touched (whose kind is written back)
    // and the rule it answers.
    struct RuleChange {
        AnyRule touched;
        AnyRule result;
    };
    using ChangeStep = std::function<RuleChange(RuleLists&)>;
    Task<AnyRule> changeRules(ChangeStep change, bool placeInAgentFolder);
    // The failure text when the rule could not be put there.
    Task<std::optional<std::string>> moveIntoAgentFolder(SpaceWrite write, AnyRule rule);
    Task<AnyRule> addRule(AnyRule rule, std::string action, ToolClient client);
    Task<AnyRule> changeNamedRule(UUID id, NamedAction action, ChangeStep change, ToolClient client);
    Task<std::string> ruleLabel(UUID id) const;

    template <class T>
    using FolderChange = std::function<Task<T>(std::shared_ptr<PersistenceManager>, UUID spaceID, RuleTree tree)>;
    template <class T>
    Task<T> changeFolders(FolderChange<T> change);
    template <class T>
    Task<T> changeNamedFolder(UUID id, NamedAction action, FolderChange<T> change, ToolClient client);
    Task<std::string> folderLabel(UUID id) const;
    static Task<ImportedRules> importInto(std::shared_ptr<PersistenceManager> persistence, UUID spaceID, RuleTree tree,
                                          VyreRulesFile file, std::string name);

    LiveControlFrame& frame_;
};

}  // namespace vyre
