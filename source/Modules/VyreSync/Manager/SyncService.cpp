#include "VyreSync/Manager/SyncService.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>

namespace vyre {

SpacesSync spacesSync(const PersonalSyncManager& manager, bool hasSharedSpaces) {
    SpacesSync sync;
    sync.accountStatus = manager.accountStatus();
    sync.isConfigured = manager.isConfigured();
    sync.isEnabled = manager.isEnabled();
    sync.isRunning = manager.isRunning();
    sync.isSynchronizing = manager.isSynchronizing();
    sync.canSyncNow = manager.canSyncNow();
    sync.lastSyncActivityDate = manager.lastSyncActivityDate();
    if (const auto notice = manager.accountChangeNotice()) {
        sync.accountChange = *notice == PersonalSyncAccountChangeNotice::signedOut ? SpacesSync::AccountChange::signedOut
                                                                                   : SpacesSync::AccountChange::switchedAccounts;
    }
    sync.lastError = manager.lastError();
    sync.hasSharedSpaces = hasSharedSpaces;
    sync.canUseSynchronizedSpaces = manager.canUseSynchronizedSpaces();
    sync.workspaceMutationsAreBlocked = manager.workspaceMutationsAreBlocked();
    return sync;
}

namespace {

// One subscriber's stream: each observe step arms one observation of the
// manager and its engine, whose first change runs the next step.
struct StateStream : std::enable_shared_from_this<StateStream> {
    std::shared_ptr<PersonalSyncManager> manager;
    AsyncStream<SpacesSync>::Continuation continuation;
    std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    std::optional<SpacesSync> last;
    std::vector<ObservationToken> tokens;
    bool armed = false;

    StateStream(std::shared_ptr<PersonalSyncManager> m, AsyncStream<SpacesSync>::Continuation c)
        : manager(std::move(m)), continuation(std::move(c)) {}

    void step() {
        tokens.clear();
        armed = false;
        if (stopped->load()) return;
        auto snapshot = spacesSync(*manager, false);
        const auto self = shared_from_this();
        const auto changed = [self] {
            if (self->armed) {
                self->armed = false;
                spawnOnMain([self]() -> Task<void> {
                    self->step();
                    co_return;
                });
            }
        };
        armed = true;
        tokens.push_back(manager->observeAny(changed));
        if (const auto& engine = manager->syncEngine()) {
            tokens.push_back(engine->observe(SyncEngine::Property::isRunning, changed));
            tokens.push_back(engine->observe(SyncEngine::Property::isSynchronizing, changed));
        }
        if (last == snapshot && !snapshot.isSynchronizing) return;
        last = snapshot;
        continuation.yield(std::move(snapshot));
    }
};

Task<AsyncStream<SpacesSync>> makeStates(std::shared_ptr<PersonalSyncManager> manager) {
    auto [stream, continuation] = AsyncStream<SpacesSync>::make();
    auto state = std::make_shared<StateStream>(std::move(manager), continuation);
    state->step();
    // The chain ends at the next step once the consumer is gone; the tokens go with it.
    continuation.onTermination([stopped = state->stopped] { stopped->store(true); });
    co_return std::move(stream);
}

}  // namespace

namespace {

// Runs the work on the main thread and resumes the caller on its own executor.
template <class F>
auto onMain(F work) -> std::invoke_result_t<F> {
    co_return co_await asio::co_spawn(MainExecutor::shared().executor(), std::move(work), asio::use_awaitable);
}

Task<AsyncStream<SpacesSync>> statesOf(std::shared_ptr<PersonalSyncManager> manager) {
    // Made on the main thread, where the manager is read.
    auto make = [manager]() -> Task<std::optional<AsyncStream<SpacesSync>>> { co_return co_await makeStates(manager); };
    auto stream = co_await onMain(std::move(make));
    co_return std::move(*stream);
}

}  // namespace

SyncClient liveSyncClient(std::shared_ptr<PersonalSyncManager> manager) {
    SyncClient client;
    client.states = [manager]() { return statesOf(manager); };
    client.setEnabled = [manager](bool enabled) {
        return onMain([manager, enabled]() -> Task<bool> {
            co_await manager->setEnabled(enabled);
            co_return manager->isEnabled();
        });
    };
    client.syncNow = [manager]() { return onMain([manager] { return manager->syncNow(); }); };
    client.fetchRemoteChanges = [manager]() { return onMain([manager] { return manager->fetchRemoteChanges(); }); };
    client.refreshAccountStatus = [manager]() {
        return onMain([manager]() -> Task<void> { co_await manager->refreshAccountStatus(); });
    };
    client.refreshSharing = []() { return onMain([]() -> Task<bool> { co_return false; }); };
    client.dismissAccountChange = [manager] { manager->dismissAccountChange(); };
    client.dismissError = [manager] { manager->dismissError(); };
    return client;
}

SpaceAccess syncGatedAccess(const PersonalSyncManager& manager, SpaceAccess access) {
    if (manager.workspaceMutationsAreBlocked()) return SpaceAccess::unavailable;
    if (access == SpaceAccess::personal) return SpaceAccess::personal;
    return manager.canUseSynchronizedSpaces() ? access : SpaceAccess::unavailable;
}

Task<WorkspaceMutationSettlement> settleWorkspaceMutation(std::shared_ptr<PersonalSyncManager> manager,
                                                         std::function<Task<SpaceAccess>()> access) {
    const bool synchronized = co_await manager->syncNow();
    const SpaceAccess current = co_await access();
    const bool usable = manager->canUseSynchronizedSpaces();
    if (synchronized) co_return WorkspaceMutationSettlement::synchronized(usable ? current : SpaceAccess::unavailable);
    if (usable && (current == SpaceAccess::viewer || current == SpaceAccess::unavailable)) {
        co_return WorkspaceMutationSettlement::synchronized(current);
    }
    co_return WorkspaceMutationSettlement::pending(manager->lastError().value_or(std::string(kSettleRetryHint)));
}

}  // namespace vyre
