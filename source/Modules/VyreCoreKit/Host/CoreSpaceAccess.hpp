#pragma once

// What the core may do with a Space when it writes the workspace itself: the
// access it has now, and, after a change was committed, whether that change
// is settled with sync. Asked on the main thread by the live control before
// and after each workspace write, and by the usage counter to learn whether
// a Space is shared.
//
// Without the core's sync the live queries work from the database alone: a
// personal Space stays personal, every other Space is unavailable (a shared
// Space cannot be changed without sync), and no change settles with sync.
// With it, every Space is unavailable while an account reseed is owed (one
// running now is waited for first), a shared Space keeps its access only
// while synchronised Spaces are usable, and a committed change settles with
// one sync now.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <memory>

#include "Clients/SpaceAccessClient/Sources/WorkspaceMutationSettlement.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {

class CoreDatabase;
class CoreSync;

struct CoreSpaceAccess {
    std::function<Task<SpaceAccess>(UUID spaceID)> access;
    std::function<Task<WorkspaceMutationSettlement>(UUID spaceID)> settle;
    // Why the core's sync keeps a shared Space unavailable, as a sentence
    // that says what to do: sync switched off, or its account out of reach.
    // None when the Space is not one sync keeps away (or without sync).
    std::function<Task<std::optional<std::string>>(UUID spaceID)> syncRefusal = nullptr;

    // Over the core's database (opened on first use) and its sync, if any:
    // `access` is unavailable when the database cannot be opened; `settle`
    // answers synchronized with unavailable without sync or database.
    static CoreSpaceAccess live(std::shared_ptr<CoreDatabase> database,
                                std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard(),
                                std::shared_ptr<CoreSync> coreSync = nullptr);

    // The access the database alone gives, sync counted as available; a
    // Space without a row is personal when it is the default Space, else
    // unavailable, and so is one whose read fails.
    static Task<SpaceAccess> databaseAccess(UUID spaceID, std::shared_ptr<DatabasePool> database,
                                            std::shared_ptr<const SyncMetadatabase> sync);

    // Whether sync took the Space away here: it has no row (as after the
    // owner removed this account or stopped sharing, or another machine
    // deleted it) or its record is marked deleted. Sync facts that leave no
    // access for a while (a share met before its newer version) do not count.
    // The default Space never is; a read that fails answers false.
    static Task<bool> isTakenAway(UUID spaceID, std::shared_ptr<DatabasePool> database,
                                  std::shared_ptr<const SyncMetadatabase> sync);
};

}  // namespace vyre
