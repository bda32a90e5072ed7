#include "VyreSync/Manager/PersonalSyncWorkspace.hpp"

#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreSync/PrivateWorkspace/PrivateWorkspaceChecks.hpp"
#include "VyreSync/PrivateWorkspace/PrivateWorkspaceMigration.hpp"

namespace vyre {

bool containsSharedSpaceRecords(Database& db) {
    if (!PersonalSyncEngine::isCloudMetadatabaseAttached(db)) return false;
    auto statement = db.cachedStatement(
        "SELECT 1 FROM \"vyre_sync\".\"syncRecordMetadata\" WHERE \"recordType\" = 'spaceRecords' "
        "AND \"isDeleted\" = 0 AND (\"zoneOwnerName\" <> ? OR \"share\" IS NOT NULL) LIMIT 1");
    statement->bindAll(SyncMetadatabase::currentUserOwnerName);
    return statement->step();
}

PersonalSyncWorkspace PersonalSyncWorkspace::live() {
    PersonalSyncWorkspace workspace;
    workspace.migratePrivateWorkspace = [](DatabasePool& database, bool removingOrphans) {
        return PersonalSyncEngine::migratePrivateWorkspace(database, removingOrphans);
    };
    workspace.cleanUpLegacyRecords = [](DatabasePool& database, PersonalSyncEngine::RecordExists recordExists) {
        return PersonalSyncEngine::cleanUpLegacyMutedHostRecords(database, std::move(recordExists));
    };
    workspace.isPrivateWorkspaceComplete = [](DatabasePool& database, bool toleratingOrphans) {
        return PersonalSyncEngine::isPrivateWorkspaceComplete(database, toleratingOrphans);
    };
    workspace.containsSharedSpaceRecords = [](DatabasePool& database) {
        return database.asyncRead([](Database& db) { return vyre::containsSharedSpaceRecords(db); });
    };
    workspace.ownedSpaceServerRecordIDs = [](DatabasePool& database) {
        return PersonalSyncEngine::ownedSpaceServerRecordIDs(database);
    };
    workspace.forgetServerRecords = [](DatabasePool& database, std::vector<RecordKey> keys) {
        return PersonalSyncEngine::resetServerRecords(std::move(keys), database);
    };
    workspace.childRecordKeys = [](DatabasePool& database, RecordKeySet parents) {
        return database.asyncRead(
            [parents = std::move(parents)](Database& db) { return PersonalSyncEngine::ownedChildKeys(parents, db); });
    };
    workspace.touchOwnedRecords = [](DatabasePool& database, std::optional<RecordKeySet> parents) {
        return PersonalSyncEngine::touchOwnedRecords(database, std::move(parents));
    };
    workspace.probe = [](DatabasePool& database, std::optional<RemoteChangeProbe> baseline) {
        return RemoteChangeProbe::read(database, std::move(baseline));
    };
    workspace.recordSharingMigration = [](DatabasePool& database, std::string state) {
        return database.asyncWrite([state = std::move(state)](Database& db) {
            upsertRecord(db, WorkspaceSharingMigrationRecord{1, 1, state});
        });
    };
    workspace.isInvitationSpacePresent = [](DatabasePool& database, UUID spaceID, CloudRecordID root) {
        return PersonalSyncEngine::isInvitationSpacePresent(database, spaceID, std::move(root));
    };
    return workspace;
}

}  // namespace vyre
