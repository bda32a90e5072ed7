#include "VyreCoreKit/Host/CoreSync.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreSync/Engine/PersonalSyncDefaults.hpp"
#include "VyreSync/Manager/SyncService.hpp"
#include "VyreSync/Reseed/WorkspaceReseed.hpp"

namespace vyre {

// The one start: its manager once made, and the callers waiting for it.
struct CoreSyncStart {
    std::shared_ptr<PersonalSyncManager> manager;
    std::vector<Resumer<void>> waiters;
};

std::shared_ptr<CoreSync> CoreSync::make(std::shared_ptr<CoreDatabase> database, MakeManager makeManager,
                                         MakeEngine makeEngine, MakeReseed makeReseed,
                                         std::shared_ptr<const SyncMetadatabase> metadatabase) {
    return std::shared_ptr<CoreSync>(new CoreSync(std::move(database), std::move(makeManager), std::move(makeEngine),
                                                  std::move(makeReseed), std::move(metadatabase)));
}

CoreSync::CoreSync(std::shared_ptr<CoreDatabase> database, MakeManager makeManager, MakeEngine makeEngine,
                   MakeReseed makeReseed, std::shared_ptr<const SyncMetadatabase> metadatabase)
    : database_(std::move(database)),
      makeManager_(std::move(makeManager)),
      makeEngine_(std::move(makeEngine)),
      makeReseed_(std::move(makeReseed)),
      metadatabase_(std::move(metadatabase)) {}

std::shared_ptr<CoreSync> CoreSync::live(std::shared_ptr<CoreDatabase> database, PreferenceDomain defaults,
                                         std::shared_ptr<const FileSyncMetadatabase> metadatabase) {
    auto makeManager = [defaults = std::move(defaults)] { return PersonalSyncManager::make(defaults, &Date::now); };
    auto makeEngine = [metadatabase](std::shared_ptr<DatabasePool> writer,
                                     std::shared_ptr<PersonalSyncManager> manager) -> std::shared_ptr<SyncEngine> {
        if (!PersonalSyncEngine::hasCloudKitEntitlement()) return nullptr;
        return PersonalSyncEngine::makeSyncEngine(std::move(writer), metadatabase, manager);
    };
    auto makeReseed = [](std::shared_ptr<DatabasePool> writer) -> PersonalSyncManager::ReseedLocalData {
        return [writer](SyncEngine& engine) { return PersonalSyncEngine::reseedWorkspace(*writer, engine); };
    };
    return make(std::move(database), std::move(makeManager), std::move(makeEngine), std::move(makeReseed),
                std::move(metadatabase));
}

std::shared_ptr<PersonalSyncManager> CoreSync::startedManager() const {
    return starting_ ? starting_->manager : nullptr;
}

Task<std::shared_ptr<PersonalSyncManager>> CoreSync::start() {
    VYRE_ASSERT_MAIN();
    if (!starting_) {
        // Stored before anyone waits, so a second caller never makes a second manager.
        starting_ = std::make_shared<CoreSyncStart>();
        auto startTask = [self = shared_from_this(), start = starting_]() -> Task<void> {
            co_await self->startManager(start);
        };
        spawnOnMain(std::move(startTask));
    }
    const auto start = starting_;
    if (!start->manager) {
        auto wait = [start](Resumer<void> resumer) { start->waiters.push_back(std::move(resumer)); };
        co_await suspendUntilResumed<void>(std::move(wait));
    }
    co_return start->manager;
}

Task<void> CoreSync::startManager(std::shared_ptr<CoreSyncStart> start) {
    auto manager = makeManager_();
    std::weak_ptr<CoreSync> weak = weak_from_this();
    manager->setSynchronizationHandlers(nullptr, [weak] {
        const auto self = weak.lock();
        if (self && self->onDidSynchronize_) self->onDidSynchronize_();
    });
    std::shared_ptr<DatabasePool> writer;
    std::exception_ptr failure;
    try {
        writer = co_await database_->openedWriter();
    } catch (...) {
        failure = std::current_exception();
    }
    std::shared_ptr<SyncEngine> engine;
    if (!failure) {
        try {
            engine = makeEngine_(writer, manager);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        manager->attach(nullptr, nullptr, nullptr, describeError(failure));
    } else if (!engine) {
        manager->attach(nullptr, writer, nullptr,
                        std::string(PersonalSyncConfigurationError::description(
                            PersonalSyncConfigurationError::Kind::missingCloudKitEntitlement)));
    } else {
        manager->attach(engine, writer, makeReseed_ ? makeReseed_(writer) : nullptr, std::nullopt);
    }
    manager->suspend();
    start->manager = manager;
    for (auto& waiter : std::exchange(start->waiters, {})) waiter.resume();
}

void CoreSync::resumeLater(std::shared_ptr<PersonalSyncManager> manager) {
    spawnOnMain([manager]() -> Task<void> { co_await manager->resume(); });
}

Task<void> CoreSync::setFollowed(bool follows) {
    VYRE_ASSERT_MAIN();
    if (follows) {
        resumeLater(co_await start());
        co_return;
    }
    if (!starting_ || keepsRunning_) co_return;
    const auto manager = co_await start();
    manager->suspend();
}

Task<std::shared_ptr<PersonalSyncManager>> CoreSync::settledManager() {
    VYRE_ASSERT_MAIN();
    const auto manager = co_await start();
    co_await manager->waitForAccountChangeCleanup();
    co_return manager;
}

Task<bool> CoreSync::prepareForWrites() {
    VYRE_ASSERT_MAIN();
    const auto manager = co_await settledManager();
    const bool blocked = manager->workspaceMutationsAreBlocked();
    if (!blocked) resumeLater(manager);
    co_return !blocked;
}

void CoreSync::runsWithoutApp() {
    keepsRunning_ = true;
    spawnOnMain([self = shared_from_this()]() -> Task<void> { co_await self->setFollowed(true); });
}

namespace {

Task<SyncClient> liveClient(std::shared_ptr<CoreSync> sync) {
    co_return liveSyncClient(co_await sync->start());
}

}  // namespace

SyncClient CoreSync::syncClient() {
    const auto self = shared_from_this();
    SyncClient client;
    client.states = [self]() -> Task<AsyncStream<SpacesSync>> {
        return [](std::shared_ptr<CoreSync> sync) -> Task<AsyncStream<SpacesSync>> {
            const auto live = co_await liveClient(sync);
            co_return co_await live.states();
        }(self);
    };
    client.setEnabled = [self](bool enabled) -> Task<bool> {
        return [](std::shared_ptr<CoreSync> sync, bool enabled) -> Task<bool> {
            const auto live = co_await liveClient(sync);
            co_return co_await live.setEnabled(enabled);
        }(self, enabled);
    };
    client.syncNow = [self]() -> Task<bool> {
        return [](std::shared_ptr<CoreSync> sync) -> Task<bool> {
            const auto live = co_await liveClient(sync);
            co_return co_await live.syncNow();
        }(self);
    };
    client.fetchRemoteChanges = [self]() -> Task<bool> {
        return [](std::shared_ptr<CoreSync> sync) -> Task<bool> {
            const auto live = co_await liveClient(sync);
            co_return co_await live.fetchRemoteChanges();
        }(self);
    };
    client.refreshAccountStatus = [self]() -> Task<void> {
        return [](std::shared_ptr<CoreSync> sync) -> Task<void> {
            const auto live = co_await liveClient(sync);
            co_await live.refreshAccountStatus();
        }(self);
    };
    // Answers at once, without starting sync.
    client.refreshSharing = []() -> Task<bool> {
        return []() -> Task<bool> { co_return false; }();
    };
    client.dismissAccountChange = [self] {
        spawnOnMain([self]() -> Task<void> { (co_await liveClient(self)).dismissAccountChange(); });
    };
    client.dismissError = [self] {
        spawnOnMain([self]() -> Task<void> { (co_await liveClient(self)).dismissError(); });
    };
    return client;
}

Task<SpaceSharingClient> CoreSync::liveSharingClient() {
    VYRE_ASSERT_MAIN();
    auto writer = co_await database_->openedWriter();
    auto manager = co_await start();
    co_return SpaceSharingClient::live(std::move(writer), metadatabase_, std::move(manager));
}

namespace {

template <class R, class... Args>
using SharingOperation = std::function<Task<R>(Args...)> SpaceSharingClient::*;

// Parameters, not lambda captures, so a call outlives the client value it was made through.
template <class R, class... Args>
Task<R> throughLiveClient(std::shared_ptr<CoreSync> sync, SharingOperation<R, Args...> member, Args... args) {
    const auto live = co_await sync->liveSharingClient();
    if constexpr (std::is_void_v<R>) {
        co_await (live.*member)(std::move(args)...);
    } else {
        co_return co_await (live.*member)(std::move(args)...);
    }
}

template <class R, class... Args>
std::function<Task<R>(Args...)> forwarded(const std::shared_ptr<CoreSync>& sync, SharingOperation<R, Args...> member) {
    return [sync, member](Args... args) { return throughLiveClient<R, Args...>(sync, member, std::move(args)...); };
}

}  // namespace

SpaceSharingClient CoreSync::sharingClient() {
    const auto self = shared_from_this();
    SpaceSharingClient client;
    client.spaceIDs = forwarded(self, &SpaceSharingClient::spaceIDs);
    client.context = forwarded(self, &SpaceSharingClient::context);
    client.prepareForSharing = forwarded(self, &SpaceSharingClient::prepareForSharing);
    client.createShare = forwarded(self, &SpaceSharingClient::createShare);
    client.existingShare = forwarded(self, &SpaceSharingClient::existingShare);
    client.acceptShare = forwarded(self, &SpaceSharingClient::acceptShare);
    client.stopSharing = forwarded(self, &SpaceSharingClient::stopSharing);
    client.refreshAfterSharing = forwarded(self, &SpaceSharingClient::refreshAfterSharing);
    return client;
}

}  // namespace vyre
