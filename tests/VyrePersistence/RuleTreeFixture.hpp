#pragma once

// Rule trees written straight into the tables for the rule store's tests,
// and the places read back.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Stores/RuleReads.hpp"
#include "WorkspaceDatabase.hpp"

namespace vyre::test {

// A fixed id per letter: "A" and "a" name the same thing.
inline UUID named(std::string_view name) { return UUID::nameBased("rule-tree-fixture:" + std::string(name)); }

using Place = std::pair<std::optional<UUID>, std::int64_t>;

class RuleTreeFixture {
public:
    RuleTreeFixture(WorkspaceDatabase& workspace, UUID space) : workspace_(workspace), space_(space) {}

    RuleTreeFixture& folder(std::string_view name, std::optional<std::string_view> parent, std::int64_t sortOrder,
                            bool isAgentFolder = false, double createdAt = 0) {
        const auto record = RuleFolderRecord{named(name), space_, parentID(parent), std::string(name), true, sortOrder,
                                             isAgentFolder, createdAt};
        workspace_.pool->write([&](Database& db) { insertRecord(db, record); });
        return *this;
    }
    RuleTreeFixture& breakpoint(std::string_view name, std::optional<std::string_view> folder, std::int64_t sortOrder) {
        BreakpointRule rule{named(name), true, std::string(name), "*", std::nullopt, MatchMode::glob, true, false};
        auto record = BreakpointRuleRecord::fromRule(rule, sortOrder, space_);
        record.folderId = parentID(folder);
        workspace_.pool->write([&](Database& db) { insertRecord(db, record); });
        return *this;
    }
    RuleTreeFixture& rewrite(std::string_view name, std::optional<std::string_view> folder, std::int64_t sortOrder) {
        RewriteRule rule;
        rule.id = named(name);
        rule.name = std::string(name);
        auto record = RewriteRuleRecord::fromRule(rule, sortOrder, space_);
        record.folderId = parentID(folder);
        workspace_.pool->write([&](Database& db) { insertRecord(db, record); });
        return *this;
    }
    RuleTreeFixture& mapLocal(std::string_view name, std::optional<std::string_view> folder, std::int64_t sortOrder,
                              ResponseSource source = ResponseSource::localFile) {
        MapLocalRule rule;
        rule.id = named(name);
        rule.name = std::string(name);
        rule.responseSource = source;
        if (source == ResponseSource::inlineBody) rule.responseBody = "{}";
        auto record = MapLocalRuleRecord::fromRule(rule, sortOrder, space_);
        record.folderId = parentID(folder);
        workspace_.pool->write([&](Database& db) { insertRecord(db, record); });
        return *this;
    }

    // Every folder's and rule's (parent, sort order) as stored, by name.
    std::map<UUID, Place> places() const {
        const RuleTree tree = workspace_.pool->read([&](Database& db) { return RuleReads::ruleTree(space_, db); });
        std::map<UUID, Place> result;
        for (const auto& [id, folder] : tree.foldersByID()) result[id] = {folder.parentFolderID, folder.sortOrder};
        for (const auto& [id, rule] : tree.rulesByID()) result[id] = {rule.folderID, rule.sortOrder};
        return result;
    }

private:
    static std::optional<UUID> parentID(std::optional<std::string_view> name) {
        return name ? std::optional(named(*name)) : std::nullopt;
    }

    WorkspaceDatabase& workspace_;
    UUID space_;
};

// (parent letter or none, sort order) for a table of expected places.
inline Place at(std::optional<std::string_view> parent, std::int64_t sortOrder) {
    return {parent ? std::optional(named(*parent)) : std::nullopt, sortOrder};
}

inline std::map<UUID, Place> placesOf(std::initializer_list<std::pair<std::string_view, Place>> entries) {
    std::map<UUID, Place> result;
    for (const auto& [name, place] : entries) result[named(name)] = place;
    return result;
}

}  // namespace vyre::test
