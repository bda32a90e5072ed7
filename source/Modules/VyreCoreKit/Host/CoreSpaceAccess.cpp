#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"

#include "Platform/Foundation/Logger.hpp"
#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreCoreKit/Host/CoreSync.hpp"
#include "VyreSync/Manager/SyncService.hpp"
#include "VyreSync/Sharing/SpaceSharingContext.hpp"

namespace vyre {

namespace {

const Logger& spaceAccessLogger() {
    static const Logger instance("CoreSpaceAccess");
    return instance;
}

}  // namespace

Task<SpaceAccess> CoreSpaceAccess::databaseAccess(UUID spaceID, std::shared_ptr<DatabasePool> database,
                                                  std::shared_ptr<const SyncMetadatabase> sync) {
    std::optional<SpaceSharingContext> context;
    try {
        auto read = [spaceID, sync](Database& db) { return SpaceSharingContext::fetch(spaceID, db, *sync, true); };
        context = co_await database->asyncRead(std::move(read));
    } catch (const std::exception& error) {
        spaceAccessLogger().warning(std::string("Couldn't read the Space's sharing facts: ") + error.what());
    }
    if (!context) co_return spaceID == Space::defaultID ? SpaceAccess::personal : SpaceAccess::unavailable;
    co_return context->projection.access();
}

Task<bool> CoreSpaceAccess::isTakenAway(UUID spaceID, std::shared_ptr<DatabasePool> database,
                                        std::shared_ptr<const SyncMetadatabase> sync) {
    if (spaceID == Space::defaultID) co_return false;
    std::optional<bool> taken;
    try {
        auto read = [spaceID, sync](Database& db) {
            // Only what ends for good: facts that leave no access for now (a
            // share whose newer version is still on its way) change nothing.
            const auto context = SpaceSharingContext::fetch(spaceID, db, *sync, true);
            return !context || context->projection.metadataIsDeleted;
        };
        taken = co_await database->asyncRead(std::move(read));
    } catch (const std::exception& error) {
        spaceAccessLogger().warning(std::string("Couldn't read the Space's sharing facts: ") + error.what());
    }
    co_return taken.value_or(false);
}

namespace {

// Coroutines of their own: their arguments live in the frame, not in a closure
// that a caller might drop while they run.
Task<SpaceAccess> liveAccess(std::shared_ptr<CoreDatabase> database, std::shared_ptr<const SyncMetadatabase> sync,
                             std::shared_ptr<CoreSync> coreSync, UUID spaceID) {
    std::shared_ptr<DatabasePool> writer;
    try {
        writer = co_await database->openedWriter();
    } catch (const std::exception& error) {
        spaceAccessLogger().warning(std::string("Couldn't open the database: ") + error.what());
        co_return SpaceAccess::unavailable;
    }
    const SpaceAccess access = co_await CoreSpaceAccess::databaseAccess(spaceID, writer, sync);
    // Without sync only a personal Space can be written.
    if (!coreSync) co_return access == SpaceAccess::personal ? SpaceAccess::personal : SpaceAccess::unavailable;
    const auto manager = co_await coreSync->settledManager();
    if (access == SpaceAccess::personal) {
        co_return manager->workspaceMutationsAreBlocked() ? SpaceAccess::unavailable : SpaceAccess::personal;
    }
    const bool writable = co_await coreSync->prepareForWrites();
    if (!writable) co_return SpaceAccess::unavailable;
    if (manager->accountStatus() == PersonalSyncAccountStatus::checking()) co_await manager->refreshAccountStatus();
    if (manager->workspaceMutationsAreBlocked() || !manager->canUseSynchronizedSpaces()) co_return SpaceAccess::unavailable;
    co_return access;
}

Task<WorkspaceMutationSettlement> liveSettle(std::shared_ptr<CoreDatabase> database,
                                             std::shared_ptr<const SyncMetadatabase> sync,
                                             std::shared_ptr<CoreSync> coreSync, UUID spaceID) {
    const auto unsettled = WorkspaceMutationSettlement::synchronized(SpaceAccess::unavailable);
    if (!coreSync) co_return unsettled;
    std::shared_ptr<DatabasePool> writer;
    try {
        writer = co_await database->openedWriter();
    } catch (const std::exception& error) {
        spaceAccessLogger().warning(std::string("Couldn't open the database: ") + error.what());
        co_return unsettled;
    }
    const auto manager = co_await coreSync->start();
    auto reader = [spaceID, writer, sync]() { return CoreSpaceAccess::databaseAccess(spaceID, writer, sync); };
    co_return co_await settleWorkspaceMutation(manager, std::move(reader));
}

}  // namespace

CoreSpaceAccess CoreSpaceAccess::live(std::shared_ptr<CoreDatabase> database, std::shared_ptr<const SyncMetadatabase> sync,
                                      std::shared_ptr<CoreSync> coreSync) {
    CoreSpaceAccess queries;
    queries.access = [database, sync, coreSync](UUID spaceID) { return liveAccess(database, sync, coreSync, spaceID); };
    queries.settle = [database, sync, coreSync](UUID spaceID) { return liveSettle(database, sync, coreSync, spaceID); };
    return queries;
}

}  // namespace vyre
