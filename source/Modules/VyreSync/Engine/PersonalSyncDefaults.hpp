#pragma once

// The engine Personal Space sync builds, and the sync manager's default
// operations over it: the account status query, the two record-existence
// checks (a record answers true; no such record (11) or no such zone (26)
// answers false; every other error is thrown) and the three engine operations.

#include <memory>

#include "Platform/Cloud/CloudContainer.hpp"
#include "Platform/Database/DatabasePool.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreSync/Engine/SyncEngine.hpp"

namespace vyre::PersonalSyncEngine {

// The folder engine over the workspace database (opened with `metadatabase`)
// and the data folder that holds it, built stopped, with its delegate.
std::shared_ptr<SyncEngine> makeSyncEngine(std::shared_ptr<DatabasePool> database,
                                           std::shared_ptr<const FileSyncMetadatabase> metadatabase,
                                           std::weak_ptr<SyncEngineDelegate> delegate);

// Throws PersonalSyncConfigurationError missingCloudKitEntitlement without the entitlement.
Task<CloudAccountStatus> accountStatus(SyncEngine& engine);
// In the user's private database.
Task<bool> privateRecordExists(SyncEngine& engine, CloudRecordID id);
// In the private database for the user's own zones, else the shared one.
Task<bool> legacySharedRecordExists(SyncEngine& engine, CloudRecordID id);

Task<void> synchronizeChanges(SyncEngine& engine);
Task<void> fetchChanges(SyncEngine& engine);
Task<void> sendChanges(SyncEngine& engine);

}  // namespace vyre::PersonalSyncEngine
