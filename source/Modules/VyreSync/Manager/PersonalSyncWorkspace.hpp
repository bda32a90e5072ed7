#pragma once

// The workspace-database steps the sync manager runs between the engine's
// sends and fetches: the private workspace's migration pass, the clean-up of
// legacy records the container may still hold and the completeness check,
// the reads and touches of the record repairs, the shared-Space check and the
// quiet fetch's probe. Each runs its own transaction on the pool's threads
// while the main thread awaits it, and passes the database's errors on.
//
// A structure of operations so the manager's tests can play a workspace of
// any shape (a parent chain deeper than the schema allows, a migration that
// never settles); `live()` is the real one.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"
#include "VyreSync/Engine/RemoteChangeProbe.hpp"

namespace vyre {

struct PersonalSyncWorkspace {
    using RecordKey = PersonalSyncEngine::RecordKey;
    using RecordKeySet = PersonalSyncEngine::RecordKeySet;

    // One migration pass in one write; true when it wrote something that waits to be sent.
    std::function<Task<bool>(DatabasePool&, bool removingOrphans)> migratePrivateWorkspace;
    // Asks `recordExists` about each retired legacy record and settles the
    // clean-up table in one write; true when a record is still there.
    std::function<Task<bool>(DatabasePool&, PersonalSyncEngine::RecordExists recordExists)> cleanUpLegacyRecords;
    // In one read.
    std::function<Task<bool>(DatabasePool&, bool toleratingOrphans)> isPrivateWorkspaceComplete;
    // Whether a live Space row is shared by the user or sits in another user's zone.
    std::function<Task<bool>(DatabasePool&)> containsSharedSpaceRecords;

    std::function<Task<std::vector<std::pair<RecordKey, CloudRecordID>>>(DatabasePool&)> ownedSpaceServerRecordIDs;
    // Forgets the server records of the keys and touches their rows, in one write.
    std::function<Task<void>(DatabasePool&, std::vector<RecordKey>)> forgetServerRecords;
    std::function<Task<std::vector<RecordKey>>(DatabasePool&, RecordKeySet parents)> childRecordKeys;
    std::function<Task<std::vector<RecordKey>>(DatabasePool&, std::optional<RecordKeySet> parents)> touchOwnedRecords;

    std::function<Task<RemoteChangeProbe>(DatabasePool&, std::optional<RemoteChangeProbe> baseline)> probe;

    // Whether an invited Space is here as part of the share of `root` (in
    // one read); throws when the workspace cannot take it.
    std::function<Task<bool>(DatabasePool&, UUID spaceID, CloudRecordID root)> isInvitationSpacePresent;

    // Writes the single sharing-preparation row with the state ("preparing" or "complete"), in one write.
    std::function<Task<void>(DatabasePool&, std::string state)> recordSharingMigration;

    static PersonalSyncWorkspace live();
};

// The shared-Space check inside the caller's transaction; false without the metadatabase.
bool containsSharedSpaceRecords(Database& db);

}  // namespace vyre
