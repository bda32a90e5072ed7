#include "VyrePersistence/Rules/RuleStore.hpp"

#include <unordered_set>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Text.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyrePersistence/Internal/StoreLog.hpp"
#include "VyrePersistence/Rules/Internal/RuleKinds.hpp"
#include "VyrePersistence/Rules/RulePersistenceError.hpp"
#include "VyrePersistence/Spaces/SpaceWriteAccess.hpp"

namespace vyre {

using rulestore::KindOf;
using rulestore::logger;
using Head = RuleRecordHead::TableColumns;

namespace {

template <class Rule>
using RecordOf = typename KindOf<Rule>::Record;

// Index i gives sort order i at the top level; placing sets both.
template <class Rule>
std::vector<RecordOf<Rule>> rowsOf(const std::vector<Rule>& rules, const UUID& space) {
    std::vector<RecordOf<Rule>> rows;
    rows.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i)
        rows.push_back(RecordOf<Rule>::fromRule(rules[i], static_cast<std::int64_t>(i), space));
    return rows;
}

template <class Record>
void requireDistinctIDs(const std::vector<Record>& rows) {
    std::unordered_set<UUID> ids;
    for (const auto& row : rows) ids.insert(row.id);
    if (ids.size() < rows.size()) throw RulePersistenceError(RulePersistenceError::Case::duplicateRuleIdentifier);
}

// Every listed rule that is stored must be stored in this Space.
template <class Record>
void requireOwnRules(const std::vector<Record>& rows, const UUID& space, Database& db) {
    static const std::string sql = "SELECT " + Head::spaceId.quoted() + " FROM " + quotedIdentifier(Record::tableName) +
                                   " WHERE " + Head::id.quoted() + " = ?";
    for (const auto& row : rows) {
        const auto stored = db.fetchValue<UUID>(sql, row.id);
        if (stored && *stored != space) throw RulePersistenceError(RulePersistenceError::Case::ruleBelongsToAnotherSpace);
    }
}

// Gives every row its folder and place: kept rules take the places the
// kind's kept rules held (the k-th in list order the k-th in tree order),
// new ones go to the end of the top level; the other items of every parent
// involved are renumbered around them.
template <class Record>
void placeRows(std::vector<Record>& rows, RuleTree::Kind kind, const UUID& space, Database& db) {
    const RuleTree tree = RuleReads::ruleTree(space, db);
    std::vector<UUID> incoming;
    std::unordered_set<UUID> incomingSet;
    for (const auto& row : rows) {
        incoming.push_back(row.id);
        incomingSet.insert(row.id);
    }
    std::vector<UUID> existing;
    std::unordered_set<UUID> existingSet;
    for (const auto& applied : tree.appliedRules(kind)) {
        existing.push_back(applied.id);
        existingSet.insert(applied.id);
    }
    std::vector<UUID> slots;
    for (const auto& id : existing) {
        if (incomingSet.contains(id)) slots.push_back(id);
    }
    std::vector<UUID> occupants;
    for (const auto& id : incoming) {
        if (existingSet.contains(id)) occupants.push_back(id);
    }
    std::unordered_map<UUID, UUID> occupantOfSlot;
    for (std::size_t i = 0; i < slots.size(); ++i) occupantOfSlot.emplace(slots[i], occupants[i]);

    std::vector<std::optional<UUID>> parents = {std::nullopt};
    std::unordered_set<std::optional<UUID>> seen = {std::nullopt};
    for (const auto& id : existing) {
        const auto parent = tree.parentFolderID(RuleTree::Item::leaf(id));
        if (seen.insert(parent).second) parents.push_back(parent);
    }

    struct Place {
        std::optional<UUID> folderID;
        std::int64_t sortOrder = 0;
    };
    std::unordered_map<UUID, Place> places;
    for (const auto& parent : parents) {
        std::vector<RuleTree::Item> children;
        for (const auto& item : tree.children(parent)) {
            const RuleTree::Rule* rule = item.isFolder() ? nullptr : tree.rule(item.id());
            if (!rule || rule->kind != kind) {
                children.push_back(item);
            } else if (incomingSet.contains(item.id())) {
                const auto occupant = occupantOfSlot.find(item.id());
                children.push_back(RuleTree::Item::leaf(occupant == occupantOfSlot.end() ? item.id() : occupant->second));
            }
        }
        if (!parent) {
            for (const auto& id : incoming) {
                if (!existingSet.contains(id)) children.push_back(RuleTree::Item::leaf(id));
            }
        }
        for (std::size_t position = 0; position < children.size(); ++position) {
            const auto& item = children[position];
            if (!item.isFolder() && incomingSet.contains(item.id()))
                places[item.id()] = {parent, static_cast<std::int64_t>(position)};
        }
        RuleStore::writeChildOrder(children, parent, tree, db);
    }
    for (auto& row : rows) {
        if (const auto place = places.find(row.id); place != places.end()) {
            row.folderId = place->second.folderID;
            row.sortOrder = place->second.sortOrder;
        }
    }
}

// Space check, placement, deletes of vanished rules, upserts of changed
// ones; rows are never deleted and inserted again, which would cascade their
// binding and schema away.
template <class Record>
void storeRows(std::vector<Record>& rows, RuleTree::Kind kind, const UUID& space, Database& db) {
    requireOwnRules(rows, space, db);
    placeRows(rows, kind, space, db);
    std::unordered_set<UUID> placed;
    for (const auto& row : rows) placed.insert(row.id);
    std::unordered_map<UUID, Record> stored;
    for (auto& record : Query<Record>().filter(Head::spaceId.equals(space)).fetchAll(db)) {
        if (!placed.contains(record.id)) {
            deleteRecord<Record>(db, record.id);
        } else {
            const UUID id = record.id;
            stored.emplace(id, std::move(record));
        }
    }
    for (const auto& row : rows) {
        const auto found = stored.find(row.id);
        if (found == stored.end() || !(found->second == row)) upsertRecord(db, row);
    }
}

template <class Rule, class RequireWritable>
std::vector<Rule> replaceRules(const std::vector<Rule>& rules, const UUID& space, Database& db,
                               const RequireWritable& requireWritable) {
    auto rows = rowsOf(rules, space);
    requireDistinctIDs(rows);
    requireWritable(db);
    storeRows(rows, KindOf<Rule>::kind, space, db);
    return KindOf<Rule>::read(space, db);
}

bool isBlank(std::string_view text) { return trimWhitespaceAndNewlines(text).empty(); }

}  // namespace

void RuleStore::requireWritable(const UUID& space, Database& db) const { SpaceWriteAccess::requireWritable(space, db, *sync_); }

// --- Rules of one kind --------------------------------------------------------

std::vector<BreakpointRule> RuleStore::replaceBreakpointRules(const std::vector<BreakpointRule>& rules, const UUID& space,
                                                              Database& db) const {
    return replaceRules(rules, space, db, [&](Database& inner) { requireWritable(space, inner); });
}
std::vector<MapLocalRule> RuleStore::replaceMapLocalRules(const std::vector<MapLocalRule>& rules, const UUID& space,
                                                          Database& db) const {
    return replaceRules(rules, space, db, [&](Database& inner) { requireWritable(space, inner); });
}
std::vector<RewriteRule> RuleStore::replaceRewriteRules(const std::vector<RewriteRule>& rules, const UUID& space,
                                                        Database& db) const {
    return replaceRules(rules, space, db, [&](Database& inner) { requireWritable(space, inner); });
}

namespace {

// Duplicate ids fail before a transaction is opened.
template <class Rule, class Replace>
std::vector<Rule> replaceInOwnWrite(const std::vector<Rule>& rules, const UUID& space, DatabasePool& database,
                                    Replace replace) {
    requireDistinctIDs(rowsOf(rules, space));
    return database.write([&](Database& db) { return replace(db); });
}

}  // namespace

std::vector<BreakpointRule> RuleStore::replaceBreakpointRules(const std::vector<BreakpointRule>& rules, const UUID& space) const {
    return replaceInOwnWrite(rules, space, *database_, [&](Database& db) { return replaceBreakpointRules(rules, space, db); });
}
std::vector<MapLocalRule> RuleStore::replaceMapLocalRules(const std::vector<MapLocalRule>& rules, const UUID& space) const {
    return replaceInOwnWrite(rules, space, *database_, [&](Database& db) { return replaceMapLocalRules(rules, space, db); });
}
std::vector<RewriteRule> RuleStore::replaceRewriteRules(const std::vector<RewriteRule>& rules, const UUID& space) const {
    return replaceInOwnWrite(rules, space, *database_, [&](Database& db) { return replaceRewriteRules(rules, space, db); });
}

void RuleStore::saveBreakpointRules(const std::vector<BreakpointRule>& rules, const UUID& space) const {
    persistence::bestEffort(logger(), KindOf<BreakpointRule>::saveFailure, [&] { replaceBreakpointRules(rules, space); });
}
void RuleStore::saveRewriteRules(const std::vector<RewriteRule>& rules, const UUID& space) const {
    persistence::bestEffort(logger(), KindOf<RewriteRule>::saveFailure, [&] { replaceRewriteRules(rules, space); });
}

void RuleStore::saveMapLocalRules(const std::vector<MapLocalRule>& rules, const UUID& space) const {
    persistence::bestEffort(logger(), KindOf<MapLocalRule>::saveFailure, [&] {
        auto rows = rowsOf(rules, space);
        std::vector<MapLocalFileBindingRecord> wanted;
        for (const auto& rule : rules) {
            if (rule.responseSource == ResponseSource::localFile && !isBlank(rule.localPath))
                wanted.push_back({rule.id, rule.localPath});
        }
        requireDistinctIDs(rows);
        database_->write([&](Database& db) {
            requireWritable(space, db);
            storeRows(rows, RuleTree::Kind::mapLocal, space, db);
            std::unordered_map<UUID, std::string> stored;
            for (auto& binding : Query<MapLocalFileBindingRecord>().fetchAll(db))
                stored.emplace(binding.id, std::move(binding.localPath));
            std::unordered_set<UUID> wantedIDs;
            for (const auto& binding : wanted) wantedIDs.insert(binding.id);
            for (const auto& row : rows) {
                if (!wantedIDs.contains(row.id) && stored.contains(row.id))
                    deleteRecord<MapLocalFileBindingRecord>(db, row.id);
            }
            for (const auto& binding : wanted) {
                const auto found = stored.find(binding.id);
                if (found == stored.end() || found->second != binding.localPath) upsertRecord(db, binding);
            }
        });
    });
}

// --- Bindings and schemas ---------------------------------------------------

MapLocalRule RuleStore::setMapLocalFileBinding(const std::optional<std::string>& path, const UUID& rule, const UUID& space,
                                               Database& db) const {
    const auto row = findRecord<MapLocalRuleRecord>(db, rule);
    if (!row || row->spaceId != space) throw RulePersistenceError(RulePersistenceError::Case::mapLocalRuleUnavailable);
    if (path && !isBlank(*path)) {
        if (row->responseSourceRawValue != rawValue(ResponseSource::localFile))
            throw RulePersistenceError(RulePersistenceError::Case::mapLocalRuleRequiresLocalFile);
        const auto stored = findRecord<MapLocalFileBindingRecord>(db, rule);
        if (!stored || stored->localPath != *path) upsertRecord(db, MapLocalFileBindingRecord{rule, *path});
        return row->rule(*path);
    }
    deleteRecord<MapLocalFileBindingRecord>(db, rule);
    return row->rule(std::string());
}

MapLocalRule RuleStore::setMapLocalFileBinding(const std::optional<std::string>& path, const UUID& rule,
                                               const UUID& space) const {
    return database_->write([&](Database& db) { return setMapLocalFileBinding(path, rule, space, db); });
}

void RuleStore::setMapLocalSchemas(const std::map<UUID, std::optional<Blob>>& schemas, const UUID& space, Database& db) const {
    requireWritable(space, db);
    std::unordered_set<UUID> ruleIDs;
    {
        static const std::string sql = "SELECT " + Head::id.quoted() + " FROM " +
                                       quotedIdentifier(MapLocalRuleRecord::tableName) + " WHERE " +
                                       Head::spaceId.quoted() + " = ?";
        auto statement = db.cachedStatement(sql);
        statement->bind(1, space);
        while (statement->step()) ruleIDs.insert(statement->row().read<UUID>(0));
    }
    for (const auto& [rule, bytes] : schemas) {
        if (!ruleIDs.contains(rule)) continue;
        if (!bytes) {
            deleteRecord<MapLocalRuleSchemaRecord>(db, rule);
            continue;
        }
        const auto stored = findRecord<MapLocalRuleSchemaRecord>(db, rule);
        if (!stored || stored->schemaData != *bytes) upsertRecord(db, MapLocalRuleSchemaRecord{rule, *bytes});
    }
}

void RuleStore::setMapLocalSchemas(const std::map<UUID, std::optional<Blob>>& schemas, const UUID& space) const {
    database_->write([&](Database& db) { setMapLocalSchemas(schemas, space, db); });
}

// --- Reads ------------------------------------------------------------------

std::vector<BreakpointRule> RuleStore::breakpointRules(const UUID& space) const {
    return database_->read([&](Database& db) { return RuleReads::breakpointRules(space, db); });
}
std::vector<MapLocalRule> RuleStore::mapLocalRules(const UUID& space) const {
    return database_->read([&](Database& db) { return RuleReads::mapLocalRules(space, db); });
}
std::vector<RewriteRule> RuleStore::rewriteRules(const UUID& space) const {
    return database_->read([&](Database& db) { return RuleReads::rewriteRules(space, db); });
}

std::vector<BreakpointRule> RuleStore::loadBreakpointRules(const UUID& space) const {
    return persistence::readOr(logger(), KindOf<BreakpointRule>::loadFailure, std::vector<BreakpointRule>{},
                               [&] { return breakpointRules(space); });
}
std::vector<MapLocalRule> RuleStore::loadMapLocalRules(const UUID& space) const {
    return persistence::readOr(logger(), KindOf<MapLocalRule>::loadFailure, std::vector<MapLocalRule>{},
                               [&] { return mapLocalRules(space); });
}
std::vector<RewriteRule> RuleStore::loadRewriteRules(const UUID& space) const {
    return persistence::readOr(logger(), KindOf<RewriteRule>::loadFailure, std::vector<RewriteRule>{},
                               [&] { return rewriteRules(space); });
}

RuleTree RuleStore::ruleTree(const UUID& space) const {
    return database_->read([&](Database& db) { return RuleReads::ruleTree(space, db); });
}

std::vector<RuleDigest> RuleStore::loadRuleDigests(const UUID& space) const {
    return persistence::readOr(logger(), "Failed to load rule digests", std::vector<RuleDigest>{}, [&] {
        return database_->read([&](Database& db) {
            const RuleTree tree = RuleReads::ruleTree(space, db);
            std::unordered_map<UUID, std::string> names;
            for (const auto kind : {RuleTree::Kind::mapLocal, RuleTree::Kind::rewrite, RuleTree::Kind::breakpoint}) {
                rulestore::withRecord(kind, [&]<class R>(std::type_identity<R>) {
                    static const std::string sql = "SELECT " + Head::id.quoted() + ", " + Head::name.quoted() + " FROM " +
                                                   quotedIdentifier(R::tableName) + " WHERE " + Head::spaceId.quoted() +
                                                   " = ?";
                    auto statement = db.cachedStatement(sql);
                    statement->bind(1, space);
                    while (statement->step()) {
                        const Row row = statement->row();
                        names.insert_or_assign(row.read<UUID>(0), row.read<std::string>(1));
                    }
                });
            }
            std::vector<RuleDigest> digests;
            for (const auto kind : {RuleTree::Kind::mapLocal, RuleTree::Kind::rewrite, RuleTree::Kind::breakpoint}) {
                for (const auto& applied : tree.appliedRules(kind)) {
                    if (const auto name = names.find(applied.id); name != names.end()) digests.push_back({kind, name->second});
                }
            }
            return digests;
        });
    });
}

std::unordered_map<UUID, std::int64_t> RuleStore::countRulesBySpace() const {
    return persistence::readOr(logger(), "Failed to count rules by space", std::unordered_map<UUID, std::int64_t>{}, [&] {
        return database_->read([](Database& db) {
            std::unordered_map<UUID, std::int64_t> counts;
            for (const auto kind : {RuleTree::Kind::breakpoint, RuleTree::Kind::mapLocal, RuleTree::Kind::rewrite}) {
                rulestore::withRecord(kind, [&]<class R>(std::type_identity<R>) {
                    static const std::string sql = "SELECT " + Head::spaceId.quoted() + ", COUNT(" + Head::id.quoted() +
                                                   ") FROM " + quotedIdentifier(R::tableName) + " GROUP BY " +
                                                   Head::spaceId.quoted();
                    auto statement = db.cachedStatement(sql);
                    while (statement->step()) {
                        const Row row = statement->row();
                        counts[row.read<UUID>(0)] += row.read<std::int64_t>(1);
                    }
                });
            }
            return counts;
        });
    });
}

std::optional<std::string> RuleStore::mapLocalFileBinding(const UUID& rule, const UUID& space, Database& db) {
    static const std::string sql = "SELECT " + Head::spaceId.quoted() + " FROM " +
                                   quotedIdentifier(MapLocalRuleRecord::tableName) + " WHERE " + Head::id.quoted() + " = ?";
    const auto owner = db.fetchValue<UUID>(sql, rule);
    if (!owner || *owner != space) throw RulePersistenceError(RulePersistenceError::Case::mapLocalRuleUnavailable);
    const auto binding = findRecord<MapLocalFileBindingRecord>(db, rule);
    return binding ? std::optional(binding->localPath) : std::nullopt;
}

std::optional<std::string> RuleStore::mapLocalFileBinding(const UUID& rule, const UUID& space) const {
    return database_->read([&](Database& db) { return mapLocalFileBinding(rule, space, db); });
}

std::unordered_map<UUID, Blob> RuleStore::mapLocalSchemas(const UUID& space) const {
    return database_->read([&](Database& db) { return RuleReads::mapLocalSchemas(space, db); });
}

std::optional<Blob> RuleStore::mapLocalSchema(const UUID& rule, Database& db) {
    auto schema = findRecord<MapLocalRuleSchemaRecord>(db, rule);
    return schema ? std::optional(std::move(schema->schemaData)) : std::nullopt;
}

std::optional<Blob> RuleStore::mapLocalSchema(const UUID& rule) const {
    return database_->read([&](Database& db) { return mapLocalSchema(rule, db); });
}

// --- The children-order write ------------------------------------------------

void RuleStore::writeChildOrder(const std::vector<RuleTree::Item>& children, const std::optional<UUID>& parentFolderID,
                                const RuleTree& tree, Database& db) {
    for (std::size_t index = 0; index < children.size(); ++index) {
        const auto position = static_cast<std::int64_t>(index);
        const auto& item = children[index];
        if (item.isFolder()) {
            const RuleTree::Folder* folder = tree.folder(item.id());
            if (!folder || (folder->parentFolderID == parentFolderID && folder->sortOrder == position)) continue;
            rulestore::updateFolderPlace(item.id(), parentFolderID, position, db);
        } else {
            const RuleTree::Rule* rule = tree.rule(item.id());
            if (!rule || (rule->folderID == parentFolderID && rule->sortOrder == position)) continue;
            rulestore::updateRulePlace(rule->kind, item.id(), parentFolderID, position, db);
        }
    }
}

}  // namespace vyre
