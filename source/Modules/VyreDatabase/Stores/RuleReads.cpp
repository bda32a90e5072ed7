#include "VyreDatabase/Stores/RuleReads.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"

namespace vyre::RuleReads {

namespace {

using Head = RuleRecordHead::TableColumns;

// The place columns of one rule table's rows of a Space.
template <class R>
void appendTreeRules(Database& db, const UUID& spaceID, RuleTree::Kind kind, std::vector<RuleTree::Rule>& rules) {
    static const std::string sql = "SELECT " + Head::id.quoted() + ", " + Head::folderId.quoted() + ", " +
                                   R::TableColumns::sortOrder.quoted() + ", " + Head::isEnabled.quoted() + " FROM " +
                                   quotedIdentifier(R::tableName) + " WHERE " + Head::spaceId.quoted() + " = ?";
    auto statement = db.cachedStatement(sql);
    statement->bind(1, spaceID);
    while (statement->step()) {
        const Row row = statement->row();
        rules.push_back({row.read<UUID>(0), kind, row.read<std::optional<UUID>>(1), row.read<std::int64_t>(2),
                         row.read<bool>(3)});
    }
}

template <class R>
std::vector<R> recordsOfSpace(Database& db, const UUID& spaceID) {
    return Query<R>().filter(Head::spaceId.equals(spaceID)).fetchAll(db);
}

// The records in the tree's order of their kind; unlisted ones last, as read.
template <class R>
std::vector<R> sortedInTreeOrder(std::vector<R> records, RuleTree::Kind kind, const RuleTree& tree) {
    std::unordered_map<UUID, std::int64_t> positions;
    std::int64_t position = 0;
    for (const auto& applied : tree.appliedRules(kind)) positions.emplace(applied.id, position++);
    const auto positionOf = [&](const R& record) {
        const auto found = positions.find(record.id);
        return found == positions.end() ? std::numeric_limits<std::int64_t>::max() : found->second;
    };
    std::stable_sort(records.begin(), records.end(),
                     [&](const R& a, const R& b) { return positionOf(a) < positionOf(b); });
    return records;
}

template <class R>
std::vector<R> sortedRecords(Database& db, const UUID& spaceID, RuleTree::Kind kind, const std::optional<RuleTree>& tree) {
    auto records = recordsOfSpace<R>(db, spaceID);
    if (tree) return sortedInTreeOrder(std::move(records), kind, *tree);
    return sortedInTreeOrder(std::move(records), kind, ruleTree(spaceID, db));
}

}  // namespace

RuleTree ruleTree(const UUID& spaceID, Database& db) {
    std::vector<RuleTree::Folder> folders;
    for (const auto& folder :
         Query<RuleFolderRecord>().filter(RuleFolderRecord::TableColumns::spaceId.equals(spaceID)).fetchAll(db)) {
        folders.push_back({folder.id, folder.parentFolderId, folder.name, folder.sortOrder, folder.isEnabled,
                           folder.isAgentFolder, folder.createdAtTimeInterval});
    }
    std::vector<RuleTree::Rule> rules;
    appendTreeRules<MapLocalRuleRecord>(db, spaceID, RuleTree::Kind::mapLocal, rules);
    appendTreeRules<RewriteRuleRecord>(db, spaceID, RuleTree::Kind::rewrite, rules);
    appendTreeRules<BreakpointRuleRecord>(db, spaceID, RuleTree::Kind::breakpoint, rules);
    return RuleTree(folders, rules);
}

std::vector<BreakpointRule> breakpointRules(const UUID& spaceID, Database& db, const std::optional<RuleTree>& tree) {
    std::vector<BreakpointRule> rules;
    for (const auto& record : sortedRecords<BreakpointRuleRecord>(db, spaceID, RuleTree::Kind::breakpoint, tree))
        rules.push_back(record.rule());
    return rules;
}

std::vector<MapLocalRule> mapLocalRules(const UUID& spaceID, Database& db, const std::optional<RuleTree>& tree) {
    const auto records = sortedRecords<MapLocalRuleRecord>(db, spaceID, RuleTree::Kind::mapLocal, tree);
    // Every binding, of any Space: the lookups by rule id keep others' out.
    std::unordered_map<UUID, std::string> paths;
    for (auto& binding : Query<MapLocalFileBindingRecord>().fetchAll(db))
        paths.emplace(binding.id, std::move(binding.localPath));
    std::vector<MapLocalRule> rules;
    rules.reserve(records.size());
    for (const auto& record : records) {
        const auto path = paths.find(record.id);
        rules.push_back(record.rule(path == paths.end() ? std::string() : path->second));
    }
    return rules;
}

std::vector<RewriteRule> rewriteRules(const UUID& spaceID, Database& db, const std::optional<RuleTree>& tree) {
    std::vector<RewriteRule> rules;
    for (const auto& record : sortedRecords<RewriteRuleRecord>(db, spaceID, RuleTree::Kind::rewrite, tree))
        rules.push_back(record.rule());
    return rules;
}

ActiveRules activeRules(const UUID& spaceID, Database& db) {
    RuleTree tree = ruleTree(spaceID, db);
    auto breakpoints = breakpointRules(spaceID, db, tree);
    auto mapLocal = mapLocalRules(spaceID, db, tree);
    auto rewrite = rewriteRules(spaceID, db, tree);
    return {spaceID, std::move(breakpoints), std::move(mapLocal), std::move(rewrite), std::move(tree)};
}

std::unordered_map<UUID, Blob> mapLocalSchemas(const UUID& spaceID, Database& db) {
    std::vector<UUID> ruleIDs;
    {
        static const std::string sql = "SELECT " + Head::id.quoted() + " FROM " +
                                       quotedIdentifier(MapLocalRuleRecord::tableName) + " WHERE " +
                                       Head::spaceId.quoted() + " = ?";
        auto statement = db.cachedStatement(sql);
        statement->bind(1, spaceID);
        while (statement->step()) ruleIDs.push_back(statement->row().read<UUID>(0));
    }
    std::unordered_map<UUID, Blob> schemas;
    for (const UUID& ruleID : ruleIDs) {
        if (auto schema = findRecord<MapLocalRuleSchemaRecord>(db, ruleID))
            schemas.emplace(ruleID, std::move(schema->schemaData));
    }
    return schemas;
}

std::unordered_set<UUID> limitedMapLocalRuleIDs(Database& db) {
    static const std::string sql = "SELECT " + Head::id.quoted() + ", " +
                                   MapLocalRuleRecord::TableColumns::matchLimit.quoted() + " FROM " +
                                   quotedIdentifier(MapLocalRuleRecord::tableName);
    std::unordered_set<UUID> ids;
    auto statement = db.cachedStatement(sql);
    while (statement->step()) {
        const Row row = statement->row();
        if (!row.isNull(1)) ids.insert(row.read<UUID>(0));
    }
    return ids;
}

}  // namespace vyre::RuleReads
