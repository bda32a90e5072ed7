#pragma once

// One pass of the private workspace migration: the user's own order of the
// Spaces (a preference row per Space, sort orders 0, 1, 2, ... in preference
// order) and the muted hosts, which move from the legacy shared table into
// the private one. A legacy row of the user's own data first gets its private
// copy; once the sync service has confirmed that copy in the user's zone, a
// later pass notes the legacy record for clean-up and deletes the row. Private
// rows not yet confirmed are marked changed so the engine sends them again.
// The preparation loop runs a pass in each cycle, between sends and fetches,
// until a pass writes nothing.
//
// The clean-up of a retired legacy record: a routine asks the sync service
// whether each noted record still exists and hands the answers to
// recordLegacyCleanupResults, which forgets the records that are gone and
// marks the others deleted afresh, so the engine sends their deletion again.
//
// Both run inside the caller's write with the sync metadatabase attached and
// open no transaction of their own; a failing statement ends them with the
// database's error (the caller's transaction then rolls the pass back).

#include <memory>
#include <string>
#include <vector>

#include "Platform/Database/Database.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreDatabase/Schema/SyncMetadatabase.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"

namespace vyre::PersonalSyncEngine {

// True when the pass wrote at least one row. With `removingOrphans`,
// preferences and private muted hosts whose Space is gone are deleted;
// without, they stay (an orphan preference still takes part in the order) and
// legacy rows of missing Spaces are not looked at. A pass over a settled
// workspace writes nothing.
bool migratePrivateWorkspace(Database& db, bool removingOrphans);
// The same in one write transaction of the pool.
Task<bool> migratePrivateWorkspace(DatabasePool& database, bool removingOrphans);

// Deletes the clean-up rows of `deletedIDs` (their records are gone); for
// each of `remaining` whose record some metadata row names, sets that
// record's deleted flag to true, first to false when it was already set.
void recordLegacyCleanupResults(Database& db, const std::vector<std::string>& deletedIDs,
                                const std::vector<LegacyMutedHostCleanupRecord>& remaining);

// The clean-up of retired legacy records: asks `recordExists` about each
// noted record (checkLegacyMutedHostCleanups, PersonalSyncEngine.hpp) and
// settles the answers with recordLegacyCleanupResults in one write. True when
// a record is still there.
Task<bool> cleanUpLegacyMutedHostRecords(DatabasePool& database, RecordExists recordExists);

}  // namespace vyre::PersonalSyncEngine
