#pragma once

// Three read-only decisions the sync operations rely on: whether the private
// workspace migration has nothing left to do (the end of the preparation
// loop), whether an invited Space is already here as part of the same share
// (accepting an invitation), and what to do with an invitation given its
// participant facts.
//
// The database checks run inside the caller's read (or write) with the sync
// metadatabase attached and pass the database's errors unchanged; their
// asynchronous forms run in one read of the pool. They change nothing.

#include <cstdint>

#include "Platform/Cloud/CloudBatch.hpp"
#include "Platform/Database/Database.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre::PersonalSyncEngine {

// True when no retired legacy record waits for its clean-up, no legacy muted
// host of the user's own data is left and every private muted host of an
// existing Space is settled in the user's zone. With `toleratingOrphans`,
// rows whose Space is gone are not looked at; without, a private row whose
// Space is gone makes it incomplete.
bool isPrivateWorkspaceComplete(Database& db, bool toleratingOrphans);
Task<bool> isPrivateWorkspaceComplete(DatabasePool& database, bool toleratingOrphans);

// True when the invited Space is here as part of the share whose root record
// is `rootRecordID` (its zone in the local form); false when this machine
// holds nothing of it. Throws PersonalSyncConfigurationError:
// sharedSpaceCollision when the id belongs to a Space created here, to
// another local Space, or to metadata without its Space;
// privateWorkspaceMigrationIncomplete when the absent Space still has a
// preference (row or metadata), muted hosts without a Space exist, or
// deletions of private muted hosts are pending.
bool isInvitationSpacePresent(Database& db, const UUID& spaceID, const CloudRecordID& rootRecordID);
Task<bool> isInvitationSpacePresent(DatabasePool& database, UUID spaceID, CloudRecordID rootRecordID);

enum class InvitationAction {
    accept,     // ask the sync service to accept the share
    fetchOnly,  // already accepted or present: only fetch its records
};

// The sync service's raw numbers of an invitation: the participant's
// acceptance status (unknown 0, pending 1, accepted 2, removed 3) and role
// (owner 1, private user 3, public user 4), the participant's permission and
// the share's public permission (none 1, read only 2, read write 3). Only a
// private share to a private user who may read or write suits a personal
// Space; anything else, or a status other than pending and accepted, throws
// PersonalSyncConfigurationError::invalidSharedSpace.
InvitationAction invitationAction(std::int64_t participantStatus, std::int64_t participantRole,
                                  std::int64_t participantPermission, std::int64_t publicPermission,
                                  bool spaceIsPresent);

}  // namespace vyre::PersonalSyncEngine
