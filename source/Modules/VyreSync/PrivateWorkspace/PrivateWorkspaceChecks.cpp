#include "VyreSync/PrivateWorkspace/PrivateWorkspaceChecks.hpp"

#include <unordered_set>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"
#include "VyreSync/PrivateWorkspace/SyncMetadataRows.hpp"

namespace vyre::PersonalSyncEngine {

namespace {

constexpr std::int64_t kStatusPending = 1;

[[noreturn]] void fail(PersonalSyncConfigurationError::Kind value) { throw PersonalSyncConfigurationError(value); }

std::unordered_set<UUID> spaceIDs(Database& db) {
    std::unordered_set<UUID> ids;
    auto statement = db.cachedStatement(R"(SELECT "id" FROM "spaceRecords")");
    while (statement->step()) ids.insert(statement->row().read<UUID>(0));
    return ids;
}

}  // namespace

bool isPrivateWorkspaceComplete(Database& db, bool toleratingOrphans) {
    if (Query<LegacyMutedHostCleanupRecord>().fetchCount(db) > 0) return false;
    const auto spaces = spaceIDs(db);
    for (const auto& legacy : Query<LegacyMutedHostRecord>().fetchAll(db)) {
        if (toleratingOrphans && !spaces.contains(legacy.spaceId)) continue;
        const auto metadata = syncMetadata(db, LegacyMutedHostRecord::tableName, legacy.id);
        if (legacyMutedHostIsOwned(legacy, metadata ? std::optional(metadata->facts()) : std::nullopt, db)) return false;
    }
    for (const auto& host : Query<MutedHostRecord>().fetchAll(db)) {
        if (spaces.contains(host.spaceId)) {
            if (!privateMutedHostIsSettled(host, db)) return false;
        } else if (!toleratingOrphans) {
            return false;
        }
    }
    return true;
}

Task<bool> isPrivateWorkspaceComplete(DatabasePool& database, bool toleratingOrphans) {
    auto read = [toleratingOrphans](Database& db) { return isPrivateWorkspaceComplete(db, toleratingOrphans); };
    co_return co_await database.asyncRead(std::move(read));
}

bool isInvitationSpacePresent(Database& db, const UUID& spaceID, const CloudRecordID& rootRecordID) {
    using Case = PersonalSyncConfigurationError::Kind;
    const auto metadata = syncMetadata(db, SpaceRecord::tableName, spaceID);
    const bool spaceExists = findRecord<SpaceRecord>(db, spaceID).has_value();
    // An id made here is never another person's Space.
    if (findRecord<LocalSpaceProvenanceRecord>(db, spaceID)) fail(Case::sharedSpaceCollision);
    if (spaceExists) {
        if (!metadata || metadata->isDeleted || metadata->zoneName != rootRecordID.zone.zoneName ||
            metadata->zoneOwnerName != rootRecordID.zone.ownerName) {
            fail(Case::sharedSpaceCollision);
        }
        return true;
    }
    if (metadata) fail(Case::sharedSpaceCollision);
    const bool preferenceLeft = syncMetadata(db, SpacePreferenceRecord::tableName, spaceID).has_value() ||
                                findRecord<SpacePreferenceRecord>(db, spaceID).has_value();
    const bool hostsWithoutSpace =
        db.fetchValue<bool>(R"(SELECT EXISTS (SELECT 1 FROM "privateMutedHostRecords" AS "host"
                               LEFT JOIN "spaceRecords" AS "space" ON "space"."id" = "host"."spaceId"
                               WHERE "space"."id" IS NULL))")
            .value_or(false);
    const bool deletionsPending = deletedMetadataCount(db, MutedHostRecord::tableName) > 0;
    if (preferenceLeft || hostsWithoutSpace || deletionsPending) fail(Case::privateWorkspaceMigrationIncomplete);
    return false;
}

Task<bool> isInvitationSpacePresent(DatabasePool& database, UUID spaceID, CloudRecordID rootRecordID) {
    auto read = [spaceID, rootRecordID = std::move(rootRecordID)](Database& db) {
        return isInvitationSpacePresent(db, spaceID, rootRecordID);
    };
    co_return co_await database.asyncRead(std::move(read));
}

InvitationAction invitationAction(std::int64_t participantStatus, std::int64_t participantRole,
                                  std::int64_t participantPermission, std::int64_t publicPermission,
                                  bool spaceIsPresent) {
    const bool suitsPersonalSpace = publicPermission == SyncShareFacts::publicPermissionNone &&
                                    participantRole == SyncShareFacts::rolePrivateUser &&
                                    (participantPermission == SyncShareFacts::permissionReadOnly ||
                                     participantPermission == SyncShareFacts::permissionReadWrite);
    if (!suitsPersonalSpace) fail(PersonalSyncConfigurationError::Kind::invalidSharedSpace);
    if (participantStatus == SyncShareFacts::acceptanceAccepted) return InvitationAction::fetchOnly;
    if (participantStatus == kStatusPending) return spaceIsPresent ? InvitationAction::fetchOnly : InvitationAction::accept;
    fail(PersonalSyncConfigurationError::Kind::invalidSharedSpace);
}

}  // namespace vyre::PersonalSyncEngine
