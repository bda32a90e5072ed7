#include <gtest/gtest.h>

#include "ManagerFixture.hpp"
#include "VyreSync/Manager/SyncService.hpp"

namespace vyre::testing {
namespace {

// Collects what a state stream delivers.
struct Subscriber {
    std::vector<SpacesSync> received;
    TaskHandle task;

    static std::shared_ptr<Subscriber> of(SyncClient client, ManagerTest& test) {
        auto subscriber = std::make_shared<Subscriber>();
        subscriber->task = spawnOnMain([subscriber, client]() -> Task<void> {
            auto states = co_await client.states();
            while (auto next = co_await states.next()) subscriber->received.push_back(*next);
        });
        test.settle();
        return subscriber;
    }
};

TEST_F(ManagerTest, TheStateStreamGivesTheCurrentStateThenOneSnapshotPerChangeThatAltersIt) {
    makeReady();
    const auto client = liveSyncClient(manager);
    auto subscriber = Subscriber::of(client, *this);
    ASSERT_EQ(subscriber->received.size(), 1u);
    EXPECT_EQ(subscriber->received[0], spacesSync(*manager, false));
    EXPECT_TRUE(subscriber->received[0].isConfigured && subscriber->received[0].isRunning);

    manager->setStorageQuotaExceeded(true);
    settle();
    ASSERT_EQ(subscriber->received.size(), 2u);
    EXPECT_EQ(subscriber->received[1].lastError, std::string(PersonalSyncManager::storageFull));

    // Only observed changes deliver; a change that leaves the snapshot equal delivers nothing.
    manager->setStorageQuotaExceeded(true);
    engine->setRunning(true);
    settle();
    EXPECT_EQ(subscriber->received.size(), 2u);

    // The engine's activity is part of the state.
    engine->setSynchronizing(true);
    settle();
    ASSERT_EQ(subscriber->received.size(), 3u);
    EXPECT_TRUE(subscriber->received[2].isSynchronizing);
    EXPECT_FALSE(subscriber->received[2].canSyncNow);

    // A stream that ended arms nothing more.
    subscriber->task.cancel();
    settle();
    engine->setSynchronizing(false);
    settle();
    EXPECT_EQ(subscriber->received.size(), 3u);
}

TEST_F(ManagerTest, TheLiveClientAnswersTheSwitchAsItStandsAfterwards) {
    workspace.shared = true;
    makeReady();
    const auto client = liveSyncClient(manager);
    EXPECT_TRUE(run(client.setEnabled(false))) << "refused while a Space is shared";
    workspace.shared = false;
    EXPECT_FALSE(run(client.setEnabled(false)));
    EXPECT_FALSE(run(client.syncNow()));
    EXPECT_EQ(manager->lastError(), std::string(PersonalSyncManager::turnOnFirst));
    client.dismissError();
    EXPECT_EQ(manager->lastError(), std::nullopt);
    EXPECT_TRUE(run(client.setEnabled(true)));
    EXPECT_EQ(engine->callCount(Operation::synchronize), 1u) << "turning sync on runs a pass";
    EXPECT_FALSE(run(client.refreshSharing()));
}

TEST_F(ManagerTest, WorkspaceChangesAreGatedAndSettledBySyncState) {
    struct Case {
        const char* name;
        CloudAccountStatus account;
        bool syncFails;
        bool blocked;
        SpaceAccess access;
        SpaceAccess gated;
        WorkspaceMutationSettlement settlement;
    };
    const auto synced = WorkspaceMutationSettlement::synchronized;
    const auto pending = WorkspaceMutationSettlement::pending;
    const std::vector<Case> cases = {
        {"synchronised owner", CloudAccountStatus::available, false, false, SpaceAccess::owner, SpaceAccess::owner,
         synced(SpaceAccess::owner)},
        {"failed sync of an owned Space", CloudAccountStatus::available, true, false, SpaceAccess::owner,
         SpaceAccess::owner, pending("broken")},
        {"failed sync of a viewed Space", CloudAccountStatus::available, true, false, SpaceAccess::viewer,
         SpaceAccess::viewer, synced(SpaceAccess::viewer)},
        {"no account, editor", CloudAccountStatus::noAccount, false, false, SpaceAccess::editor,
         SpaceAccess::unavailable, pending(std::string(PersonalSyncManager::signInFirst))},
        {"no account, personal", CloudAccountStatus::noAccount, false, false, SpaceAccess::personal,
         SpaceAccess::personal, pending(std::string(PersonalSyncManager::signInFirst))},
        {"reseed owed", CloudAccountStatus::available, false, true, SpaceAccess::personal, SpaceAccess::unavailable,
         synced(SpaceAccess::personal)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        engine->status = c.account;
        reseeds = 0;
        defaults.setValue(PersonalSyncManager::requiresAccountReseedKey, JSONValue(c.blocked));
        makeReady();
        if (c.syncFails) engine->script(Operation::synchronize, {Outcome::failure(std::runtime_error("broken"))});
        EXPECT_EQ(syncGatedAccess(*manager, c.access), c.gated);
        const auto access = c.access;
        const auto reader = [access]() -> Task<SpaceAccess> { co_return access; };
        EXPECT_EQ(run(settleWorkspaceMutation(manager, reader)), c.settlement);
        if (c.blocked) {
            EXPECT_EQ(reseeds, 1) << "the settling pass paid the reseed";
        }
    }
}

TEST_F(ManagerTest, AFollowingManagerMirrorsTheRemoteStateAndForwardsItsOperations) {
    makeReady();
    auto [stream, continuation] = AsyncStream<SpacesSync>::make();
    auto states = std::make_shared<std::optional<AsyncStream<SpacesSync>>>(std::move(stream));
    std::vector<std::string> forwarded;
    SyncClient remote;
    remote.states = [states]() -> Task<AsyncStream<SpacesSync>> { co_return std::move(**states); };
    remote.setEnabled = [&](bool on) -> Task<bool> {
        forwarded.push_back(on ? "on" : "off");
        co_return on;
    };
    remote.syncNow = [&]() -> Task<bool> {
        forwarded.push_back("sync now");
        co_return true;
    };
    remote.fetchRemoteChanges = [&]() -> Task<bool> { co_return true; };
    remote.refreshAccountStatus = [&]() -> Task<void> {
        forwarded.push_back("refresh");
        co_return;
    };
    remote.refreshSharing = []() -> Task<bool> { co_return false; };
    remote.dismissAccountChange = [&] { forwarded.push_back("dismiss notice"); };
    remote.dismissError = [&] { forwarded.push_back("dismiss error"); };
    int databaseChanged = 0;
    const auto changed = [&] {
        databaseChanged += 1;
        events.push_back("changed");
    };
    run(manager->follow(remote, changed));
    EXPECT_FALSE(engine->isRunning()) << "following stops the local engine";

    SpacesSync idle;
    idle.accountStatus = SpacesSync::AccountStatus::failed("offline");
    idle.isConfigured = true;
    idle.isEnabled = true;
    idle.canUseSynchronizedSpaces = true;
    idle.accountChange = SpacesSync::AccountChange::signedOut;
    auto busy = idle;
    busy.isSynchronizing = true;
    busy.canSyncNow = true;  // never copied: computed from the mirrored three
    for (const auto& state : {idle, busy, busy, idle, idle}) continuation.yield(state);
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{"changed", "will", "changed", "changed", "did"}));
    EXPECT_EQ(manager->accountStatus(), PersonalSyncAccountStatus::failed("offline"));
    EXPECT_EQ(manager->accountChangeNotice(), PersonalSyncAccountChangeNotice::signedOut);
    EXPECT_TRUE(manager->canSyncNow());

    EXPECT_TRUE(run(manager->syncNow()));
    run(manager->setEnabled(false));
    EXPECT_TRUE(run(manager->refreshAccountStatus()));
    manager->dismissAccountChange();
    EXPECT_EQ(manager->accountChangeNotice(), std::nullopt);
    EXPECT_EQ(forwarded, (std::vector<std::string>{"sync now", "off", "refresh", "dismiss notice"}));
    EXPECT_EQ(engine->callCount(Operation::synchronize), 0u);
    EXPECT_EQ(storedString(PersonalSyncManager::accountChangeNoticeKey), std::nullopt);
    events.clear();
    EXPECT_TRUE(run(manager->fetchRemoteChanges()));
    EXPECT_EQ(events, (std::vector<std::string>{"changed", "did"}));

    // Ending: back to the stored keys, prepared again as a local manager.
    run(manager->follow(std::nullopt, nullptr));
    EXPECT_EQ(manager->remoteState(), std::nullopt);
    EXPECT_TRUE(manager->isEnabled());
    EXPECT_EQ(manager->accountStatus(), PersonalSyncAccountStatus::available());
    EXPECT_EQ(engine->callCount(Operation::synchronize), 1u);
    continuation.yield(busy);
    settle();
    EXPECT_FALSE(manager->remoteState()) << "a value after the end is dropped";
}

TEST(SyncClientPlaceholders, EachOperationReportsItselfAndAnswersAsIfNothingWereThere) {
    std::vector<std::string> reported;
    const auto client = SyncClient::unimplemented([&](std::string_view message) { reported.emplace_back(message); });
    auto states = runOnMain(client.states());
    auto next = [&states]() -> Task<std::optional<SpacesSync>> { co_return co_await states.next(); };
    const auto first = runOnMain(next());
    EXPECT_EQ(first, std::nullopt) << "the stream has ended before it is read";
    EXPECT_TRUE(runOnMain(client.setEnabled(true)));
    EXPECT_FALSE(runOnMain(client.setEnabled(false)));
    EXPECT_FALSE(runOnMain(client.syncNow()));
    EXPECT_FALSE(runOnMain(client.fetchRemoteChanges()));
    runOnMain(client.refreshAccountStatus());
    EXPECT_FALSE(runOnMain(client.refreshSharing()));
    client.dismissAccountChange();
    client.dismissError();
    const std::vector<std::string> expected = {
        "Unimplemented: 'SyncClient.states'",         "Unimplemented: 'SyncClient.setEnabled'",
        "Unimplemented: 'SyncClient.setEnabled'",     "Unimplemented: 'SyncClient.syncNow'",
        "Unimplemented: 'SyncClient.fetchRemoteChanges'", "Unimplemented: 'SyncClient.refreshAccountStatus'",
        "Unimplemented: 'SyncClient.refreshSharing'", "Unimplemented: 'SyncClient.dismissAccountChange'",
        "Unimplemented: 'SyncClient.dismissError'",
    };
    EXPECT_EQ(reported, expected);
    // A client made without operations is the placeholder one, not one that throws when called.
    const SyncClient empty;
    EXPECT_FALSE(runOnMain(empty.syncNow()));
}

}  // namespace
}  // namespace vyre::testing
