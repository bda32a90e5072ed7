#include "VyreSync/Engine/PersonalSyncEngine.hpp"

#include <stdexcept>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre::PersonalSyncEngine {

namespace {

constexpr std::string_view kOwner = SyncMetadatabase::currentUserOwnerName;

struct MetadataRow {
    RecordKey key;
    std::optional<RecordKey> parent;
    std::optional<std::string> serverRecord;
};

// The owned rows of synced tables, in the metadata table's order.
std::vector<MetadataRow> ownedRows(Database& db) {
    std::vector<MetadataRow> rows;
    auto statement = db.cachedStatement(
        "SELECT \"recordType\", \"recordPrimaryKey\", \"parentRecordType\", \"parentRecordPrimaryKey\", "
        "\"lastKnownServerRecord\" FROM \"vyre_sync\".\"syncRecordMetadata\" "
        "WHERE \"zoneOwnerName\" = ? AND \"isDeleted\" = 0 ORDER BY rowid");
    statement->bindAll(kOwner);
    while (statement->step()) {
        const Row row = statement->row();
        MetadataRow metadata{{row.read<std::string>(0), row.read<std::string>(1)}, std::nullopt, std::nullopt};
        if (!syncedTableNames().contains(metadata.key.recordType)) continue;
        const auto parentType = row.read<std::optional<std::string>>(2);
        const auto parentKey = row.read<std::optional<std::string>>(3);
        if (parentType && parentKey) metadata.parent = RecordKey{*parentType, *parentKey};
        if (!row.isNull(4)) metadata.serverRecord = row.read<Blob>(4).bytes;
        rows.push_back(std::move(metadata));
    }
    return rows;
}

std::vector<RecordKey> selected(Database& db, const std::optional<RecordKeySet>& parents) {
    std::vector<RecordKey> keys;
    if (!isCloudMetadatabaseAttached(db)) return keys;
    for (auto& row : ownedRows(db)) {
        const bool chosen = parents ? row.parent && parents->contains(*row.parent) : !row.parent;
        if (chosen) keys.push_back(std::move(row.key));
    }
    return keys;
}

const SyncedTables::Table& tableOf(const RecordKey& key) {
    const auto* table = SyncedTables::find(key.recordType);
    if (!table) throw std::invalid_argument(key.recordType + " is not a synced table");
    return *table;
}

void touch(Database& db, const RecordKey& key) {
    db.execute("UPDATE " + quotedIdentifier(tableOf(key).name) + " SET \"id\" = \"id\" WHERE \"id\" = ?",
               key.primaryKey);
}

std::optional<SyncRecordMetadata> metadataOf(Database& db, std::string_view table, const UUID& id) {
    return SyncMetadatabase::standard()->recordMetadata(db, table, id);
}

}  // namespace

RecordKeySet recordKeySet(const std::vector<RecordKey>& keys) { return RecordKeySet(keys.begin(), keys.end()); }

const std::string& containerIdentifier() {
    static const std::string identifier(VyreDatabase::cloudKitContainerIdentifier);
    return identifier;
}

bool hasCloudKitEntitlement(const JSONObject* infoDictionary) {
    const JSONValue* value = infoDictionary ? infoDictionary->find(entitlementInfoKey) : nullptr;
    const JSONArray* list = value ? value->arrayValue() : nullptr;
    if (!list) return false;
    bool listed = false;
    for (const auto& element : *list) {
        const std::string* text = element.stringValue();
        if (!text) return false;  // an array of strings, or nothing
        listed = listed || *text == containerIdentifier();
    }
    return listed;
}

bool hasCloudKitEntitlement() {
    const auto& info = MainBundle::infoDictionary();
    return hasCloudKitEntitlement(info ? &*info : nullptr);
}

DatabaseScope databaseScope(const CloudZoneID& zone) {
    return zone.ownerName == kOwner ? DatabaseScope::privateDatabase : DatabaseScope::sharedDatabase;
}

bool isCloudMetadatabaseAttached(Database& db) { return VyreDatabase::isCloudMetadatabaseAttached(db); }

const std::set<std::string>& syncedTableNames() {
    static const std::set<std::string> names = [] {
        std::set<std::string> all;
        for (const auto& table : SyncedTables::all()) all.emplace(table.name);
        return all;
    }();
    return names;
}

std::vector<RecordKey> touchOwnedRecords(Database& db, const std::optional<RecordKeySet>& parents) {
    auto keys = selected(db, parents);
    for (const auto& key : keys) touch(db, key);
    return keys;
}

std::vector<RecordKey> ownedChildKeys(const RecordKeySet& parents, Database& db) { return selected(db, parents); }

std::vector<std::pair<RecordKey, CloudRecordID>> ownedSpaceServerRecordIDs(Database& db) {
    std::vector<std::pair<RecordKey, CloudRecordID>> found;
    if (!isCloudMetadatabaseAttached(db)) return found;
    for (auto& row : ownedRows(db)) {
        if (row.key.recordType != SpaceRecord::tableName || !row.serverRecord) continue;
        if (const auto record = SyncServerRecord::decode(*row.serverRecord)) {
            found.emplace_back(std::move(row.key), record->recordID);
        }
    }
    return found;
}

void resetServerRecords(const std::vector<RecordKey>& keys, Database& db) {
    for (const auto& key : keys) {
        tableOf(key);
        db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"lastKnownServerRecord\" = NULL, "
                   "\"lastKnownServerRecordAllFields\" = NULL WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ?",
                   key.recordType, key.primaryKey);
        touch(db, key);
    }
}

Task<std::vector<RecordKey>> touchOwnedRecords(DatabasePool& database, std::optional<RecordKeySet> parents) {
    auto work = [parents = std::move(parents)](Database& db) { return touchOwnedRecords(db, parents); };
    co_return co_await database.asyncWrite(std::move(work));
}

Task<std::vector<std::pair<RecordKey, CloudRecordID>>> ownedSpaceServerRecordIDs(DatabasePool& database) {
    co_return co_await database.asyncRead([](Database& db) { return ownedSpaceServerRecordIDs(db); });
}

Task<void> resetServerRecords(std::vector<RecordKey> keys, DatabasePool& database) {
    auto work = [keys = std::move(keys)](Database& db) { resetServerRecords(keys, db); };
    co_await database.asyncWrite(std::move(work));
}

Task<std::vector<RecordKey>> resetOwnedChildren(RecordKeySet parents, DatabasePool& database) {
    auto read = [parents = std::move(parents)](Database& db) { return ownedChildKeys(parents, db); };
    auto keys = co_await database.asyncRead(std::move(read));
    auto reset = [&keys](Database& db) { resetServerRecords(keys, db); };
    co_await database.asyncWrite(std::move(reset));
    co_return keys;
}

bool legacyMutedHostIsOwned(const LegacyMutedHostRecord& record, const std::optional<SyncRecordMetadata>& metadata,
                            Database& db) {
    if (metadata) return metadata->zoneOwnerName == kOwner;
    if (record.spaceId == Space::defaultID) return true;
    if (findRecord<LocalSpaceProvenanceRecord>(db, record.spaceId)) return true;
    if (!findRecord<SpaceRecord>(db, record.spaceId)) return false;
    const auto space = metadataOf(db, SpaceRecord::tableName, record.spaceId);
    return space && !space->isDeleted && space->zoneOwnerName == kOwner;
}

bool privateMutedHostIsSettled(const MutedHostRecord& record, Database& db) {
    auto statement = db.cachedStatement(
        "SELECT \"isDeleted\", \"zoneOwnerName\", \"zoneName\", \"lastKnownServerRecord\" FROM "
        "\"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = ? AND \"recordPrimaryKey\" = ? "
        "ORDER BY rowid LIMIT 1");
    statement->bindAll(MutedHostRecord::tableName, record.id);
    if (!statement->step()) return false;
    const Row row = statement->row();
    if (row.read<bool>(0) || row.read<std::string>(1) != kOwner || row.read<std::string>(2) != defaultZoneName ||
        row.isNull(3)) {
        return false;
    }
    const auto server = SyncServerRecord::decode(row.read<Blob>(3).bytes);
    const CloudZoneID ownZone{std::string(kOwner), std::string(defaultZoneName)};
    return server && server->recordID.zone == ownZone && !server->parentRecordName;
}

Task<bool> checkLegacyMutedHostCleanups(RecordExists recordExists, DatabasePool& database,
                                        LegacyCleanupSettlement settle) {
    const auto rows =
        co_await database.asyncRead([](Database& db) { return Query<LegacyMutedHostCleanupRecord>().fetchAll(db); });
    if (rows.empty()) co_return false;
    std::vector<std::string> gone;
    std::vector<LegacyMutedHostCleanupRecord> remaining;
    for (const auto& row : rows) {
        CloudRecordID id{row.recordName, {row.ownerName, row.zoneName}};
        const bool exists = co_await recordExists(std::move(id));
        if (exists) {
            remaining.push_back(row);
        } else {
            gone.push_back(row.id);
        }
    }
    auto write = [&](Database& db) { settle(db, gone, remaining); };
    co_await database.asyncWrite(std::move(write));
    co_return !remaining.empty();
}

}  // namespace vyre::PersonalSyncEngine
