#pragma once

// Whether this user may change a Space, and whether they may delete it as a
// personal Space, decided inside the caller's transaction from the Space's
// row, the mark of Spaces created on this machine, and the sync engine's
// metadata for the Space's record with its share (through the
// SyncMetadatabase seam). The `isShared` column plays no part.
//
// Writable: the Space exists; without the metadatabase or without metadata
// for it, when it is the default Space or was created here; otherwise not
// when marked deleted; unshared, when its zone is the user's; shared, when
// the share is not public and either the zone is the user's or the user is
// an accepted private participant with read-write permission.
//
// Both only read; the database's errors pass unchanged.

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"

namespace vyre::SpaceWriteAccess {

bool isWritable(const UUID& spaceID, Database& db, const SyncMetadatabase& sync);

// Returns when the Space may be deleted as a personal Space; else throws
// SpacePersistenceError spaceUnavailable (no Space, or marked deleted) or
// sharedSpaceRequiresSharingWorkflow (shared, someone else's, or not known
// to be this user's). The default Space is the Space store's to refuse first.
void checkDeletion(const UUID& spaceID, Database& db, const SyncMetadatabase& sync);

// For the stores' writes: throws SpacePersistenceError spaceUnavailable when
// the Space does not exist and workspaceReadOnly when it may not be written.
void requireWritable(const UUID& spaceID, Database& db, const SyncMetadatabase& sync);

}  // namespace vyre::SpaceWriteAccess
