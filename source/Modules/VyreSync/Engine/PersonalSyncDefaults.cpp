#include "VyreSync/Engine/PersonalSyncDefaults.hpp"

#include "Platform/Cloud/CloudError.hpp"
#include "VyreSync/Engine/FolderSyncEngine.hpp"
#include "VyreSync/Engine/PersonalSyncConfigurationError.hpp"

namespace vyre::PersonalSyncEngine {

namespace {

void requireEntitlement() {
    if (!hasCloudKitEntitlement()) {
        throw PersonalSyncConfigurationError(PersonalSyncConfigurationError::Kind::missingCloudKitEntitlement);
    }
}

Task<bool> recordExists(SyncEngine& engine, CloudRecordID id, DatabaseScope scope) {
    try {
        co_await engine.fetchRecord(std::move(id), scope);
    } catch (const CloudError& error) {
        if (error.code() == CloudError::Code::unknownItem || error.code() == CloudError::Code::zoneNotFound) {
            co_return false;
        }
        throw;
    }
    co_return true;
}

}  // namespace

std::shared_ptr<SyncEngine> makeSyncEngine(std::shared_ptr<DatabasePool> database,
                                           std::shared_ptr<const FileSyncMetadatabase> metadatabase,
                                           std::weak_ptr<SyncEngineDelegate> delegate) {
    FolderSyncEngine::Configuration configuration;
    configuration.dataFolder = database->path().parent_path();
    configuration.database = std::move(database);
    configuration.metadatabase = std::move(metadatabase);
    auto engine = FolderSyncEngine::make(std::move(configuration));
    engine->setDelegate(std::move(delegate));
    return engine;
}

Task<CloudAccountStatus> accountStatus(SyncEngine& engine) {
    requireEntitlement();
    co_return co_await engine.accountStatus();
}

Task<bool> privateRecordExists(SyncEngine& engine, CloudRecordID id) {
    requireEntitlement();
    co_return co_await recordExists(engine, std::move(id), DatabaseScope::privateDatabase);
}

Task<bool> legacySharedRecordExists(SyncEngine& engine, CloudRecordID id) {
    requireEntitlement();
    const DatabaseScope scope = databaseScope(id.zone);
    co_return co_await recordExists(engine, std::move(id), scope);
}

Task<void> synchronizeChanges(SyncEngine& engine) { co_await engine.synchronizeChanges(); }
Task<void> fetchChanges(SyncEngine& engine) { co_await engine.fetchChanges(); }
Task<void> sendChanges(SyncEngine& engine) { co_await engine.sendChanges(); }

}  // namespace vyre::PersonalSyncEngine
