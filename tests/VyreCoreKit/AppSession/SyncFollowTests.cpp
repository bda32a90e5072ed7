// An app's sync manager following the core's over the real core socket: the
// app session serves the core manager's live sync client, the app's remote
// client carries it, and the app's manager mirrors every published state and
// forwards the user's operations.

#include <gtest/gtest.h>

#include <stdlib.h>

#include "CoreUnderTest.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"
#include "VyreSync/FakeSyncEngine.hpp"
#include "VyreSync/Manager/SyncService.hpp"

namespace vyre::testing {
namespace {

TEST(SyncFollow, TheAppsManagerMirrorsTheCoresStateAndForwardsItsOperations) {
    mainExecutor();
    std::string pattern = "/tmp/vyre-sync-follow-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    ::setenv("XDG_CONFIG_HOME", (pattern + "/config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (pattern + "/admin").c_str(), 1);

    auto engine = std::make_shared<test::FakeSyncEngine>();
    PersonalSyncManager::Operations operations;
    operations.accountStatusProvider = []() -> Task<CloudAccountStatus> { co_return CloudAccountStatus::available; };
    auto coreManager = PersonalSyncManager::make(PreferenceDomain("com.vyre.SyncFollowCore"), &Date::now, operations);
    coreManager->attach(engine, nullptr, nullptr, std::nullopt);
    {
        CoreUnderTest core;
        core.sessionParts.sync = liveSyncClient(coreManager);
        auto client = core.connectApp();
        std::optional<SyncClient> remote;
        runOnMain([&]() -> Task<void> { remote = co_await client->syncClient(); });
        ASSERT_TRUE(remote);

        auto appManager = PersonalSyncManager::make(PreferenceDomain("com.vyre.SyncFollowApp"), &Date::now);
        int willSynchronize = 0;
        int didSynchronize = 0;
        appManager->setSynchronizationHandlers([&] { ++willSynchronize; }, [&] { ++didSynchronize; });
        runOnMain([&]() -> Task<void> { co_await appManager->follow(*remote, nullptr); });

        coreManager->setStorageQuotaExceeded(true);
        EXPECT_TRUE(mainExecutor().runUntil(
            [&] { return appManager->lastError() == std::string(PersonalSyncManager::storageFull); }));

        // Turning sync on in the app turns it on in the core, whose pass the app sees as one synchronisation.
        engine->script(test::FakeSyncEngine::Operation::synchronize, {test::FakeSyncEngine::Outcome::suspended()});
        spawnOnMain([&]() -> Task<void> { co_await appManager->setEnabled(true); });
        EXPECT_TRUE(mainExecutor().runUntil([&] { return appManager->isSynchronizing(); }));
        EXPECT_TRUE(coreManager->isEnabled());
        engine->resume(test::FakeSyncEngine::Operation::synchronize);
        EXPECT_TRUE(mainExecutor().runUntil([&] { return appManager->lastSyncActivityDate().has_value(); }));
        EXPECT_TRUE(mainExecutor().runUntil([&] { return !appManager->isSynchronizing(); }));
        EXPECT_TRUE(appManager->isEnabled());
        EXPECT_EQ(appManager->lastError(), std::nullopt) << "the pass cleared the core's error";
        EXPECT_EQ(willSynchronize, 1);
        EXPECT_EQ(didSynchronize, 1);
        EXPECT_EQ(engine->callCount(test::FakeSyncEngine::Operation::synchronize), 1u);
        EXPECT_FALSE(appManager->syncEngine()) << "the app drives no engine of its own";

        runOnMain([&]() -> Task<void> { co_await appManager->follow(std::nullopt, nullptr); });
        client->close();
    }
    mainExecutor().drain();
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

}  // namespace
}  // namespace vyre::testing
