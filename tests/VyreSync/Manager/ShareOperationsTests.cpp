// The sync manager's share operations over the scriptable engine: sharing a
// Space, stopping and refreshing, accepting an invitation with its checks,
// and looking a Space's share up in a real metadatabase.

#include <gtest/gtest.h>

#include "ManagerFixture.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "PrivateWorkspace/MetadataWorkspace.hpp"

namespace vyre::testing {
namespace {

const UUID kTeamSpace = *UUID::parse("3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F");
const std::string kAliceAccount = "_3f2a9c0d1e4b5a6978c0d1e2f3a4b5c6";

SpaceRecord space(const UUID& id = kTeamSpace) { return {id, "Team APIs", "#FF9500", 1, 700000000.0, false}; }

// Alice's invitation of the current user, read-write and not yet accepted.
CloudShareMetadata invitation() {
    CloudShareMetadata metadata;
    metadata.containerIdentifier = PersonalSyncEngine::containerIdentifier();
    metadata.hierarchicalRootRecordID =
        CloudRecordID{kTeamSpace.uuidString() + ":spaceRecords", {kAliceAccount, "Space-" + kTeamSpace.lowercaseString()}};
    metadata.share.shareName = "share-" + kTeamSpace.lowercaseString();
    metadata.share.rootRecordID = *metadata.hierarchicalRootRecordID;
    metadata.share.publicPermission = CloudSharePermission::none;
    metadata.participantRole = CloudShareRole::privateUser;
    metadata.participantPermission = CloudSharePermission::readWrite;
    metadata.participantStatus = CloudShareAcceptance::pending;
    return metadata;
}

using Events = std::vector<std::string>;

// MARK: - Creating a share

TEST_F(ManagerTest, CreatingAShareRefusesTheDefaultSpaceAndPreparesUnlessAFreshPreparationWaits) {
    struct Case {
        const char* name;
        std::function<void(ManagerTest&)> arrange;
        SpaceRecord record;
        std::optional<std::string> failure;
        std::vector<std::string> migrations;  // the preparations run, by the rows they wrote
        std::size_t shares;                   // what the engine was asked to share
        std::size_t fetches;
        Events events;
    };
    const auto none = [](ManagerTest&) {};
    const auto prepared = [](ManagerTest& t) {
        t.run(t.manager->prepareForSharing());
        t.workspace.sharingMigrations.clear();
        t.events.clear();
    };
    const SpaceRecord defaultSpace{Space::defaultID, "Default", "#000000", 0, 0, false};
    const std::vector<Case> cases = {
        {"the Default Space", none, defaultSpace, textOf(ConfigKind::defaultSpaceCannotBeShared), {}, 0, 0, {}},
        {"right after a preparation", prepared, space(), std::nullopt, {}, 1, 2, {"will", "did"}},
        {"without a fresh preparation", none, space(), std::nullopt, {"preparing", "complete"}, 1, 2,
         {"will", "did", "will", "did"}},
        {"a second share right after a first",
         [](ManagerTest& t) {
             t.run(t.manager->createShare(space(*UUID::parse("7E8F9A0B-1C2D-4E3F-8A4B-5C6D7E8F9A0B"))));
             t.workspace.sharingMigrations.clear();
             t.events.clear();
         },
         space(), std::nullopt, {"preparing", "complete"}, 2, 4, {"will", "did", "will", "did"}},
        {"a failing preparation",
         [](ManagerTest& t) { t.engine->script(Operation::fetch, {Outcome::failure(std::runtime_error("fetch broken"))}); },
         space(), "fetch broken", {"preparing"}, 0, 1, {"will", "did"}},
        {"the engine refusing to share",
         [](ManagerTest& t) {
             t.engine->script(Operation::share, {Outcome::failure(CloudError(CloudError::Code::permissionFailure, "not yours"))});
         },
         space(), "not yours", {"preparing", "complete"}, 1, 1, {"will", "did", "will", "did"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        makeReady();
        c.arrange(*this);
        clock = Date(5000);
        auto created = start(manager->createShare(c.record));
        ASSERT_TRUE(created->done);
        EXPECT_EQ(messageOf(created->error), c.failure);
        EXPECT_EQ(workspace.sharingMigrations, c.migrations);
        EXPECT_EQ(engine->sharedSpaces.size(), c.shares);
        EXPECT_EQ(engine->callCount(Operation::fetch), c.fetches);
        EXPECT_EQ(events, c.events);
        EXPECT_FALSE(manager->hasFreshSharingPreparation()) << "every share consumes its preparation";
        EXPECT_FALSE(manager->hasSharingPreparation());
        EXPECT_FALSE(manager->syncOperationIsRunning());
        EXPECT_EQ(manager->explicitSyncOperationDepth(), 0);
        if (c.failure) continue;
        // The share as the engine saved it, and the pass that followed.
        ASSERT_TRUE(engine->configuredShare);
        EXPECT_EQ(engine->configuredShare->title, "Team APIs");
        EXPECT_EQ(engine->configuredShare->publicPermission, CloudSharePermission::none);
        EXPECT_EQ(created->value->share, *engine->configuredShare);
        EXPECT_EQ(created->value->containerIdentifier, "iCloud.com.vyre.Vyre");
        EXPECT_EQ(manager->lastSyncActivityDate(), std::optional<Date>(Date(5000)));
        EXPECT_EQ(engine->calls().back(), Operation::fetch) << "the share is fetched after it was made";
    }
}

TEST_F(ManagerTest, AShareOperationTurnsSyncOnAndStartsTheEngine) {
    struct Case {
        const char* name;
        std::function<Task<void>(PersonalSyncManager&)> operation;
    };
    const std::vector<Case> cases = {
        {"creating a share",
         [](PersonalSyncManager& m) -> Task<void> { co_await m.createShare(space()); }},
        {"stopping a share", [](PersonalSyncManager& m) -> Task<void> { co_await m.stopSharing(space()); }},
        {"refreshing", [](PersonalSyncManager& m) { return m.refreshAfterSharing(); }},
        {"accepting an invitation",
         [](PersonalSyncManager& m) -> Task<void> { co_await m.acceptShare(invitation()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        defaults.setValue(PersonalSyncManager::enabledKey, JSONValue(false));
        make();
        attach();
        auto done = start(c.operation(*manager));
        ASSERT_TRUE(done->done);
        EXPECT_EQ(messageOf(done->error), std::nullopt);
        EXPECT_TRUE(manager->isEnabled());
        EXPECT_TRUE(storedFlag(PersonalSyncManager::enabledKey));
        EXPECT_TRUE(engine->isRunning());
        EXPECT_EQ(manager->lastError(), std::nullopt);
    }
}

// MARK: - The frame

TEST_F(ManagerTest, AShareOperationWithoutAReadyEngineFailsAndAnnouncesNothing) {
    struct Operation_ {
        const char* name;
        std::function<Task<void>(PersonalSyncManager&)> run;
    };
    const std::vector<Operation_> operations = {
        {"stop", [](PersonalSyncManager& m) -> Task<void> { co_await m.stopSharing(space()); }},
        {"refresh", [](PersonalSyncManager& m) { return m.refreshAfterSharing(); }},
        {"accept", [](PersonalSyncManager& m) -> Task<void> { co_await m.acceptShare(invitation()); }},
    };
    struct Case {
        const char* name;
        std::function<void(ManagerTest&)> arrange;
        ConfigKind failure;
    };
    const std::vector<Case> cases = {
        {"no engine", [](ManagerTest& t) { t.manager->attach(nullptr, t.database, nullptr, std::nullopt); },
         ConfigKind::missingSyncEngine},
        {"a suspended manager (sync runs elsewhere)", [](ManagerTest& t) { t.manager->suspend(); },
         ConfigKind::syncRunsElsewhere},
        {"no account", [](ManagerTest& t) { t.engine->status = CloudAccountStatus::noAccount; },
         ConfigKind::iCloudAccountUnavailable},
    };
    for (const auto& operation : operations) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(operation.name) + " with " + c.name);
            engine = std::make_shared<FakeSyncEngine>();
            workspace = ScriptedWorkspace();
            makeReady();
            c.arrange(*this);
            auto done = start(operation.run(*manager));
            ASSERT_TRUE(done->done);
            EXPECT_EQ(messageOf(done->error), textOf(c.failure));
            EXPECT_EQ(events, Events{});
            EXPECT_TRUE(engine->sharedSpaces.empty() && engine->unsharedSpaces.empty() &&
                        engine->acceptedInvitations.empty());
            EXPECT_FALSE(manager->syncOperationIsRunning());
        }
    }
}

TEST_F(ManagerTest, AnAccountChangeDuringAShareOperationEndsItAndReleasesTheOperation) {
    struct Case {
        const char* name;
        Operation suspended;  // the engine step during which the account goes away
        std::function<Task<void>(PersonalSyncManager&)> run;
        bool errorShown;  // only the acceptance's synchronisation shows its failure
    };
    const std::vector<Case> cases = {
        {"creating a share, while the engine shares", Operation::share,
         [](PersonalSyncManager& m) -> Task<void> { co_await m.createShare(space()); }, false},
        {"stopping a share, while the engine unshares", Operation::unshare,
         [](PersonalSyncManager& m) -> Task<void> { co_await m.stopSharing(space()); }, false},
        {"refreshing, while the engine fetches", Operation::fetch,
         [](PersonalSyncManager& m) { return m.refreshAfterSharing(); }, false},
        {"accepting, while the user's changes are synchronised", Operation::synchronize,
         [](PersonalSyncManager& m) -> Task<void> { co_await m.acceptShare(invitation()); }, true},
        {"accepting, while the engine accepts", Operation::acceptShare,
         [](PersonalSyncManager& m) -> Task<void> { co_await m.acceptShare(invitation()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        makeReady();
        if (c.suspended == Operation::share) {
            run(manager->prepareForSharing());
            events.clear();
        }
        engine->script(c.suspended, {Outcome::suspended()});
        auto operation = start(c.run(*manager));
        ASSERT_EQ(engine->waiting(c.suspended), 1u);
        reseedGate.closed = true;
        start(engine->fireAccountChange(SyncAccountChange::signOut));
        engine->resume(c.suspended);
        settle();
        ASSERT_TRUE(operation->done);
        EXPECT_EQ(messageOf(operation->error), textOf(ConfigKind::iCloudAccountUnavailable));
        // The operation's will and did, the sign-out's own did between them, then the clean-up
        // that waited for the operation to let go.
        EXPECT_EQ(events, (Events{"will", "did", "did", "will"}));
        EXPECT_TRUE(manager->hasAccountChangeCleanup());
        EXPECT_EQ(manager->lastError(),
                  c.errorShown ? std::optional<std::string>(textOf(ConfigKind::iCloudAccountUnavailable)) : std::nullopt);
        reseedGate.open();
        settle();
        EXPECT_FALSE(manager->hasAccountChangeCleanup());
        EXPECT_FALSE(manager->syncOperationIsRunning());
        EXPECT_EQ(manager->explicitSyncOperationDepth(), 0);
    }
}

TEST_F(ManagerTest, TwoStopSharingCallsRunOneAfterTheOtherEvenWhenTheFirstFails) {
    makeReady();
    const SpaceRecord other = space(*UUID::parse("7E8F9A0B-1C2D-4E3F-8A4B-5C6D7E8F9A0B"));
    engine->script(Operation::unshare,
                   {Outcome::suspended(std::make_exception_ptr(CloudError(CloudError::Code::invalidArguments, "not shared")))});
    auto first = start(manager->stopSharing(space()));
    auto second = start(manager->stopSharing(other));
    ASSERT_EQ(engine->waiting(Operation::unshare), 1u);
    EXPECT_EQ(engine->unsharedSpaces, std::vector<SpaceRecord>{space()}) << "the second waits for the first";
    EXPECT_EQ(manager->syncOperationWaiterCount(), 1u);
    EXPECT_EQ(events, Events{"will"});
    engine->resume(Operation::unshare);
    settle();
    ASSERT_TRUE(first->done && second->done);
    EXPECT_EQ(messageOf(first->error), "not shared");
    EXPECT_EQ(messageOf(second->error), std::nullopt);
    EXPECT_EQ(engine->unsharedSpaces, (std::vector<SpaceRecord>{space(), other}));
    EXPECT_EQ(events, (Events{"will", "did", "will", "did"}));
    EXPECT_EQ(engine->callCount(Operation::fetch), 1u) << "only the stop that succeeded fetches";
    EXPECT_FALSE(manager->syncOperationIsRunning());
}

TEST_F(ManagerTest, AShareOperationStartedDuringAnAccountChangeCleanUpQueuesOnlyAfterIt) {
    makeReady();
    reseedGate.closed = true;
    start(engine->fireAccountChange(SyncAccountChange::signOut));
    ASSERT_TRUE(manager->hasAccountChangeCleanup());
    auto refresh = start(manager->refreshAfterSharing());
    EXPECT_FALSE(refresh->done);
    EXPECT_EQ(manager->syncOperationWaiterCount(), 0u) << "it waits for the clean-up before it even queues";
    engine->status = CloudAccountStatus::available;
    reseedGate.open();
    settle();
    ASSERT_TRUE(refresh->done);
    EXPECT_EQ(messageOf(refresh->error), std::nullopt);
    EXPECT_EQ(engine->callCount(Operation::fetch), 1u);
}

// MARK: - Accepting an invitation

TEST_F(ManagerTest, AnInvitationIsCheckedBeforeAndAfterTheUsersOwnChangesAreSynchronised) {
    using M = CloudShareMetadata;
    struct Case {
        const char* name;
        std::function<void(M&)> change;
        std::function<void(ManagerTest&)> arrange;
        std::optional<ConfigKind> failure;
        bool engineTouched;  // readied and synchronised
        bool accepted;       // the engine asked to accept, then a fetch pass
    };
    const auto same = [](M&) {};
    const auto none = [](ManagerTest&) {};
    const auto rootNamed = [](std::string name) {
        return [name](M& m) { m.hierarchicalRootRecordID->recordName = name; };
    };
    const std::vector<Case> cases = {
        {"a pending invitation", same, none, std::nullopt, true, true},
        {"a read-only invitation", [](M& m) { m.participantPermission = CloudSharePermission::readOnly; }, none,
         std::nullopt, true, true},
        {"another container", [](M& m) { m.containerIdentifier = "iCloud.com.example.Other"; }, none,
         ConfigKind::wrongShareContainer, false, false},
        {"another container and no permission",
         [](M& m) {
             m.containerIdentifier = "iCloud.com.example.Other";
             m.participantPermission = CloudSharePermission::none;
         },
         none, ConfigKind::wrongShareContainer, false, false},
        {"no root record", [](M& m) { m.hierarchicalRootRecordID.reset(); }, none, ConfigKind::invalidSharedSpace,
         false, false},
        {"a root of another table", rootNamed(kTeamSpace.uuidString() + ":ruleFolderRecords"), none,
         ConfigKind::invalidSharedSpace, false, false},
        {"no UUID before the suffix", rootNamed("not-a-uuid:spaceRecords"), none, ConfigKind::invalidSharedSpace,
         false, false},
        {"the bare suffix", rootNamed(":spaceRecords"), none, ConfigKind::invalidSharedSpace, false, false},
        {"the Default Space", rootNamed(Space::defaultID.uuidString() + ":spaceRecords"), none,
         ConfigKind::invalidSharedSpace, false, false},
        {"a public share", [](M& m) { m.share.publicPermission = CloudSharePermission::readOnly; }, none,
         ConfigKind::invalidSharedSpace, false, false},
        {"the owner's own view", [](M& m) { m.participantRole = CloudShareRole::owner; }, none,
         ConfigKind::invalidSharedSpace, false, false},
        {"a public user", [](M& m) { m.participantRole = CloudShareRole::publicUser; }, none,
         ConfigKind::invalidSharedSpace, false, false},
        {"no permission", [](M& m) { m.participantPermission = CloudSharePermission::none; }, none,
         ConfigKind::invalidSharedSpace, false, false},
        {"an unknown permission", [](M& m) { m.participantPermission = CloudSharePermission::unknown; }, none,
         ConfigKind::invalidSharedSpace, false, false},
        {"a removed participant", [](M& m) { m.participantStatus = CloudShareAcceptance::removed; }, none,
         ConfigKind::invalidSharedSpace, false, false},
        {"an unknown status", [](M& m) { m.participantStatus = CloudShareAcceptance::unknown; }, none,
         ConfigKind::invalidSharedSpace, false, false},
        {"already accepted, its Space here", [](M& m) { m.participantStatus = CloudShareAcceptance::accepted; },
         [](ManagerTest& t) { t.workspace.invitationSpacePresent = true; }, std::nullopt, true, false},
        // Removed from the share and invited again: the engine left the share's zone and joins it anew.
        {"already accepted, its Space not here", [](M& m) { m.participantStatus = CloudShareAcceptance::accepted; },
         none, std::nullopt, true, true},
        {"pending, its Space already here", same, [](ManagerTest& t) { t.workspace.invitationSpacePresent = true; },
         std::nullopt, true, false},
        {"a local Space with the same id", same,
         [](ManagerTest& t) { t.workspace.invitationRefusal = ConfigKind::sharedSpaceCollision; },
         ConfigKind::sharedSpaceCollision, true, false},
        {"a workspace still migrating", same,
         [](ManagerTest& t) { t.workspace.invitationRefusal = ConfigKind::privateWorkspaceMigrationIncomplete; },
         ConfigKind::privateWorkspaceMigrationIncomplete, true, false},
        {"no database", same, [](ManagerTest& t) { t.manager->attach(t.engine, nullptr, nullptr, std::nullopt); },
         ConfigKind::missingDatabase, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        // Sync starts off: only an invitation that passes the first checks turns it on.
        defaults.setValue(PersonalSyncManager::enabledKey, JSONValue(false));
        defaults.setValue(PersonalSyncManager::lastSuccessfulDateKey, std::nullopt);
        make();
        attach();
        events.clear();
        c.arrange(*this);
        auto metadata = invitation();
        c.change(metadata);
        clock = Date(9000);
        auto accepted = start(manager->acceptShare(metadata));
        ASSERT_TRUE(accepted->done);
        EXPECT_EQ(messageOf(accepted->error), c.failure ? std::optional<std::string>(textOf(*c.failure)) : std::nullopt);
        EXPECT_EQ(manager->isEnabled(), c.engineTouched);
        EXPECT_EQ(engine->callCount(Operation::start) > 0, c.engineTouched);
        EXPECT_EQ(engine->callCount(Operation::synchronize), c.engineTouched ? 1u : 0u);
        EXPECT_EQ(events, c.engineTouched ? (Events{"will", "did"}) : Events{});
        EXPECT_EQ(engine->acceptedInvitations.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(engine->acceptedInvitations.front(), metadata);
        }
        EXPECT_EQ(engine->callCount(Operation::fetch), c.accepted ? 1u : 0u) << "only an acceptance fetches the Space";
        if (c.engineTouched && c.failure != ConfigKind::missingDatabase) {
            ASSERT_EQ(workspace.invitationChecks.size(), 1u);
            EXPECT_EQ(workspace.invitationChecks.front().first, kTeamSpace);
            EXPECT_EQ(workspace.invitationChecks.front().second, *metadata.hierarchicalRootRecordID);
        } else {
            EXPECT_TRUE(workspace.invitationChecks.empty());
        }
        EXPECT_EQ(manager->lastSyncActivityDate().has_value(), c.engineTouched);
        EXPECT_FALSE(manager->syncOperationIsRunning());
        EXPECT_EQ(manager->explicitSyncOperationDepth(), 0);
    }
}

TEST_F(ManagerTest, AFailingEngineAcceptanceIsPassedOnWithoutAFetch) {
    makeReady();
    engine->script(Operation::acceptShare,
                   {Outcome::failure(CloudError(CloudError::Code::invalidArguments,
                                                "The invitation does not agree with its share in the sync folder."))});
    auto accepted = start(manager->acceptShare(invitation()));
    ASSERT_TRUE(accepted->done);
    EXPECT_EQ(messageOf(accepted->error), "The invitation does not agree with its share in the sync folder.");
    EXPECT_EQ(engine->callCount(Operation::fetch), 0u);
    EXPECT_EQ(events, (Events{"will", "did"}));
    EXPECT_EQ(manager->lastError(), std::nullopt) << "only the synchronisation's failure shows";
}

// MARK: - Looking a share up

TEST_F(ManagerTest, TheExistingShareIsTheLiveMetadataRowsShareOfAnExistingSpace) {
    const auto owner = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder_ / "container");
    const CloudShare kept =
        CloudShare::make({kTeamSpace.uuidString() + ":spaceRecords", {owner.userRecordName(), "Space-x"}}, "Team APIs",
                         owner.keys());
    const std::string archive = CloudShareArchive::archive(kept);
    struct Case {
        const char* name;
        bool spaceRow;
        std::optional<bool> metadataDeleted;  // none: no metadata row
        std::optional<std::string> share;
        std::optional<std::string> found;  // the share name found
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"a shared Space", true, false, archive, kept.shareName, std::nullopt},
        {"a Space whose metadata row is deleted", true, true, archive, std::nullopt, std::nullopt},
        {"a Space without a share", true, false, std::nullopt, std::nullopt, std::nullopt},
        {"a Space without metadata", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"no Space row, its metadata still sharing", false, false, archive, std::nullopt, std::nullopt},
        {"a share that is not an archive", true, false, "{}", std::nullopt,
         std::string(CloudShareArchive::DecodingError::text)},
        {"an archive of nothing", true, false, R"({"class":"CKShare","object":null})", std::nullopt,
         std::string(CloudShareArchive::Unreadable::text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::MetadataWorkspace w;
        if (c.spaceRow) w.workspace.addSpace(kTeamSpace, false);
        w.forget("spaceRecords", kTeamSpace);
        if (c.metadataDeleted) {
            w.add({"spaceRecords", kTeamSpace, kAliceAccount, "Space-x", *c.metadataDeleted, test::Metadata::Server::confirmed});
            w.write([&](Database& db) {
                const SyncTrackingPause pause;
                db.execute(R"(UPDATE "vyre_sync"."syncRecordMetadata" SET "share" = ? WHERE "recordPrimaryKey" = ?)",
                           c.share ? std::optional<Blob>(Blob(*c.share)) : std::nullopt, kTeamSpace);
            });
        }
        make();
        manager->attach(engine, w.workspace.pool, nullptr, std::nullopt);
        auto found = start(manager->existingShare(kTeamSpace));
        ASSERT_TRUE(MainExecutor::shared().runUntil([&] { return found->done; }));
        EXPECT_EQ(messageOf(found->error), c.failure);
        if (!c.failure) {
            ASSERT_TRUE(found->value);
            EXPECT_EQ(found->value->has_value(), c.found.has_value());
            if (*found->value) {
                EXPECT_EQ((*found->value)->shareName, *c.found);
                EXPECT_EQ(**found->value, kept);
            }
        }
        manager.reset();
    }
}

TEST_F(ManagerTest, TheExistingShareAnswersWhileAShareOperationRunsAndNeedsTheDatabase) {
    makeReady();
    engine->script(Operation::unshare, {Outcome::suspended()});
    auto stopping = start(manager->stopSharing(space()));
    ASSERT_TRUE(manager->syncOperationIsRunning());
    test::MetadataWorkspace w;  // holds no Space
    manager->attach(engine, w.workspace.pool, nullptr, std::nullopt);
    auto found = start(manager->existingShare(kTeamSpace));
    ASSERT_TRUE(MainExecutor::shared().runUntil([&] { return found->done; }));
    EXPECT_EQ(messageOf(found->error), std::nullopt);
    ASSERT_TRUE(found->value);
    EXPECT_EQ(*found->value, std::nullopt) << "no such Space";

    manager->attach(engine, nullptr, nullptr, std::nullopt);
    auto withoutDatabase = start(manager->existingShare(kTeamSpace));
    ASSERT_TRUE(withoutDatabase->done);
    EXPECT_EQ(messageOf(withoutDatabase->error), textOf(ConfigKind::missingDatabase));
    engine->resume(Operation::unshare);
    settle();
    EXPECT_TRUE(stopping->done);
}

}  // namespace
}  // namespace vyre::testing
