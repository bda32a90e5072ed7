#include "VyreSync/PrivateWorkspace/PrivateWorkspaceMigration.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"
#include "VyreSync/PrivateWorkspace/SyncMetadataRows.hpp"

namespace vyre::PersonalSyncEngine {

namespace {

// The largest order leaves no next one: the renumbering that follows puts every row in its place anyway.
std::int64_t plus(std::int64_t order, std::int64_t step) {
    return order > std::numeric_limits<std::int64_t>::max() - step ? std::numeric_limits<std::int64_t>::max()
                                                                    : order + step;
}

// The default Space's preference first, then the smaller sort order, then the id's text.
bool inPreferenceOrder(const SpacePreferenceRecord& a, const SpacePreferenceRecord& b) {
    const bool aDefault = a.spaceId == Space::defaultID;
    const bool bDefault = b.spaceId == Space::defaultID;
    if (aDefault != bDefault) return aDefault;
    if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
    return a.id < b.id;  // byte order is the order of the upper-case text
}

// Steps 2 to 6: a preference row for every Space, renumbered in preference order.
bool settlePreferences(Database& db, const std::vector<SpaceRecord>& spaces, const std::unordered_set<UUID>& spaceIDs,
                       bool removingOrphans) {
    bool changed = false;
    std::vector<SpacePreferenceRecord> preferences;
    for (auto& preference : Query<SpacePreferenceRecord>().fetchAll(db)) {
        if (removingOrphans && !spaceIDs.contains(preference.spaceId)) {
            deleteRecord<SpacePreferenceRecord>(db, preference.id);
            changed = true;
        } else {
            preferences.push_back(std::move(preference));
        }
    }

    std::optional<std::int64_t> largest;
    std::unordered_set<UUID> preferred;
    for (const auto& preference : preferences) {
        largest = std::max(largest.value_or(preference.sortOrder), preference.sortOrder);
        preferred.insert(preference.spaceId);
    }
    const std::int64_t next = largest ? plus(*largest, 1) : 0;
    std::vector<const SpaceRecord*> missing;
    for (const auto& space : spaces) {
        if (!preferred.contains(space.id)) missing.push_back(&space);
    }
    std::sort(missing.begin(), missing.end(), [](const SpaceRecord* a, const SpaceRecord* b) {
        if (a->createdAtTimeInterval != b->createdAtTimeInterval) return a->createdAtTimeInterval < b->createdAtTimeInterval;
        return a->id < b->id;
    });
    for (std::size_t n = 0; n < missing.size(); ++n) {
        const auto preference = SpacePreferenceRecord::forSpace(missing[n]->id, plus(next, static_cast<std::int64_t>(n)));
        upsertRecord(db, preference);
        preferences.push_back(preference);
        changed = true;
    }

    std::sort(preferences.begin(), preferences.end(), inPreferenceOrder);
    for (std::size_t i = 0; i < preferences.size(); ++i) {
        const auto position = static_cast<std::int64_t>(i);
        if (preferences[i].sortOrder == position) continue;
        preferences[i].sortOrder = position;
        upsertRecord(db, preferences[i]);
        changed = true;
    }
    return changed;
}

// Step 8 for one legacy row of the user's own data: its private copy, and once
// that is confirmed, the clean-up note and the row's deletion.
bool moveLegacyMutedHost(Database& db, const LegacyMutedHostRecord& legacy,
                         const std::optional<SyncMetadataRow>& metadata) {
    bool changed = false;
    const MutedHostRecord copy = legacy.privateRecord();
    const auto stored = findRecord<MutedHostRecord>(db, copy.id);
    if (!stored || stored->id != copy.id || stored->spaceId != copy.spaceId || stored->host != copy.host) {
        upsertRecord(db, copy);
        changed = true;
    }
    if (!privateMutedHostIsSettled(copy, db)) return changed;
    if (metadata) {
        // Another device may have sent the record: with a server version the
        // engine sends its deletion instead of only forgetting it.
        if (!metadata->lastKnownServerRecord) {
            SyncServerRecord record;
            record.recordType = metadata->recordType;
            record.recordID = {metadata->recordName, {metadata->zoneOwnerName, metadata->zoneName}};
            writeLastKnownServerRecord(db, metadata->recordType, legacy.id, Blob(record.encoded()));
        }
        upsertRecord(db, LegacyMutedHostCleanupRecord::forRecord(metadata->recordName, metadata->zoneName,
                                                                 metadata->zoneOwnerName));
    }
    deleteRecord<LegacyMutedHostRecord>(db, legacy.id);
    return true;
}

}  // namespace

bool migratePrivateWorkspace(Database& db, bool removingOrphans) {
    const auto spaces = Query<SpaceRecord>().fetchAll(db);
    std::unordered_set<UUID> spaceIDs;
    for (const auto& space : spaces) spaceIDs.insert(space.id);

    bool changed = settlePreferences(db, spaces, spaceIDs, removingOrphans);

    if (removingOrphans) {
        for (const auto& host : Query<MutedHostRecord>().fetchAll(db)) {
            if (spaceIDs.contains(host.spaceId)) continue;
            deleteRecord<MutedHostRecord>(db, host.id);
            changed = true;
        }
    }

    for (const auto& legacy : Query<LegacyMutedHostRecord>().fetchAll(db)) {
        if (!removingOrphans && !spaceIDs.contains(legacy.spaceId)) continue;
        const auto metadata = syncMetadata(db, LegacyMutedHostRecord::tableName, legacy.id);
        if (!legacyMutedHostIsOwned(legacy, metadata ? std::optional(metadata->facts()) : std::nullopt, db)) continue;
        if (moveLegacyMutedHost(db, legacy, metadata)) changed = true;
    }

    // Rows the service has not confirmed in the user's zone: written back as
    // they are, which the engine records as a change to send.
    for (const auto& host : Query<MutedHostRecord>().fetchAll(db)) {
        if (!spaceIDs.contains(host.spaceId) || privateMutedHostIsSettled(host, db)) continue;
        Query<MutedHostRecord>()
            .filter(MutedHostRecord::TableColumns::id.equals(host.id))
            .updateAll(db, {MutedHostRecord::TableColumns::host.set(host.host)});
        changed = true;
    }
    return changed;
}

Task<bool> migratePrivateWorkspace(DatabasePool& database, bool removingOrphans) {
    auto write = [removingOrphans](Database& db) { return migratePrivateWorkspace(db, removingOrphans); };
    co_return co_await database.asyncWrite(std::move(write));
}

void recordLegacyCleanupResults(Database& db, const std::vector<std::string>& deletedIDs,
                                const std::vector<LegacyMutedHostCleanupRecord>& remaining) {
    for (const auto& id : deletedIDs) deleteRecord<LegacyMutedHostCleanupRecord>(db, id);
    for (const auto& cleanup : remaining) {
        const auto isDeleted = deletedFlagOfRecord(db, cleanup.recordName, cleanup.zoneName, cleanup.ownerName);
        if (!isDeleted) continue;
        // From false to true, so the engine takes it as a fresh deletion.
        if (*isDeleted) setDeletedFlagOfRecord(db, cleanup.recordName, cleanup.zoneName, cleanup.ownerName, false);
        setDeletedFlagOfRecord(db, cleanup.recordName, cleanup.zoneName, cleanup.ownerName, true);
    }
}

Task<bool> cleanUpLegacyMutedHostRecords(DatabasePool& database, RecordExists recordExists) {
    LegacyCleanupSettlement settle = recordLegacyCleanupResults;
    co_return co_await checkLegacyMutedHostCleanups(std::move(recordExists), database, std::move(settle));
}

}  // namespace vyre::PersonalSyncEngine
