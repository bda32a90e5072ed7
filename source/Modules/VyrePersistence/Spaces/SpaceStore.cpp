#include "VyrePersistence/Spaces/SpaceStore.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>

#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "VyreDatabase/Capture/CaptureRunRecord.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Stores/CaptureRunStore.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"
#include "VyrePersistence/Internal/StoreLog.hpp"
#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"
#include "VyrePersistence/Spaces/SpaceWriteAccess.hpp"

namespace vyre {

namespace {

using Case = SpacePersistenceError::Case;
using Preferences = SpacePreferenceRecord::TableColumns;

const Logger& spaceStoreLogger() {
    static const Logger instance("SpaceStore");
    return instance;
}

// The Space order over (is default, sort order, id text).
bool inSpaceOrder(bool aDefault, std::int64_t aOrder, const UUID& aID, bool bDefault, std::int64_t bOrder,
                  const UUID& bID) {
    if (aDefault != bDefault) return aDefault;
    if (aOrder != bOrder) return aOrder < bOrder;
    return aID.uuidString() < bID.uuidString();
}

void sortPreferences(std::vector<SpacePreferenceRecord>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const SpacePreferenceRecord& a, const SpacePreferenceRecord& b) {
        return inSpaceOrder(a.spaceId == Space::defaultID, a.sortOrder, a.id, b.spaceId == Space::defaultID, b.sortOrder,
                            b.id);
    });
}

// The order after the largest stored one; a largest order that leaves no
// next one gives itself again (the ids then order the ties).
std::int64_t nextFreeOrder(const std::vector<SpacePreferenceRecord>& rows) {
    if (rows.empty()) return 0;
    const auto largest = std::max_element(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                             return a.sortOrder < b.sortOrder;
                         })->sortOrder;
    return largest == std::numeric_limits<std::int64_t>::max() ? largest : largest + 1;
}

void advance(std::int64_t& order) {
    if (order < std::numeric_limits<std::int64_t>::max()) ++order;
}

// Writes the row unless the stored row with its key is the same.
template <TableRecord R>
void upsertChanged(Database& db, const R& row) {
    const auto stored = findRecord<R>(db, row.id);
    if (!stored || !(*stored == row)) upsertRecord(db, row);
}

std::vector<UUID> storedSpaceIDs(Database& db) {
    std::vector<UUID> ids;
    for (const auto& record : Query<SpaceRecord>().fetchAll(db)) ids.push_back(record.id);
    return ids;
}

bool hasPreference(const std::vector<SpacePreferenceRecord>& rows, const UUID& spaceID) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.spaceId == spaceID; });
}

void deleteWhereSpace(Database& db, std::string_view table, const UUID& spaceID) {
    db.execute("DELETE FROM " + quotedIdentifier(table) + " WHERE \"spaceId\" = ?", spaceID);
}

Space readBack(const UUID& id, Database& db) {
    auto stored = SpaceStore::space(id, db);
    if (!stored) throw SpacePersistenceError(Case::spaceUnavailable);
    return std::move(*stored);
}

void requireSpace(const UUID& id, Database& db) {
    if (!findRecord<SpaceRecord>(db, id)) throw SpacePersistenceError(Case::spaceUnavailable);
}

}  // namespace

// --- Reads ------------------------------------------------------------------

std::optional<Space> SpaceStore::space(const UUID& id, Database& db) {
    const auto record = findRecord<SpaceRecord>(db, id);
    if (!record) return std::nullopt;
    Space space = record->space();
    if (const auto preference = findRecord<SpacePreferenceRecord>(db, id)) space.sortOrder = preference->sortOrder;
    return space;
}

std::vector<Space> SpaceStore::spaces(Database& db) {
    // A Space with two preference rows takes the one keyed by its own id,
    // else the first read.
    std::unordered_map<UUID, std::int64_t> orders;
    for (const auto& row : Query<SpacePreferenceRecord>().fetchAll(db)) {
        if (row.id == row.spaceId)
            orders.insert_or_assign(row.spaceId, row.sortOrder);
        else
            orders.emplace(row.spaceId, row.sortOrder);
    }
    std::vector<Space> spaces;
    for (const auto& record : Query<SpaceRecord>().fetchAll(db)) {
        Space space = record.space();
        if (const auto order = orders.find(space.id); order != orders.end()) space.sortOrder = order->second;
        spaces.push_back(std::move(space));
    }
    std::stable_sort(spaces.begin(), spaces.end(), [](const Space& a, const Space& b) {
        return inSpaceOrder(a.isDefault(), a.sortOrder, a.id, b.isDefault(), b.sortOrder, b.id);
    });
    return spaces;
}

std::unordered_map<UUID, Blob> SpaceStore::spaceThemes(Database& db) {
    std::unordered_map<UUID, Blob> themes;
    for (auto& row : Query<SpaceThemeRecord>().fetchAll(db)) themes.insert_or_assign(row.id, std::move(row.themeData));
    return themes;
}

bool SpaceStore::isWritable(const UUID& spaceID, Database& db) const {
    return SpaceWriteAccess::isWritable(spaceID, db, *sync_);
}

std::vector<Space> SpaceStore::spaces() const {
    return database_->read([](Database& db) { return spaces(db); });
}

std::unordered_map<UUID, Blob> SpaceStore::spaceThemes() const {
    return database_->read([](Database& db) { return spaceThemes(db); });
}

std::vector<Space> SpaceStore::loadSpaces() const {
    return persistence::readOr(spaceStoreLogger(), "Failed to load spaces", std::vector<Space>{}, [&] { return spaces(); });
}

std::unordered_map<UUID, Blob> SpaceStore::loadSpaceThemes() const {
    return persistence::readOr(spaceStoreLogger(), "Failed to load space themes", std::unordered_map<UUID, Blob>{},
                               [&] { return spaceThemes(); });
}

// --- Saving a Space ---------------------------------------------------------------

Space SpaceStore::saveSpace(const Space& space, Database& db) const {
    const auto stored = findRecord<SpaceRecord>(db, space.id);
    SpaceRecord record = SpaceRecord::fromSpace(space);
    if (stored) {
        if (!isWritable(space.id, db)) throw SpacePersistenceError(Case::workspaceReadOnly);
        record.sortOrder = stored->sortOrder;
        record.isShared = stored->isShared;
    }
    upsertChanged(db, record);
    upsertChanged(db, SpacePreferenceRecord::forSpace(space.id, space.sortOrder));
    if (!stored && !space.isDefault()) upsertRecord(db, LocalSpaceProvenanceRecord{space.id});
    return readBack(space.id, db);
}

Space SpaceStore::saveSpaceMetadata(const Space& space) const {
    return database_->write([&](Database& db) { return saveSpace(space, db); });
}

void SpaceStore::saveSpace(const Space& space) const {
    persistence::logged(spaceStoreLogger(), "Failed to save space", [&] { saveSpaceMetadata(space); });
}

Space SpaceStore::createPersonalSpace(const Space& space, const Blob& themeData, Database& db) {
    if (findRecord<SpaceRecord>(db, space.id)) throw SpacePersistenceError(Case::spaceUnavailable);
    insertRecord(db, SpaceRecord::fromSpace(space));
    insertRecord(db, SpacePreferenceRecord::forSpace(space.id, space.sortOrder));
    insertRecord(db, LocalSpaceProvenanceRecord{space.id});
    insertRecord(db, SpaceThemeRecord{space.id, themeData});
    return readBack(space.id, db);
}

Space SpaceStore::createPersonalSpace(const Space& space, const Blob& themeData) const {
    return database_->write([&](Database& db) { return createPersonalSpace(space, themeData, db); });
}

// --- Themes -----------------------------------------------------------------------

std::optional<Blob> SpaceStore::saveSpaceTheme(const std::optional<Blob>& themeData, const UUID& spaceID, Database& db) {
    requireSpace(spaceID, db);
    if (themeData) {
        upsertChanged(db, SpaceThemeRecord{spaceID, *themeData});
    } else {
        Query<SpaceThemeRecord>().filter(SpaceThemeRecord::TableColumns::id.equals(spaceID)).deleteAll(db);
    }
    auto stored = findRecord<SpaceThemeRecord>(db, spaceID);
    return stored ? std::optional(std::move(stored->themeData)) : std::nullopt;
}

std::optional<Blob> SpaceStore::saveSpaceThemeCommand(const std::optional<Blob>& themeData, const UUID& spaceID) const {
    return database_->write([&](Database& db) { return saveSpaceTheme(themeData, spaceID, db); });
}

void SpaceStore::saveSpaceTheme(const std::optional<Blob>& themeData, const UUID& spaceID) const {
    persistence::logged(spaceStoreLogger(), "Failed to save space theme", [&] { saveSpaceThemeCommand(themeData, spaceID); });
}

Space SpaceStore::saveSpaceThemeData(const Blob& themeData, const UUID& spaceID, Database& db) {
    requireSpace(spaceID, db);
    upsertChanged(db, SpaceThemeRecord{spaceID, themeData});
    return readBack(spaceID, db);
}

Space SpaceStore::saveSpaceThemeData(const Blob& themeData, const UUID& spaceID) const {
    return database_->write([&](Database& db) { return saveSpaceThemeData(themeData, spaceID, db); });
}

// --- Deleting ---------------------------------------------------------------------

std::vector<Space> SpaceStore::deletePersonalSpace(const UUID& spaceID) const {
    if (spaceID == Space::defaultID) throw SpacePersistenceError(Case::defaultSpaceCannotBeDeleted);
    return database_->write([&](Database& db) {
        SpaceWriteAccess::checkDeletion(spaceID, db, *sync_);

        for (const auto& run : Query<CaptureRunRecord>().filter(CaptureRunRecord::TableColumns::spaceId.equals(spaceID)).fetchAll(db))
            CaptureRunStore::deleteRun(run.id, db);

        using Collections = SavedRequestCollection::TableColumns;
        for (const auto& collection :
             Query<SavedRequestCollection>().filter(Collections::spaceId.equals(spaceID)).fetchAll(db)) {
            Query<SavedRequest>().filter(SavedRequest::TableColumns::collectionId.equals(collection.id)).deleteAll(db);
        }
        Query<SavedRequestCollection>().filter(Collections::spaceId.equals(spaceID)).deleteAll(db);

        for (const std::string_view table : {BreakpointRuleRecord::tableName, MapLocalRuleRecord::tableName,
                                             RewriteRuleRecord::tableName, RuleFolderRecord::tableName,
                                             MutedHostRecord::tableName}) {
            deleteWhereSpace(db, table, spaceID);
        }

        Query<SpacePreferenceRecord>().filter(Preferences::id.equals(spaceID)).deleteAll(db);
        Query<SpaceThemeRecord>().filter(SpaceThemeRecord::TableColumns::id.equals(spaceID)).deleteAll(db);
        Query<SpaceRecord>().filter(SpaceRecord::TableColumns::id.equals(spaceID)).deleteAll(db);

        if (auto configuration = findRecord<ConfigurationRecord>(db, 1); configuration && configuration->activeSpaceId == spaceID) {
            configuration->activeSpaceId = Space::defaultID;
            upsertRecord(db, *configuration);
        }
        return spaces(db);
    });
}

void SpaceStore::deleteSpace(const UUID& spaceID) const {
    persistence::logged(spaceStoreLogger(), "Failed to delete space " + spaceID.uuidString(), [&] { deletePersonalSpace(spaceID); });
}

// --- This user's order -----------------------------------------------------------

std::vector<Space> SpaceStore::reorderSpacePreferences(const std::vector<UUID>& spaceIDs, Database& db) {
    const std::vector<UUID> stored = storedSpaceIDs(db);
    const std::unordered_set<UUID> storedSet(stored.begin(), stored.end());
    const std::unordered_set<UUID> givenSet(spaceIDs.begin(), spaceIDs.end());
    if (spaceIDs.size() != stored.size() || givenSet.size() != spaceIDs.size() || givenSet != storedSet)
        throw SpacePersistenceError(Case::invalidSpaceOrder);

    std::vector<UUID> wanted{Space::defaultID};
    for (const UUID& id : spaceIDs) {
        if (id != Space::defaultID) wanted.push_back(id);
    }

    std::vector<SpacePreferenceRecord> rows = Query<SpacePreferenceRecord>().fetchAll(db);
    std::int64_t next = nextFreeOrder(rows);
    for (const UUID& id : stored) {
        if (hasPreference(rows, id)) continue;
        rows.push_back(SpacePreferenceRecord::forSpace(id, next));
        advance(next);
    }
    sortPreferences(rows);

    std::vector<UUID> slots;
    std::size_t taken = 0;
    for (const auto& row : rows) {
        if (!storedSet.contains(row.spaceId)) {
            slots.push_back(row.spaceId);
            continue;
        }
        if (taken == wanted.size()) throw SpacePersistenceError(Case::invalidSpaceOrder);
        slots.push_back(wanted[taken++]);
    }
    if (taken != wanted.size()) throw SpacePersistenceError(Case::invalidSpaceOrder);

    for (std::size_t i = 0; i < slots.size(); ++i)
        upsertChanged(db, SpacePreferenceRecord::forSpace(slots[i], static_cast<std::int64_t>(i)));
    return spaces(db);
}

std::vector<Space> SpaceStore::reorderSpacePreferences(const std::vector<UUID>& spaceIDs) const {
    return database_->write([&](Database& db) { return reorderSpacePreferences(spaceIDs, db); });
}

void SpaceStore::ensureDefaultSpace(Database& db) {
    if (!findRecord<SpaceRecord>(db, Space::defaultID)) upsertRecord(db, SpaceRecord::fromSpace(Space::makeDefault()));
    if (!findRecord<SpacePreferenceRecord>(db, Space::defaultID))
        upsertRecord(db, SpacePreferenceRecord::forSpace(Space::defaultID, 0));
}

void SpaceStore::ensureDefaultSpace() const {
    persistence::logged(spaceStoreLogger(), "Failed to ensure default space",
                        [&] { database_->write([](Database& db) { ensureDefaultSpace(db); }); });
}

void SpaceStore::normalizeSpaceSortOrder(Database& db) {
    std::vector<SpacePreferenceRecord> rows = Query<SpacePreferenceRecord>().fetchAll(db);
    std::int64_t next = nextFreeOrder(rows);
    for (const UUID& id : storedSpaceIDs(db)) {
        if (hasPreference(rows, id)) continue;
        const auto row = SpacePreferenceRecord::forSpace(id, next);
        upsertRecord(db, row);
        rows.push_back(row);
        advance(next);
    }
    sortPreferences(rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto position = static_cast<std::int64_t>(i);
        if (rows[i].sortOrder == position) continue;
        rows[i].sortOrder = position;
        upsertRecord(db, rows[i]);
    }
}

void SpaceStore::normalizeSpaceSortOrder() const {
    persistence::bestEffort(spaceStoreLogger(), "Failed to normalize Space sort order",
                            [&] { database_->write([](Database& db) { normalizeSpaceSortOrder(db); }); });
}

void SpaceStore::normalizeCollectionSortOrder(Database& db) const {
    for (const UUID& id : storedSpaceIDs(db)) {
        if (isWritable(id, db)) CollectionStore::normalizeSortOrder(id, db);
    }
}

void SpaceStore::normalizeCollectionSortOrder() const {
    persistence::bestEffort(spaceStoreLogger(), "Failed to normalize Collections sort order",
                            [&] { database_->write([&](Database& db) { normalizeCollectionSortOrder(db); }); });
}

}  // namespace vyre
