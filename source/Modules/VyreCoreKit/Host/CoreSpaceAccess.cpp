#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"

#include "Platform/Foundation/Logger.hpp"
#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreSync/Sharing/SpaceSharingContext.hpp"

namespace vyre {

namespace {

const Logger& logger() {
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
        logger().warning(std::string("Couldn't read the Space's sharing facts: ") + error.what());
    }
    if (!context) co_return spaceID == Space::defaultID ? SpaceAccess::personal : SpaceAccess::unavailable;
    co_return context->projection.access();
}

namespace {

// Coroutines of their own: their arguments live in the frame, not in a closure
// that a caller might drop while they run.
Task<SpaceAccess> liveAccess(std::shared_ptr<CoreDatabase> database, std::shared_ptr<const SyncMetadatabase> sync,
                             UUID spaceID) {
    std::shared_ptr<DatabasePool> writer;
    try {
        writer = co_await database->openedWriter();
    } catch (const std::exception& error) {
        logger().warning(std::string("Couldn't open the database: ") + error.what());
        co_return SpaceAccess::unavailable;
    }
    const SpaceAccess access = co_await CoreSpaceAccess::databaseAccess(spaceID, writer, sync);
    // Without sync only a personal Space can be written.
    co_return access == SpaceAccess::personal ? SpaceAccess::personal : SpaceAccess::unavailable;
}

Task<WorkspaceMutationSettlement> unsettled() { co_return WorkspaceMutationSettlement::synchronized(SpaceAccess::unavailable); }

}  // namespace

CoreSpaceAccess CoreSpaceAccess::live(std::shared_ptr<CoreDatabase> database, std::shared_ptr<const SyncMetadatabase> sync) {
    CoreSpaceAccess queries;
    queries.access = [database, sync](UUID spaceID) { return liveAccess(database, sync, spaceID); };
    queries.settle = [](UUID) { return unsettled(); };
    return queries;
}

}  // namespace vyre
