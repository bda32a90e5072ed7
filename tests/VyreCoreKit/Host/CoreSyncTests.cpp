#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "Platform/Database/DatabasePool.hpp"
#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"
#include "VyreCoreKit/Host/CoreSync.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreSync/FakeSyncEngine.hpp"
#include "VyreSync/Gate.hpp"

namespace vyre {
namespace {

using test::FakeSyncEngine;
using testing::runOnMain;

class CoreSyncTest : public ::testing::Test {
protected:
    CoreSyncTest() {
        std::string pattern = "/tmp/vyre-core-sync-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (folder_ / "admin").c_str(), 1);
        MainExecutor::shared().adoptCurrentThread();
    }
    ~CoreSyncTest() override {
        sync_.reset();
        MainExecutor::shared().drain();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::shared_ptr<CoreSync> make() {
        auto database = std::make_shared<CoreDatabase>([this] {
            if (openFails_) throw std::runtime_error("disk I/O error");
            return DatabasePool::open(folder_ / "Vyre.sqlite");
        });
        database_ = database;
        sync_ = CoreSync::make(
            database,
            [this] {
                managersMade_ += 1;
                return PersonalSyncManager::make(PreferenceDomain("com.vyre.CoreSyncTests"), &Date::now);
            },
            [this](std::shared_ptr<DatabasePool>, std::shared_ptr<PersonalSyncManager>) -> std::shared_ptr<SyncEngine> {
                enginesMade_ += 1;
                if (engineFails_) throw std::runtime_error("The sync folder is not a container.");
                return entitled_ ? engine_ : nullptr;
            },
            reseed_);
        return sync_;
    }
    void settle() {
        for (int round = 0; round < 20; ++round) MainExecutor::shared().drain();
    }

    std::filesystem::path folder_;
    std::shared_ptr<FakeSyncEngine> engine_ = std::make_shared<FakeSyncEngine>();
    std::shared_ptr<CoreSync> sync_;
    std::shared_ptr<CoreDatabase> database_;
    CoreSync::MakeReseed reseed_;
    bool openFails_ = false;
    bool engineFails_ = false;
    bool entitled_ = true;
    int managersMade_ = 0;
    int enginesMade_ = 0;
};

TEST_F(CoreSyncTest, OneStartMakesOneSuspendedManagerForEveryCaller) {
    auto sync = make();
    std::shared_ptr<PersonalSyncManager> first, second;
    spawnOnMain([&]() -> Task<void> { first = co_await sync->start(); });
    spawnOnMain([&]() -> Task<void> { second = co_await sync->start(); });
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return first && second; }));
    EXPECT_EQ(first, second);
    EXPECT_EQ(runOnMain(sync->start()), first);
    EXPECT_EQ(managersMade_, 1);
    EXPECT_EQ(enginesMade_, 1);
    EXPECT_TRUE(first->isSuspended());
    EXPECT_EQ(first->syncEngine(), engine_);
    EXPECT_EQ(first->lastError(), std::nullopt);
}

TEST_F(CoreSyncTest, AManagerThatCouldNotGetItsEngineSaysWhy) {
    struct Case {
        const char* name;
        bool openFails;
        bool engineFails;
        bool entitled;
        std::string lastError;
        bool hasDatabase;
    };
    const std::vector<Case> cases = {
        {"database", true, false, true, "disk I/O error", false},
        {"engine", false, true, true, "The sync folder is not a container.", false},
        {"entitlement", false, false, false, "This build is not signed for the Vyre CloudKit container.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openFails_ = c.openFails;
        engineFails_ = c.engineFails;
        entitled_ = c.entitled;
        auto sync = make();
        const auto client = sync->syncClient();
        EXPECT_FALSE(runOnMain(client.syncNow()));
        const auto manager = sync->startedManager();
        ASSERT_TRUE(manager);
        EXPECT_FALSE(manager->isConfigured());
        EXPECT_EQ(manager->lastError(), c.lastError) << "the reason stays through sync now";
        EXPECT_EQ(manager->database() != nullptr, c.hasDatabase);
    }
}

Task<std::string> failureText(std::function<Task<void>()> run) {
    std::string text;
    try {
        co_await run();
    } catch (const std::exception& error) {
        text = error.what();
    }
    co_return text;
}

TEST_F(CoreSyncTest, EverySharingOperationNeedsTheOpenedDatabaseAndPassesItsFailureOn) {
    openFails_ = true;
    auto sync = make();
    const auto client = sync->sharingClient();
    const SpaceRecord space{UUID::random(), "Team APIs", "#FF9500", 1, 0, false};
    struct Case {
        const char* name;
        std::function<Task<void>()> run;
    };
    const std::vector<Case> cases = {
        {"spaceIDs", [&]() -> Task<void> { co_await client.spaceIDs(); }},
        {"context", [&]() -> Task<void> { co_await client.context(space.id); }},
        {"prepareForSharing", [&] { return client.prepareForSharing(); }},
        {"createShare", [&]() -> Task<void> { co_await client.createShare(space); }},
        {"existingShare", [&]() -> Task<void> { co_await client.existingShare(space.id); }},
        {"acceptShare", [&] { return client.acceptShare(SharedBytes(std::string("{}"))); }},
        {"stopSharing", [&] { return client.stopSharing(space); }},
        {"refreshAfterSharing", [&] { return client.refreshAfterSharing(); }},
    };
    const auto failureOf = [](std::function<Task<void>()> run) { return runOnMain(failureText(std::move(run))); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.run), "disk I/O error");
    }
    EXPECT_EQ(managersMade_, 0) << "sync is not started without the database";
    // Once the database opens, the manager started without an engine refuses with its own text.
    openFails_ = false;
    entitled_ = false;
    EXPECT_EQ(failureOf(cases[3].run), "CloudKit sync could not be configured for this build.");
    EXPECT_EQ(managersMade_, 1);
}

TEST_F(CoreSyncTest, FollowingAndWritesResumeTheManagerAndOnlyAnAppThatLeavesSuspendsIt) {
    auto sync = make();
    runOnMain(sync->setFollowed(false));
    EXPECT_EQ(managersMade_, 0) << "not following never starts sync";
    EXPECT_FALSE(runOnMain(sync->syncClient().refreshSharing()));
    EXPECT_EQ(managersMade_, 0) << "refreshSharing answers without starting sync";

    runOnMain(sync->setFollowed(true));
    settle();
    const auto manager = sync->startedManager();
    EXPECT_FALSE(manager->isSuspended());
    runOnMain(sync->setFollowed(false));
    EXPECT_TRUE(manager->isSuspended());

    EXPECT_TRUE(runOnMain(sync->prepareForWrites()));
    settle();
    EXPECT_FALSE(manager->isSuspended());

    // Where the core owns the workspace, an app that stops following leaves sync running.
    sync->runsWithoutApp();
    settle();
    runOnMain(sync->setFollowed(false));
    EXPECT_FALSE(manager->isSuspended());
}

TEST_F(CoreSyncTest, WritesWaitWhileAReseedIsOwed) {
    PreferenceDomain("com.vyre.CoreSyncTests").setValue(PersonalSyncManager::requiresAccountReseedKey, JSONValue(true));
    auto sync = make();
    EXPECT_FALSE(runOnMain(sync->prepareForWrites()));
    settle();
    EXPECT_TRUE(sync->startedManager()->isSuspended()) << "a blocked write does not resume sync";
}

TEST_F(CoreSyncTest, WithSyncEverySpaceWaitsWhileAReseedIsOwedAndAChangeSettlesWithOneSyncNow) {
    struct Case {
        bool reseedOwed;
        SpaceAccess access;
        WorkspaceMutationSettlement settlement;
    };
    const std::vector<Case> cases = {
        // Sync is off here: the settling sync now is refused, and a personal change stays pending with the reason.
        {false, SpaceAccess::personal, WorkspaceMutationSettlement::pending("Turn on Personal Space sync first.")},
        {true, SpaceAccess::unavailable, WorkspaceMutationSettlement::pending("Turn on Personal Space sync first.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reseedOwed);
        PreferenceDomain("com.vyre.CoreSyncTests")
            .setValue(PersonalSyncManager::requiresAccountReseedKey, JSONValue(c.reseedOwed));
        auto sync = make();
        const auto queries = CoreSpaceAccess::live(database_, SyncMetadatabase::standard(), sync);
        EXPECT_EQ(runOnMain(queries.access(Space::defaultID)), c.access);
        EXPECT_EQ(runOnMain(queries.settle(Space::defaultID)), c.settlement);
        settle();
    }
    // Without sync nothing settles.
    const auto withoutSync = CoreSpaceAccess::live(database_);
    EXPECT_EQ(runOnMain(withoutSync.settle(Space::defaultID)),
              WorkspaceMutationSettlement::synchronized(SpaceAccess::unavailable));
}

// A tool call in the window of an account change's reseed is answered once
// the reseed has ended, with the workspace it leaves, never with its passing
// "nothing may change".
TEST_F(CoreSyncTest, AccessAndWritesAskedWhileAReseedRunsWaitForItsEnd) {
    testing::Gate reseedGate;
    reseedGate.closed = true;
    reseed_ = [&reseedGate](std::shared_ptr<DatabasePool>) -> PersonalSyncManager::ReseedLocalData {
        return [&reseedGate](SyncEngine&) { return reseedGate.pass(); };
    };
    auto sync = make();
    const auto manager = runOnMain(sync->start());
    manager->handleAccountChange(PersonalSyncAccountChangeNotice::signedOut, engine_);
    const auto queries = CoreSpaceAccess::live(database_, SyncMetadatabase::standard(), sync);
    std::optional<SpaceAccess> access;
    std::optional<bool> writable;
    spawnOnMain([&]() -> Task<void> { access = co_await queries.access(Space::defaultID); });
    spawnOnMain([&]() -> Task<void> { writable = co_await sync->prepareForWrites(); });
    // Neither answers while the reseed is held (the access first reads the database on a worker).
    EXPECT_FALSE(MainExecutor::shared().runUntil([&] { return access || writable; }, std::chrono::seconds(1)))
        << "access " << (access ? int(*access) : -1) << ", writable " << writable.value_or(false);
    ASSERT_EQ(reseedGate.waiting(), 1u);
    EXPECT_TRUE(manager->workspaceMutationsAreBlocked());
    reseedGate.open();
    settle();
    EXPECT_EQ(access, SpaceAccess::personal);
    EXPECT_EQ(writable, true);
}

}  // namespace
}  // namespace vyre
