#pragma once

// What the sharing code knows about one Space at one moment: its record and
// the facts that decide the caller's access (SpaceAccessProjection), read in
// one database read from the Space's row, its local provenance mark and the
// sync engine's metadata row for the Space record with its share.

#include <optional>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreFoundation/Spaces/SpaceAccessProjection.hpp"

namespace vyre {

struct SpaceSharingContext {
    SpaceRecord record;
    SpaceAccessProjection projection;

    // Inside a read of `db`: nothing when no Space has that id (then nothing
    // else is read). A missing metadatabase means no metadata; the database's
    // errors pass unchanged. `syncIsAvailable` is copied into the projection.
    static std::optional<SpaceSharingContext> fetch(const UUID& spaceID, Database& db, const SyncMetadatabase& sync,
                                                    bool syncIsAvailable);

    // Inside a read of `db`: the id of every Space row, as the database
    // returns them, the default Space and Spaces of other owners included.
    static std::vector<UUID> spaceIDs(Database& db);

    friend bool operator==(const SpaceSharingContext&, const SpaceSharingContext&) = default;
};

}  // namespace vyre
