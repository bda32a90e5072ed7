#pragma once

// The sync manager as front ends and the core host see it: the published
// `SpacesSync` snapshot, the live sync control client with its state stream,
// and the two gates over workspace changes.

#include <functional>
#include <memory>

#include "Clients/SpaceAccessClient/Sources/WorkspaceMutationSettlement.hpp"
#include "Clients/SyncClient/Sources/SyncClient.hpp"
#include "Platform/Foundation/Async.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Manager/PersonalSyncManager.hpp"

namespace vyre {

// The snapshot of the manager now (main thread).
SpacesSync spacesSync(const PersonalSyncManager& manager, bool hasSharedSpaces);

// The client over the manager. `states` gives a new stream on each call: the
// current snapshot first, then one per change that alters it (every change
// while synchronising); it ends when its consumer drops it. `setEnabled`
// answers the switch as it stands afterwards; `refreshSharing` answers false
// and touches nothing.
SyncClient liveSyncClient(std::shared_ptr<PersonalSyncManager> manager);

// Unavailable while workspace changes are blocked; a personal Space stays
// personal; any other access holds only while synchronised Spaces are usable.
SpaceAccess syncGatedAccess(const PersonalSyncManager& manager, SpaceAccess access);

// After a committed change: one sync now, then the access `access` reads,
// and whether the change counts as synchronised or still pending (with the
// manager's error, or a hint to try again).
Task<WorkspaceMutationSettlement> settleWorkspaceMutation(std::shared_ptr<PersonalSyncManager> manager,
                                                         std::function<Task<SpaceAccess>()> access);

inline constexpr std::string_view kSettleRetryHint = "Try Sync Now again when iCloud is available.";

}  // namespace vyre
