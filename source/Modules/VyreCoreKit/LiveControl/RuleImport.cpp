#include "VyreCoreKit/LiveControl/RuleImport.hpp"

namespace vyre {

std::string importFolderName(std::string_view name) { return "Imported \u2013 " + std::string(name); }

Task<bool> RuleImport::addItems(std::vector<VyreRulesFile::Item> items, UUID folderID,
                                std::vector<Entry>& entries) const {
    for (auto& item : items) {
        if (auto* rule = std::get_if<AnyRule>(&item.value)) {
            entries.push_back({std::move(*rule), folderID});
            continue;
        }
        auto& folder = std::get<VyreRulesFile::Folder>(item.value);
        const UUID sub = UUID::random();
        const bool created = co_await createFolder(sub, folder.name, folderID);
        if (!created) co_return false;
        if (!folder.isEnabled) {
            const bool switched = co_await setFolderEnabled(sub, false);
            if (!switched) co_return false;
        }
        const bool added = co_await addItems(std::move(folder.items), sub, entries);
        if (!added) co_return false;
    }
    co_return true;
}

Task<std::optional<UUID>> RuleImport::run(VyreRulesFile file, std::string name, std::optional<UUID> parentID) const {
    VyreRulesFile fresh = file.withFreshIDs();
    const UUID folderID = UUID::random();
    const bool created = co_await createFolder(folderID, importFolderName(name), parentID);
    if (!created) co_return std::nullopt;
    // Nothing imported applies until someone switches the folder on.
    const bool switched = co_await setFolderEnabled(folderID, false);
    if (!switched) co_return std::nullopt;

    std::vector<Entry> entries;
    const bool added = co_await addItems(std::move(fresh.items), folderID, entries);
    if (!added) co_return std::nullopt;

    // Rules reach the store switched off, and are switched back on only once
    // they sit in their folders.
    ListEdit addSwitchedOff = [entries](RuleLists& lists) {
        std::set<RuleTree::Kind> kinds;
        for (const auto& entry : entries) {
            lists.append(AnyRules::settingEnabled(entry.rule, false));
            kinds.insert(AnyRules::treeKind(entry.rule));
        }
        return kinds;
    };
    const bool saved = co_await changeRules(std::move(addSwitchedOff));
    if (!saved) co_return std::nullopt;

    if (placeRules) {
        std::vector<RulePlacement> placements;
        placements.reserve(entries.size());
        for (const auto& entry : entries) placements.push_back({entry.rule.id(), entry.folderID});
        const bool placed = co_await placeRules(std::move(placements));
        if (!placed) co_return std::nullopt;
    } else {
        for (const auto& entry : entries) {
            const std::int64_t index = co_await itemCount(entry.folderID);
            const bool moved = co_await moveRule(entry.rule.id(), entry.folderID, index);
            if (!moved) co_return std::nullopt;
        }
    }

    std::vector<Entry> enabled;
    for (const auto& entry : entries) {
        if (entry.rule.isEnabled()) enabled.push_back(entry);
    }
    if (enabled.empty()) co_return folderID;
    ListEdit switchOn = [enabled](RuleLists& lists) {
        std::set<RuleTree::Kind> kinds;
        for (const auto& entry : enabled) {
            lists.setEnabled(true, entry.rule.id());
            kinds.insert(AnyRules::treeKind(entry.rule));
        }
        return kinds;
    };
    const bool reenabled = co_await changeRules(std::move(switchOn));
    if (!reenabled) co_return std::nullopt;
    co_return folderID;
}

}  // namespace vyre
