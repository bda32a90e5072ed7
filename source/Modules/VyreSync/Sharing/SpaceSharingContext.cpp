#include "VyreSync/Sharing/SpaceSharingContext.hpp"

#include <algorithm>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

namespace {

SpaceAccessProjection::ParticipantPermission permissionOf(const std::optional<SyncShareFacts::Participant>& user) {
    using P = SpaceAccessProjection::ParticipantPermission;
    // Only an accepted private participant has a permission; the owner has none here.
    if (!user || user->role != SyncShareFacts::rolePrivateUser ||
        user->acceptanceStatus != SyncShareFacts::acceptanceAccepted) {
        return P::unavailable;
    }
    if (user->permission == SyncShareFacts::permissionReadOnly) return P::readOnly;
    if (user->permission == SyncShareFacts::permissionReadWrite) return P::readWrite;
    return P::unavailable;
}

}  // namespace

std::optional<SpaceSharingContext> SpaceSharingContext::fetch(const UUID& spaceID, Database& db,
                                                              const SyncMetadatabase& sync, bool syncIsAvailable) {
    auto record = Query<SpaceRecord>().filter(SpaceRecord::TableColumns::id.equals(spaceID)).fetchOne(db);
    if (!record) return std::nullopt;
    const bool local = Query<LocalSpaceProvenanceRecord>()
                           .filter(LocalSpaceProvenanceRecord::TableColumns::id.equals(spaceID))
                           .fetchOne(db)
                           .has_value();
    std::optional<SyncRecordMetadata> metadata;
    if (VyreDatabase::isCloudMetadatabaseAttached(db, sync)) {
        metadata = sync.recordMetadata(db, SpaceRecord::tableName, spaceID);
    }
    const bool deleted = metadata && metadata->isDeleted;
    // A deleted record's share no longer counts.
    const std::optional<SyncShareFacts> share = metadata && !deleted ? metadata->share : std::nullopt;
    std::vector<SyncShareFacts::Participant> participants;
    if (share) {
        std::copy_if(share->participants.begin(), share->participants.end(), std::back_inserter(participants),
                     [](const auto& p) { return p.acceptanceStatus != SyncShareFacts::acceptanceRemoved; });
    }
    SpaceAccessProjection projection{
        .isDefault = record->id == Space::defaultID,
        .hasLocalProvenance = local,
        .hasMetadata = metadata.has_value(),
        .metadataIsDeleted = deleted,
        .ownerIsCurrentUser = metadata && !deleted && metadata->zoneOwnerName == SyncMetadatabase::currentUserOwnerName,
        .hasShare = share.has_value(),
        .isPrivateShare = share && share->publicPermission == SyncShareFacts::publicPermissionNone,
        .participantPermission = share ? permissionOf(share->currentUserParticipant)
                                       : SpaceAccessProjection::ParticipantPermission::unavailable,
        .participantCount = static_cast<std::int64_t>(participants.size()),
        .hasNonOwnerParticipant = std::any_of(participants.begin(), participants.end(),
                                              [](const auto& p) { return p.role != SyncShareFacts::roleOwner; }),
        .syncIsAvailable = syncIsAvailable,
    };
    return SpaceSharingContext{std::move(*record), projection};
}

std::vector<UUID> SpaceSharingContext::spaceIDs(Database& db) {
    std::vector<UUID> ids;
    auto statement = db.cachedStatement("SELECT \"id\" FROM \"" + std::string(SpaceRecord::tableName) + "\"");
    while (statement->step()) ids.push_back(statement->row().read<UUID>(0));
    return ids;
}

}  // namespace vyre
