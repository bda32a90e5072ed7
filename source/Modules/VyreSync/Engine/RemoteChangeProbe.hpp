#pragma once

// A cheap fingerprint of the workspace database as the sync engine sees it:
// the rows changed through the writer connection since it opened, and a hash
// of every last known server record and share in the sync metadata. Two
// probes of one process differ when something was written or the engine
// learnt a new server version or share. Kept in memory only.

#include <cstdint>
#include <optional>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"

namespace vyre {

struct RemoteChangeProbe {
    std::int64_t writes = 0;  // total_changes() of the connection
    std::int64_t digest = 0;  // 0 without the metadatabase

    // On `db`, inside a transaction. When nothing was written since
    // `previous`, answers `previous` after one scalar query.
    static RemoteChangeProbe make(Database& db, const std::optional<RemoteChangeProbe>& previous);
    // The same inside a write of `database`, so the count is its writer's.
    static Task<RemoteChangeProbe> read(DatabasePool& database, std::optional<RemoteChangeProbe> previous);

    friend bool operator==(const RemoteChangeProbe&, const RemoteChangeProbe&) = default;
};

}  // namespace vyre
