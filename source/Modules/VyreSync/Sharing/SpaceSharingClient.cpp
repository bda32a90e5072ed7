#include "VyreSync/Sharing/SpaceSharingClient.hpp"

#include "Platform/Database/DatabasePool.hpp"
#include "VyreSync/Manager/PersonalSyncManager.hpp"

namespace vyre {

namespace {

// Free functions over shared owners, not lambda captures, so a call outlives
// the client value it was made through.
using Manager = std::shared_ptr<PersonalSyncManager>;

Task<std::vector<UUID>> readSpaceIDs(std::shared_ptr<DatabasePool> database) {
    co_return co_await database->asyncRead([](Database& db) { return SpaceSharingContext::spaceIDs(db); });
}

Task<std::optional<SpaceSharingContext>> readContext(std::shared_ptr<DatabasePool> database,
                                                     std::shared_ptr<const SyncMetadatabase> metadatabase,
                                                     Manager manager, UUID space) {
    const bool syncIsAvailable = manager->canUseSynchronizedSpaces();
    auto read = [space, metadatabase, syncIsAvailable](Database& db) {
        return SpaceSharingContext::fetch(space, db, *metadatabase, syncIsAvailable);
    };
    co_return co_await database->asyncRead(std::move(read));
}

Task<void> prepare(Manager manager) { co_await manager->prepareForSharing(); }

Task<SharedBytes> create(Manager manager, SpaceRecord space) {
    const auto made = co_await manager->createShare(std::move(space));
    co_return SharedBytes(CloudShareArchive::archive(made.share));
}

Task<std::optional<SharedBytes>> existing(Manager manager, UUID space) {
    const auto share = co_await manager->existingShare(space);
    if (!share) co_return std::nullopt;
    co_return SharedBytes(CloudShareArchive::archive(*share));
}

Task<void> accept(Manager manager, SharedBytes metadata) {
    // Bytes of another class, or no archive at all, fail with the decoding
    // error; an archive of nothing with Unreadable.
    auto invitation = CloudShareArchive::shareMetadata(metadata.view());
    co_await manager->acceptShare(std::move(invitation));
}

Task<void> stop(Manager manager, SpaceRecord space) { co_await manager->stopSharing(std::move(space)); }

Task<void> refresh(Manager manager) { co_await manager->refreshAfterSharing(); }

}  // namespace

SpaceSharingClient SpaceSharingClient::live(std::shared_ptr<DatabasePool> database,
                                            std::shared_ptr<const SyncMetadatabase> metadatabase,
                                            std::shared_ptr<PersonalSyncManager> manager) {
    SpaceSharingClient client;
    client.spaceIDs = [database] { return readSpaceIDs(database); };
    client.context = [database, metadatabase, manager](UUID space) {
        return readContext(database, metadatabase, manager, space);
    };
    client.prepareForSharing = [manager] { return prepare(manager); };
    client.createShare = [manager](SpaceRecord space) { return create(manager, std::move(space)); };
    client.existingShare = [manager](UUID space) { return existing(manager, space); };
    client.acceptShare = [manager](SharedBytes metadata) { return accept(manager, std::move(metadata)); };
    client.stopSharing = [manager](SpaceRecord space) { return stop(manager, std::move(space)); };
    client.refreshAfterSharing = [manager] { return refresh(manager); };
    return client;
}

}  // namespace vyre
