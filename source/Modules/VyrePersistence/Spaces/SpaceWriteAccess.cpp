#include "VyrePersistence/Spaces/SpaceWriteAccess.hpp"

#include <optional>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"

namespace vyre::SpaceWriteAccess {

namespace {

bool spaceExists(const UUID& spaceID, Database& db) {
    return Query<SpaceRecord>().filter(SpaceRecord::TableColumns::id.equals(spaceID)).fetchCount(db) > 0;
}

bool createdHere(const UUID& spaceID, Database& db) {
    return Query<LocalSpaceProvenanceRecord>()
               .filter(LocalSpaceProvenanceRecord::TableColumns::id.equals(spaceID))
               .fetchCount(db) > 0;
}

// The record's metadata, or nothing when the metadatabase is not attached
// or has none for it.
std::optional<SyncRecordMetadata> metadata(const UUID& spaceID, Database& db, const SyncMetadatabase& sync) {
    if (!VyreDatabase::isCloudMetadatabaseAttached(db, sync)) return std::nullopt;
    return sync.recordMetadata(db, SpaceRecord::tableName, spaceID);
}

bool isOwnZone(const SyncRecordMetadata& metadata) {
    return metadata.zoneOwnerName == SyncMetadatabase::currentUserOwnerName;
}

}  // namespace

bool isWritable(const UUID& spaceID, Database& db, const SyncMetadatabase& sync) {
    if (!spaceExists(spaceID, db)) return false;
    const bool local = createdHere(spaceID, db) || spaceID == Space::defaultID;
    const auto facts = metadata(spaceID, db, sync);
    if (!facts) return local;
    if (facts->isDeleted) return false;
    if (!facts->share) return isOwnZone(*facts);
    if (facts->share->publicPermission != SyncShareFacts::publicPermissionNone) return false;
    if (isOwnZone(*facts)) return true;
    const auto& participant = facts->share->currentUserParticipant;
    if (!participant) return false;
    if (participant->role != SyncShareFacts::rolePrivateUser ||
        participant->acceptanceStatus != SyncShareFacts::acceptanceAccepted)
        return false;
    return participant->permission == SyncShareFacts::permissionReadWrite;
}

void checkDeletion(const UUID& spaceID, Database& db, const SyncMetadatabase& sync) {
    using E = SpacePersistenceError::Case;
    if (!spaceExists(spaceID, db)) throw SpacePersistenceError(E::spaceUnavailable);
    const bool local = createdHere(spaceID, db);
    const auto facts = metadata(spaceID, db, sync);
    if (!facts) {
        if (local) return;
        throw SpacePersistenceError(E::sharedSpaceRequiresSharingWorkflow);
    }
    if (facts->isDeleted) throw SpacePersistenceError(E::spaceUnavailable);
    if (facts->share || !isOwnZone(*facts)) throw SpacePersistenceError(E::sharedSpaceRequiresSharingWorkflow);
}

void requireWritable(const UUID& spaceID, Database& db, const SyncMetadatabase& sync) {
    if (isWritable(spaceID, db, sync)) return;
    if (!spaceExists(spaceID, db)) throw SpacePersistenceError(SpacePersistenceError::Case::spaceUnavailable);
    throw SpacePersistenceError(SpacePersistenceError::Case::workspaceReadOnly);
}

}  // namespace vyre::SpaceWriteAccess
