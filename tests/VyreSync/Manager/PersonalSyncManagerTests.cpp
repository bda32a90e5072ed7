#include <gtest/gtest.h>

#include "ManagerFixture.hpp"

namespace vyre::testing {
namespace {

using StatusKind = PersonalSyncAccountStatus::Kind;

// MARK: - State

TEST_F(ManagerTest, ReadsItsFourKeysAndTrustsOnlyWellFormedValues) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, JSONValue>> stored;
        bool enabled;
        std::optional<Date> date;
        bool requiresReseed;
        std::optional<PersonalSyncAccountChangeNotice> notice;
    };
    const std::vector<Case> cases = {
        {"fresh", {}, false, std::nullopt, false, std::nullopt},
        {"all set",
         {{"personalSpaceSyncEnabled", JSONValue(true)},
          {"personalSpaceSyncLastSuccessfulDate", JSONValue(12.5)},
          {"personalSpaceSyncRequiresAccountReseed", JSONValue(true)},
          {"personalSpaceSyncAccountChangeNotice", JSONValue("switchedAccounts")}},
         true, Date{12.5}, true, PersonalSyncAccountChangeNotice::switchedAccounts},
        {"malformed",
         {{"personalSpaceSyncEnabled", JSONValue("yes")},
          {"personalSpaceSyncLastSuccessfulDate", JSONValue("yesterday")},
          {"personalSpaceSyncAccountChangeNotice", JSONValue("SwitchedAccounts")}},
         false, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto* key : {"personalSpaceSyncEnabled", "personalSpaceSyncLastSuccessfulDate",
                                "personalSpaceSyncRequiresAccountReseed", "personalSpaceSyncAccountChangeNotice"}) {
            defaults.setValue(key, std::nullopt);
        }
        for (const auto& [key, value] : c.stored) defaults.setValue(key, value);
        make();
        EXPECT_EQ(manager->isEnabled(), c.enabled);
        EXPECT_EQ(manager->lastSyncActivityDate(), c.date);
        EXPECT_EQ(manager->requiresAccountReseed(), c.requiresReseed);
        EXPECT_EQ(manager->workspaceMutationsAreBlocked(), c.requiresReseed);
        EXPECT_EQ(manager->accountChangeNotice(), c.notice);
        EXPECT_EQ(manager->accountStatus(), PersonalSyncAccountStatus::checking());
        EXPECT_TRUE(engine->calls().empty()) << "construction touches nothing";
    }
}

TEST_F(ManagerTest, SynchronisedSpacesAreUsableOnlyWithSyncOnAndTheAccountAvailableOrStillConfirmed) {
    struct Case {
        bool enabled;
        CloudAccountStatus answer;
        bool checkAgainInFlight;  // a second check is waiting for its answer
        bool usable;
    };
    const std::vector<Case> cases = {
        {true, CloudAccountStatus::available, false, true},
        {true, CloudAccountStatus::available, true, true},  // checking, but confirmed before
        {false, CloudAccountStatus::available, false, false},
        {true, CloudAccountStatus::noAccount, false, false},
        {true, CloudAccountStatus::noAccount, true, false},  // checking, never confirmed
        {true, CloudAccountStatus::restricted, false, false},
        {true, CloudAccountStatus::temporarilyUnavailable, false, false},
        {true, CloudAccountStatus::couldNotDetermine, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "enabled " << c.enabled << " status " << static_cast<int>(c.answer)
                                          << " in flight " << c.checkAgainInFlight);
        defaults.setValue(PersonalSyncManager::enabledKey, JSONValue(c.enabled));
        engine = std::make_shared<FakeSyncEngine>();
        engine->status = c.answer;
        make();
        attach();
        run(manager->refreshAccountStatus());
        if (c.checkAgainInFlight) {
            engine->script(Operation::accountStatus, {Outcome::suspended()});
            start(manager->refreshAccountStatus());
            EXPECT_EQ(manager->accountStatus(), PersonalSyncAccountStatus::checking());
        }
        EXPECT_EQ(manager->canUseSynchronizedSpaces(), c.usable);
        EXPECT_EQ(manager->canSyncNow(), c.usable);
        engine->resume(Operation::accountStatus);
        settle();
    }
}

// MARK: - Serialised operations

TEST_F(ManagerTest, OperationsTakeTurnsInArrivalOrderAndAHandOverCannotBeOvertaken) {
    make();
    std::vector<std::string> order;
    Gate holderGate;
    holderGate.closed = true;
    // The holder releases and at once asks again in the same turn: it must
    // queue behind the waiters, not take the turn it just handed over.
    const auto holder = [&]() -> Task<void> {
        co_await manager->acquireSyncOperation();
        order.push_back("holder");
        co_await holderGate.pass();
        manager->releaseSyncOperation();
        co_await manager->acquireSyncOperation();
        order.push_back("holder again");
        manager->releaseSyncOperation();
    };
    const auto waiter = [&](std::string name) -> Task<void> {
        auto body = [&order, name]() -> Task<void> {
            order.push_back(name);
            co_return;
        };
        co_await manager->withSyncOperation(std::move(body));
    };
    start(holder());
    start(waiter("first"));
    start(waiter("second"));
    start(waiter("third"));
    EXPECT_EQ(manager->syncOperationWaiterCount(), 3u);
    EXPECT_TRUE(manager->syncOperationIsRunning());
    holderGate.open();
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"holder", "first", "second", "third", "holder again"}));
    EXPECT_FALSE(manager->syncOperationIsRunning());
    EXPECT_EQ(manager->explicitSyncOperationDepth(), 0);
}

TEST_F(ManagerTest, ABodyThatThrowsStillReleasesAndTheNextWaiterRuns) {
    make();
    Gate gate;
    gate.closed = true;
    auto failing = start(manager->withSyncOperation([&]() -> Task<void> {
        co_await gate.pass();
        throw std::runtime_error("failed");
    }));
    bool ran = false;
    auto next = start(manager->withSyncOperation([&]() -> Task<bool> {
        ran = true;
        co_return true;
    }));
    EXPECT_FALSE(ran);
    gate.open();
    settle();
    ASSERT_TRUE(failing->done);
    EXPECT_TRUE(failing->error);
    EXPECT_TRUE(next->done && next->value == true);
    EXPECT_FALSE(manager->syncOperationIsRunning());
    EXPECT_EQ(manager->explicitSyncOperationDepth(), 0);
    run(manager->acquireSyncOperation());  // free: returns at once
    manager->releaseSyncOperation();
}

TEST_F(ManagerTest, ASignOutDuringAPassEndsItAndTheCleanUpRunsAfterItUnderTheNewEpoch) {
    makeReady();
    std::vector<std::optional<std::string>> errors;
    auto token = manager->observe(PersonalSyncManager::Property::lastError,
                                  [&] { errors.push_back(manager->lastError()); });
    engine->script(Operation::synchronize, {Outcome::suspended()});
    auto pass = start(manager->syncNow());
    ASSERT_EQ(engine->waiting(Operation::synchronize), 1u);
    const auto epoch = manager->accountEpoch();
    start(engine->fireAccountChange(SyncAccountChange::signOut));
    EXPECT_EQ(manager->accountEpoch(), epoch + 1);
    EXPECT_EQ(reseeds, 0) << "the clean-up waits for the pass";
    engine->resume(Operation::synchronize);
    settle();
    ASSERT_TRUE(pass->done);
    EXPECT_EQ(pass->value, false);
    // The pass's text comes after the account handling cleared the error, then the clean-up's success clears it.
    EXPECT_NE(std::find(errors.begin(), errors.end(), textOf(ConfigKind::iCloudAccountUnavailable)), errors.end());
    EXPECT_EQ(reseeds, 1);
    EXPECT_FALSE(manager->requiresAccountReseed());
    EXPECT_FALSE(manager->lastSyncActivityDate()) << "a pass of the old account records nothing";
    EXPECT_EQ(events, (std::vector<std::string>{"will", "did", "did", "will", "did"}));
}

// MARK: - Account checks

TEST_F(ManagerTest, OnlyTheLatestAccountCheckWritesItsAnswer) {
    struct Case {
        const char* name;
        bool secondAnswersFirst;
        bool accountChangeInBetween;
        std::vector<bool> results;  // first check, second check
        PersonalSyncAccountStatus finalStatus;
    };
    const std::vector<Case> cases = {
        {"answers in order", false, false, {false, true}, PersonalSyncAccountStatus::restricted()},
        {"answers reversed", true, false, {false, true}, PersonalSyncAccountStatus::restricted()},
        {"sign-out while waiting", false, true, {false, false}, PersonalSyncAccountStatus::noAccount()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        gate.closed = true;
        std::deque<CloudAccountStatus> answers = {CloudAccountStatus::available, CloudAccountStatus::restricted};
        PersonalSyncManager::Operations operations;
        operations.accountStatusProvider = [&]() -> Task<CloudAccountStatus> {
            const auto answer = answers.front();
            answers.pop_front();
            co_await gate.pass();
            co_return answer;
        };
        make(operations);
        attach();
        auto first = start(manager->refreshAccountStatus());
        auto second = start(manager->refreshAccountStatus());
        ASSERT_EQ(gate.waiting(), 2u);
        if (c.accountChangeInBetween) manager->handleAccountChange(PersonalSyncAccountChangeNotice::signedOut, engine);
        gate.release(c.secondAnswersFirst ? 1 : 0);
        settle();
        gate.release(0);
        settle();
        ASSERT_TRUE(first->done && second->done);
        EXPECT_EQ((std::vector<bool>{*first->value, *second->value}), c.results);
        EXPECT_EQ(manager->accountStatus(), c.finalStatus);
        EXPECT_FALSE(manager->accountAvailabilityWasConfirmed());
        settle();
    }
}

TEST_F(ManagerTest, ChecksThatKeepOvertakingEachOtherStillEnd) {
    Gate gate;
    gate.closed = true;
    int asked = 0;
    PersonalSyncManager::Operations operations;
    operations.accountStatusProvider = [&]() -> Task<CloudAccountStatus> {
        asked += 1;
        co_await gate.pass();
        co_return CloudAccountStatus::available;
    };
    make(operations);
    attach();
    auto first = start(manager->settleAccountStatus());
    auto second = start(manager->settleAccountStatus());
    // The first check's answer arrives after the second one started: it
    // lost, and waits for the second one's answer instead of asking again.
    gate.release(0);
    settle();
    EXPECT_FALSE(first->done);
    gate.release(0);
    settle();
    EXPECT_TRUE(first->done && second->done);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_EQ(manager->accountStatus(), PersonalSyncAccountStatus::available());
}

TEST_F(ManagerTest, AFailedCheckShowsItsTextAndAnAvailableAnswerClearsAnyError) {
    PersonalSyncManager::Operations operations;
    bool fails = true;
    operations.accountStatusProvider = [&]() -> Task<CloudAccountStatus> {
        if (fails) throw CloudError(CloudError::Code::networkUnavailable, "The sync folder can't be reached.");
        co_return CloudAccountStatus::available;
    };
    make(operations);
    EXPECT_TRUE(run(manager->refreshAccountStatus()));
    EXPECT_EQ(manager->accountStatus(), PersonalSyncAccountStatus::failed("The sync folder can't be reached."));
    EXPECT_EQ(manager->lastError(), "The sync folder can't be reached.");
    fails = false;
    EXPECT_TRUE(run(manager->refreshAccountStatus()));
    EXPECT_EQ(manager->lastError(), std::nullopt);
    EXPECT_TRUE(manager->accountAvailabilityWasConfirmed());
}

// MARK: - Refusals

TEST_F(ManagerTest, EveryRefusalSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(ManagerTest&)> setUp;
        std::function<Task<bool>(PersonalSyncManager&)> act;
        std::optional<std::string> lastError;
        bool result;
    };
    const auto syncNow = [](PersonalSyncManager& m) { return m.syncNow(); };
    const auto turnOff = [](PersonalSyncManager& m) -> Task<bool> {
        co_await m.setEnabled(false);
        co_return m.isEnabled();
    };
    const std::vector<Case> cases = {
        {"no engine", [](ManagerTest& t) { t.make(); }, syncNow, textOf(ConfigKind::missingSyncEngine), false},
        {"no engine keeps its reason",
         [](ManagerTest& t) {
             t.make();
             t.manager->attach(nullptr, t.database, nullptr, textOf(ConfigKind::missingCloudKitEntitlement));
         },
         syncNow, textOf(ConfigKind::missingCloudKitEntitlement), false},
        {"sync off before the account",
         [](ManagerTest& t) {
             t.engine->status = CloudAccountStatus::noAccount;
             t.make();
             t.attach();
         },
         syncNow, std::string(PersonalSyncManager::turnOnFirst), false},
        {"no account",
         [](ManagerTest& t) {
             t.engine->status = CloudAccountStatus::noAccount;
             t.makeReady();
         },
         syncNow, std::string(PersonalSyncManager::signInFirst), false},
        {"sync switched off at start for want of an account",
         [](ManagerTest& t) {
             t.engine->status = CloudAccountStatus::noAccount;
             t.defaults.setValue(PersonalSyncManager::enabledKey, JSONValue(true));
             t.make();
             t.attach();
             t.run(t.manager->prepare());
         },
         syncNow, std::string(PersonalSyncManager::signInFirst), false},
        {"switched on with no account",
         [](ManagerTest& t) {
             t.engine->status = CloudAccountStatus::noAccount;
             t.make();
             t.attach();
         },
         [](PersonalSyncManager& m) -> Task<bool> {
             co_await m.setEnabled(true);
             co_return m.isEnabled();
         },
         std::string(PersonalSyncManager::signInFirst), true},
        {"shared Spaces keep sync on",
         [](ManagerTest& t) {
             t.workspace.shared = true;
             t.makeReady();
         },
         turnOff, std::string(PersonalSyncManager::sharedSpacesRefusal), true},
        {"an unreadable check counts as shared",
         [](ManagerTest& t) {
             t.workspace.sharedCheckFails = true;
             t.makeReady();
         },
         turnOff, std::string(PersonalSyncManager::sharedSpacesRefusal), true},
        {"a clean-up without a reseed",
         [](ManagerTest& t) {
             t.makeReady();
             t.manager->attach(t.engine, t.database, nullptr, std::nullopt);
         },
         [](PersonalSyncManager& m) -> Task<bool> {
             m.handleAccountChange(PersonalSyncAccountChangeNotice::signedOut, m.syncEngine());
             co_await m.waitForAccountChangeCleanup();
             co_return m.requiresAccountReseed();
         },
         textOf(ConfigKind::missingReseedOperation), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        defaults.setValue(PersonalSyncManager::enabledKey, std::nullopt);
        c.setUp(*this);
        const auto stops = engine->stops;
        EXPECT_EQ(run(c.act(*manager)), c.result);
        EXPECT_EQ(manager->lastError(), c.lastError);
        if (c.name == std::string("shared Spaces keep sync on")) {
            EXPECT_TRUE(storedFlag(PersonalSyncManager::enabledKey));
            EXPECT_EQ(engine->stops, stops);
        }
        EXPECT_EQ(engine->callCount(Operation::synchronize), 0u);
        settle();
    }
}

TEST_F(ManagerTest, StorageFullShowsItsTextUntilTheConditionPassesUnlessAnotherErrorReplacedIt) {
    make();
    engine->setDelegate(manager);
    engine->fireStorageQuota(true);
    EXPECT_EQ(manager->lastError(), std::nullopt) << "told on the main thread later";
    settle();
    EXPECT_EQ(manager->lastError(), std::string(PersonalSyncManager::storageFull));
    manager->setStorageQuotaExceeded(false);
    EXPECT_EQ(manager->lastError(), std::nullopt);
    manager->setStorageQuotaExceeded(true);
    manager->attach(nullptr, nullptr, nullptr, std::string("Another failure."));
    manager->setStorageQuotaExceeded(false);
    EXPECT_EQ(manager->lastError(), "Another failure.");
}

// MARK: - Private workspace preparation

TEST_F(ManagerTest, ThePreparationSendsAndFetchesUntilNothingIsLeftAtMostEightTimes) {
    struct Case {
        const char* name;
        std::deque<bool> migrations;
        bool forever;
        std::deque<bool> legacy;
        bool complete;
        bool removingOrphans;
        std::size_t cycles;
        std::optional<ConfigKind> error;
    };
    const std::vector<Case> cases = {
        {"nothing pending", {}, false, {}, true, true, 0, std::nullopt},
        {"one cycle", {true}, false, {}, true, false, 1, std::nullopt},
        {"legacy records still there twice", {}, false, {true, true}, true, true, 2, std::nullopt},
        {"never settles", {}, true, {}, true, true, 8, ConfigKind::privateWorkspaceMigrationIncomplete},
        {"incomplete", {}, false, {}, false, true, 0, ConfigKind::privateWorkspaceMigrationIncomplete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        workspace.migrations = c.migrations;
        workspace.migratesForever = c.forever;
        workspace.legacyCleanups = c.legacy;
        workspace.complete = c.complete;
        makeReady();
        std::optional<ConfigKind> error;
        try {
            // As its callers do, inside the serialised frame (the engine's activity is then theirs).
            const auto prepare = [&] {
                return manager->preparePrivateWorkspace(engine, database, manager->accountEpoch(), c.removingOrphans);
            };
            run(manager->withSyncOperation(prepare));
        } catch (const PersonalSyncConfigurationError& e) {
            error = e.kind();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(engine->callCount(Operation::send), c.cycles);
        EXPECT_EQ(engine->callCount(Operation::fetch), c.cycles);
        EXPECT_EQ(workspace.completenessToleratesOrphans.size(), c.cycles < 8 ? 1u : 0u)
            << "no last check after the eighth cycle";
        if (!workspace.completenessToleratesOrphans.empty()) {
            EXPECT_EQ(workspace.completenessToleratesOrphans.front(), !c.removingOrphans);
        }
        EXPECT_TRUE(std::all_of(workspace.migrationRemovesOrphans.begin(), workspace.migrationRemovesOrphans.end(),
                                [&](bool removing) { return removing == c.removingOrphans; }));
    }
}

TEST_F(ManagerTest, AnAccountChangeDuringThePreparationsSendStopsItBeforeTheFetch) {
    workspace.migrations = {true};
    makeReady();
    engine->script(Operation::send, {Outcome::suspended()});
    const auto prepare = [&] { return manager->preparePrivateWorkspace(engine, database, manager->accountEpoch(), true); };
    auto preparation = start(manager->withSyncOperation(prepare));
    manager->handleAccountChange(PersonalSyncAccountChangeNotice::switchedAccounts, engine);
    engine->resume(Operation::send);
    settle();
    ASSERT_TRUE(preparation->done && preparation->error);
    try {
        std::rethrow_exception(preparation->error);
    } catch (const PersonalSyncConfigurationError& e) {
        EXPECT_EQ(e.kind(), ConfigKind::iCloudAccountUnavailable);
    }
    EXPECT_EQ(engine->callCount(Operation::fetch), 0u);
}

// MARK: - Repairs

TEST_F(ManagerTest, AMissingSpaceIsSentAgainWithItsRecordsLevelByLevelDownToEightLevels) {
    struct Case {
        int depth;  // records below the Space
        std::size_t sends;
        std::size_t forgets;
    };
    // The Space: one forget and one send; each non-empty level: one forget and two sends.
    const std::vector<Case> cases = {{0, 1, 2}, {2, 5, 4}, {8, 17, 9}, {10, 17, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "depth " << c.depth);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        const RecordKey space{"spaceRecords", "A"};
        const RecordKey kept{"spaceRecords", "B"};
        workspace.spacesOnServer = {{space, CloudRecordID{}}, {kept, CloudRecordID{"kept", CloudZoneID{}}}};
        workspace.addChain(space, c.depth);
        PersonalSyncManager::Operations operations;
        std::vector<std::string> asked;
        operations.privateRecordExists = [&](CloudRecordID id) -> Task<bool> {
            asked.push_back(id.recordName);
            co_return id.recordName == "kept";
        };
        makeReady(operations);
        EXPECT_TRUE(run(manager->syncNow()));
        EXPECT_EQ(asked.size(), 2u);
        EXPECT_EQ(engine->callCount(Operation::send), c.sends);
        ASSERT_EQ(workspace.forgotten.size(), c.forgets);
        EXPECT_EQ(workspace.forgotten.front(), std::vector<RecordKey>{space});
    }
}

TEST_F(ManagerTest, OwnedRecordsAreSentAgainOnceFromTheTopDownToEightLevels) {
    struct Case {
        const char* name;
        int depth;
        bool sendFails;
        std::size_t touches;
        std::size_t sends;
        bool flagStored;
    };
    const std::vector<Case> cases = {
        {"empty workspace", -1, false, 1, 0, true},
        {"two levels", 1, false, 3, 4, true},
        {"deeper than eight", 12, false, 8, 16, true},
        {"a send fails", 3, true, 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        if (c.depth >= 0) {
            const RecordKey root{"spaceRecords", "root"};
            workspace.roots = {root};
            workspace.addChain(root, c.depth);
        }
        makeReady();
        defaults.setValue(PersonalSyncManager::ownedRecordsResentKey, std::nullopt);
        if (c.sendFails) engine->script(Operation::send, {Outcome::failure(CloudError::of(CloudError::Code::quotaExceeded))});
        EXPECT_EQ(run(manager->syncNow()), !c.sendFails);
        EXPECT_EQ(workspace.touched.size(), c.touches);
        EXPECT_EQ(engine->callCount(Operation::send), c.sends);
        EXPECT_EQ(storedFlag(PersonalSyncManager::ownedRecordsResentKey), c.flagStored);
        if (c.sendFails) {
            EXPECT_EQ(manager->lastError(), CloudError::of(CloudError::Code::quotaExceeded).what());
        }
    }
    // Done once for good.
    const auto touches = workspace.touched.size();
    defaults.setValue(PersonalSyncManager::ownedRecordsResentKey, JSONValue(true));
    EXPECT_TRUE(run(manager->syncNow()));
    EXPECT_EQ(workspace.touched.size(), touches);
}

// MARK: - Will and did

TEST_F(ManagerTest, EverySynchronisationIsAnnouncedOnceAtItsStartAndOnceAtItsEnd) {
    struct Case {
        const char* name;
        std::function<void(ManagerTest&)> act;
        std::vector<std::string> events;
        bool recordsSuccess;
    };
    const std::vector<Case> cases = {
        {"sync now", [](ManagerTest& t) { t.run(t.manager->syncNow()); }, {"will", "did"}, true},
        {"a failing sync now",
         [](ManagerTest& t) {
             t.engine->script(Operation::synchronize, {Outcome::failure(std::runtime_error("broken"))});
             t.run(t.manager->syncNow());
         },
         {"will", "did"}, false},
        {"the engine's own fetch",
         [](ManagerTest& t) {
             t.engine->setSynchronizing(true);
             t.engine->setSynchronizing(false);
             t.settle();
         },
         {"will", "did"}, true},
        {"the engine's own fetch with sync off",
         [](ManagerTest& t) {
             t.run(t.manager->setEnabled(false));
             t.engine->setSynchronizing(true);
             t.engine->setSynchronizing(false);
             t.settle();
         },
         {"will", "did"}, false},
        {"two bursts while one reconciliation waits",
         [](ManagerTest& t) {
             t.run(t.manager->acquireSyncOperation());
             t.manager->releaseSyncOperation();
             t.engine->setSynchronizing(true);
             t.engine->setSynchronizing(false);
             EXPECT_TRUE(t.manager->hasBackgroundReconciliation());
             t.engine->setSynchronizing(true);
             t.engine->setSynchronizing(false);
             t.settle();
         },
         {"will", "will", "did"}, true},
        {"the engine's activity inside sync now",
         [](ManagerTest& t) {
             t.engine->script(Operation::synchronize, {Outcome::suspended()});
             auto pass = t.start(t.manager->syncNow());
             EXPECT_TRUE(t.engine->isSynchronizing());
             t.engine->resume(Operation::synchronize);
             t.settle();
             EXPECT_FALSE(t.manager->hasBackgroundReconciliation());
         },
         {"will", "did"}, true},
        {"a quiet fetch that brought something",
         [](ManagerTest& t) {
             t.workspace.digests = {1, 2};
             EXPECT_TRUE(t.run(t.manager->fetchRemoteChanges()));
         },
         {"did"}, true},
        {"a sign-out",
         [](ManagerTest& t) {
             t.run(t.engine->fireAccountChange(SyncAccountChange::signOut));
             t.run(t.manager->waitForAccountChangeCleanup());
         },
         {"did", "will", "did"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        makeReady();
        c.act(*this);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(manager->lastSyncActivityDate().has_value(), c.recordsSuccess);
        EXPECT_FALSE(manager->syncOperationIsRunning());
    }
}

// MARK: - Sharing preparation and explicit synchronisation

TEST_F(ManagerTest, ThePreparationForSharingAndTheExplicitSyncPassTheirFailuresOnAndAnnounceThemselves) {
    // The account check inside clears any earlier error; a preparation never writes its own.
    struct Case {
        const char* name;
        bool explicitSync;
        bool preparedBefore;
        std::function<void(ManagerTest&)> script;
        std::vector<std::string> events;
        std::optional<std::string> failure;
        std::optional<std::string> lastError;
        std::vector<std::string> migrations;
        bool fresh;
    };
    const auto none = [](ManagerTest&) {};
    const auto failing = [](Operation operation, const char* text) {
        return [operation, text](ManagerTest& t) {
            t.engine->script(operation, {Outcome::failure(std::runtime_error(text))});
        };
    };
    const std::vector<Case> cases = {
        {"a preparation", false, false, none, {"will", "did"}, std::nullopt, std::nullopt, {"preparing", "complete"}, true},
        {"a preparation whose fetch fails", false, true, failing(Operation::fetch, "fetch broken"), {"will", "did"},
         "fetch broken", std::nullopt, {"preparing"}, true},
        {"a preparation whose engine does not start", false, false, failing(Operation::start, "start broken"),
         {"will", "did"}, "start broken", std::nullopt, {}, false},
        {"a preparation whose workspace never completes", false, false, [](ManagerTest& t) { t.workspace.complete = false; },
         {"will", "did"}, textOf(ConfigKind::privateWorkspaceMigrationIncomplete), std::nullopt, {"preparing"}, false},
        {"an explicit sync", true, false, none, {"will", "did"}, std::nullopt, std::nullopt, {}, false},
        {"an explicit sync whose synchronisation fails", true, false, failing(Operation::synchronize, "sync broken"),
         {"will", "did"}, "sync broken", "sync broken", {}, false},
        {"an explicit sync whose engine does not start", true, false, failing(Operation::start, "start broken"), {},
         "start broken", std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        makeReady();
        if (c.preparedBefore) run(manager->prepareForSharing());
        const auto recordedBefore = manager->lastSyncActivityDate();
        events.clear();
        workspace.sharingMigrations.clear();
        c.script(*this);
        clock = Date(2000);
        auto operation = start(c.explicitSync ? manager->synchronizeExplicitly() : manager->prepareForSharing());
        ASSERT_TRUE(operation->done);
        EXPECT_EQ(messageOf(operation->error), c.failure);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(manager->lastError(), c.lastError);
        EXPECT_EQ(workspace.sharingMigrations, c.migrations);
        EXPECT_EQ(manager->hasFreshSharingPreparation(), c.fresh);
        EXPECT_EQ(manager->lastSyncActivityDate(), c.failure ? recordedBefore : std::optional<Date>(Date(2000)));
        EXPECT_FALSE(manager->syncOperationIsRunning());
        EXPECT_EQ(manager->explicitSyncOperationDepth(), 0);
        EXPECT_FALSE(manager->hasSharingPreparation());
    }
}

TEST_F(ManagerTest, ConcurrentCallersShareOnePreparationAndItsFailure) {
    makeReady();
    engine->script(Operation::fetch, {Outcome::suspended(std::make_exception_ptr(std::runtime_error("fetch broken")))});
    auto first = start(manager->prepareForSharing());
    auto second = start(manager->prepareForSharing());
    ASSERT_EQ(engine->waiting(Operation::fetch), 1u);
    EXPECT_TRUE(manager->hasSharingPreparation());
    engine->resume(Operation::fetch);
    settle();
    ASSERT_TRUE(first->done && second->done);
    EXPECT_EQ(messageOf(first->error), "fetch broken");
    EXPECT_EQ(messageOf(second->error), "fetch broken");
    EXPECT_EQ(engine->callCount(Operation::fetch), 1u);
    EXPECT_FALSE(manager->hasSharingPreparation());
    run(manager->prepareForSharing());  // a later caller starts a new one
    EXPECT_TRUE(manager->hasFreshSharingPreparation());
}

TEST_F(ManagerTest, AnExplicitSyncStartedDuringAnAccountChangeCleanUpQueuesOnlyAfterIt) {
    makeReady();
    reseedGate.closed = true;
    start(engine->fireAccountChange(SyncAccountChange::signOut));
    ASSERT_TRUE(manager->hasAccountChangeCleanup());
    auto sync = start(manager->synchronizeExplicitly());
    EXPECT_FALSE(sync->done);
    EXPECT_EQ(manager->syncOperationWaiterCount(), 0u) << "it waits for the clean-up before it even queues";
    reseedGate.open();
    settle();
    ASSERT_TRUE(sync->done);
    EXPECT_EQ(messageOf(sync->error), std::nullopt);
    EXPECT_EQ(engine->callCount(Operation::synchronize), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"did", "will", "did", "will", "did"}));
    EXPECT_TRUE(manager->isEnabled());
}

// MARK: - Account changes

TEST_F(ManagerTest, AnAccountChangeTurnsSyncOffShowsItsNoticeAndOwesAReseed) {
    struct Case {
        SyncAccountChange change;
        PersonalSyncAccountStatus status;
        std::optional<std::string> notice;
        bool enabled;
        bool epochMoves;
    };
    const std::vector<Case> cases = {
        {SyncAccountChange::signOut, PersonalSyncAccountStatus::noAccount(), "signedOut", false, true},
        {SyncAccountChange::switchAccounts, PersonalSyncAccountStatus::couldNotDetermine(), "switchedAccounts", false,
         true},
        {SyncAccountChange::signIn, PersonalSyncAccountStatus::available(), std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.change));
        engine = std::make_shared<FakeSyncEngine>();
        defaults.setValue(PersonalSyncManager::accountChangeNoticeKey, std::nullopt);
        makeReady();
        reseedGate.closed = true;
        const auto epoch = manager->accountEpoch();
        const auto requests = manager->accountStatusRequestID();
        start(engine->fireAccountChange(c.change));
        EXPECT_EQ(manager->accountStatus(), c.status);
        EXPECT_EQ(manager->accountStatusRequestID(), requests + 1);
        EXPECT_EQ(manager->accountEpoch(), epoch + (c.epochMoves ? 1 : 0));
        EXPECT_EQ(manager->isEnabled(), c.enabled);
        EXPECT_EQ(storedFlag(PersonalSyncManager::enabledKey), c.enabled);
        EXPECT_EQ(storedString(PersonalSyncManager::accountChangeNoticeKey), c.notice);
        EXPECT_EQ(storedFlag(PersonalSyncManager::requiresAccountReseedKey), c.epochMoves);
        EXPECT_EQ(manager->workspaceMutationsAreBlocked(), c.epochMoves);
        EXPECT_EQ(manager->isRunning(), !c.epochMoves);
        reseedGate.open();
        run(manager->waitForAccountChangeCleanup());
        settle();
        EXPECT_EQ(reseeds, c.epochMoves ? 1 : 0);
        EXPECT_FALSE(manager->workspaceMutationsAreBlocked());
        EXPECT_FALSE(storedFlag(PersonalSyncManager::requiresAccountReseedKey));
        reseeds = 0;
    }
}

TEST_F(ManagerTest, ReseedsRunOneAtATimeAndOnlyTheOneForTheCurrentAccountClearsTheDebt) {
    makeReady();
    reseedGate.closed = true;
    manager->handleAccountChange(PersonalSyncAccountChangeNotice::signedOut, engine);
    settle();
    ASSERT_EQ(reseedGate.waiting(), 1u);
    manager->handleAccountChange(PersonalSyncAccountChangeNotice::switchedAccounts, engine);
    manager->handleAccountChange(PersonalSyncAccountChangeNotice::switchedAccounts, engine);
    settle();
    EXPECT_EQ(reseedGate.waiting(), 1u) << "one clean-up at a time";
    reseedGate.release();
    settle();
    EXPECT_TRUE(manager->requiresAccountReseed()) << "the first reseed ran for an old account";
    EXPECT_EQ(reseedGate.waiting(), 1u) << "the newest pending clean-up follows";
    reseedGate.open();
    run(manager->waitForAccountChangeCleanup());
    EXPECT_EQ(reseeds, 2);
    EXPECT_FALSE(manager->requiresAccountReseed());
    EXPECT_EQ(manager->accountChangeNotice(), PersonalSyncAccountChangeNotice::switchedAccounts);
}

TEST_F(ManagerTest, AFailedReseedStaysOwedAndIsPaidByTheNextPass) {
    makeReady();
    reseedFails = true;
    manager->handleAccountChange(PersonalSyncAccountChangeNotice::signedOut, engine);
    run(manager->waitForAccountChangeCleanup());
    EXPECT_EQ(manager->lastError(), "The workspace could not be rebuilt.");
    EXPECT_TRUE(storedFlag(PersonalSyncManager::requiresAccountReseedKey));
    EXPECT_FALSE(engine->isRunning());
    // The user turns sync on again with the account back: the pass reseeds first.
    reseedFails = false;
    engine->status = CloudAccountStatus::available;
    run(manager->setEnabled(true));
    EXPECT_EQ(reseeds, 2);
    EXPECT_FALSE(manager->requiresAccountReseed());
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(manager->accountChangeNotice(), std::nullopt) << "a successful sync dismisses the notice";
    EXPECT_EQ(storedString(PersonalSyncManager::accountChangeNoticeKey), std::nullopt);
    EXPECT_EQ(manager->lastSyncActivityDate(), clock);
}

// A missing account is a sign-out only where the engine's data had one: a
// data folder never signed in to (another one of the user's, sharing the
// stored switch) turns sync off for itself and stores nothing.
TEST_F(ManagerTest, StartUpPaysAnOwedReseedAndTreatsAMissingAccountAsASignOut) {
    struct Case {
        const char* name;
        bool enabled;
        bool owed;
        CloudAccountStatus account;
        int reseeds;
        std::size_t passes;
        std::optional<std::string> notice;
        bool remembered = true;  // the engine's data had an account
        bool storedEnabled = false;
    };
    const std::vector<Case> cases = {
        {"sync off", false, false, CloudAccountStatus::available, 0, 0, std::nullopt},
        {"sync off, reseed owed", false, true, CloudAccountStatus::available, 1, 0, std::nullopt},
        {"sync on", true, false, CloudAccountStatus::available, 0, 1, std::nullopt, true, true},
        {"sync on, signed out", true, false, CloudAccountStatus::noAccount, 1, 0, "signedOut"},
        {"sync on, never signed in here", true, false, CloudAccountStatus::noAccount, 0, 0, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        engine->status = c.account;
        engine->remembers = c.remembered;
        reseeds = 0;
        defaults.setValue(PersonalSyncManager::enabledKey, JSONValue(c.enabled));
        defaults.setValue(PersonalSyncManager::requiresAccountReseedKey, JSONValue(c.owed));
        defaults.setValue(PersonalSyncManager::accountChangeNoticeKey, std::nullopt);
        defaults.setValue(PersonalSyncManager::ownedRecordsResentKey, JSONValue(true));
        make();
        attach();
        manager->suspend();
        run(manager->prepare());
        EXPECT_TRUE(engine->calls().empty()) << "a suspended manager does not prepare";
        run(manager->resume());
        EXPECT_EQ(reseeds, c.reseeds);
        EXPECT_EQ(engine->callCount(Operation::synchronize), c.passes);
        EXPECT_EQ(storedString(PersonalSyncManager::accountChangeNoticeKey), c.notice);
        EXPECT_EQ(storedFlag(PersonalSyncManager::enabledKey), c.storedEnabled);
        EXPECT_EQ(manager->isEnabled(), c.enabled && c.account == CloudAccountStatus::available);
        EXPECT_EQ(storedFlag(PersonalSyncManager::requiresAccountReseedKey), false);
        EXPECT_FALSE(manager->hasAccountChangeCleanup()) << "the clean-up ran before start-up ended";
        run(manager->prepare());
        EXPECT_EQ(engine->callCount(Operation::accountStatus), 1u) << "prepared once per resume";
    }
}

// MARK: - Quiet fetch

TEST_F(ManagerTest, AQuietFetchAnswersWhetherTheMetadataChangedAndNeverWaitsForABusyManager) {
    struct Case {
        const char* name;
        std::function<void(ManagerTest&)> setUp;
        std::deque<std::int64_t> digests;
        bool result;
        int probes;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {"nothing arrived", [](ManagerTest&) {}, {5, 5}, false, 2, false},
        {"something arrived", [](ManagerTest&) {}, {5, 6}, true, 2, true},
        {"the fetch failed but something arrived",
         [](ManagerTest& t) { t.engine->script(Operation::fetch, {Outcome::failure(std::runtime_error("x"))}); },
         {5, 6}, true, 2, true},
        {"busy",
         [](ManagerTest& t) {
             t.run(t.manager->acquireSyncOperation());  // held by a finished task: busy for good
         },
         {5, 6}, false, 0, false},
        {"the engine synchronises", [](ManagerTest& t) { t.engine->setSynchronizing(true); }, {5, 6}, false, 0, false},
        {"a reseed is owed",
         [](ManagerTest& t) {
             t.defaults.setValue(PersonalSyncManager::requiresAccountReseedKey, JSONValue(true));
             t.make();
             t.attach();
             t.run(t.manager->refreshAccountStatus());
         },
         {5, 6}, false, 0, false},
        {"stopped engine", [](ManagerTest& t) { t.engine->setRunning(false); }, {5, 6}, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        defaults.setValue(PersonalSyncManager::requiresAccountReseedKey, std::nullopt);
        makeReady();
        engine->setRunning(true);
        c.setUp(*this);
        workspace.digests = c.digests;
        EXPECT_EQ(run(manager->fetchRemoteChanges()), c.result);
        EXPECT_EQ(workspace.probes, c.probes);
        EXPECT_EQ(manager->lastSyncActivityDate().has_value(), c.recorded);
        EXPECT_FALSE(manager->isFetchingQuietly());
        EXPECT_EQ(engine->callCount(Operation::send) + engine->callCount(Operation::synchronize), 0u);
    }
}

}  // namespace
}  // namespace vyre::testing
