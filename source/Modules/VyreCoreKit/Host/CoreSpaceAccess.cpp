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

Task<std::optional<std::string>> liveSyncRefusal(std::shared_ptr<CoreDatabase> database,
                                                 std::shared_ptr<const SyncMetadatabase> sync,
                                                 std::shared_ptr<CoreSync> coreSync, UUID spaceID) {
    if (!coreSync) co_return std::nullopt;
    std::optional<SpaceSharingContext> context;
    try {
        const auto writer = co_await database->openedWriter();
        auto read = [spaceID, sync](Database& db) { return SpaceSharingContext::fetch(spaceID, db, *sync, true); };
        context = co_await writer->asyncRead(std::move(read));
    } catch (const std::exception& error) {
        spaceAccessLogger().warning(std::string("Couldn't read the Space's sharing facts: ") + error.what());
    }
    // Only a Space that sync, once usable, would let the core use.
    if (!context) co_return std::nullopt;
    const SpaceAccess access = context->projection.access();
    if (access == SpaceAccess::personal || access == SpaceAccess::unavailable) co_return std::nullopt;
    const auto manager = co_await coreSync->settledManager();
    if (manager->workspaceMutationsAreBlocked()) co_return std::nullopt;
    const std::string space = "The Space \u201C" + context->record.name + "\u201D is shared, and Personal Space sync ";
    if (!manager->isEnabled()) co_return space + "is off, so Vyre can't use it. Switch sync on, then try again.";
    if (!manager->canUseSynchronizedSpaces()) {
        co_return space + "can't use its account now, so Vyre can't use it. Try again once the account is signed in "
                          "and its sync folder can be reached.";
    }
    co_return std::nullopt;
}

}  // namespace

CoreSpaceAccess CoreSpaceAccess::live(std::shared_ptr<CoreDatabase> database, std::shared_ptr<const SyncMetadatabase> sync,
                                      std::shared_ptr<CoreSync> coreSync) {
    CoreSpaceAccess queries;
    queries.access = [database, sync, coreSync](UUID spaceID) { return liveAccess(database, sync, coreSync, spaceID); };
    queries.settle = [database, sync, coreSync](UUID spaceID) { return liveSettle(database, sync, coreSync, spaceID); };
    queries.syncRefusal = [database, sync, coreSync](UUID spaceID) {
        return liveSyncRefusal(database, sync, coreSync, spaceID);
    };
    return queries;
}

}  // namespace vyre
