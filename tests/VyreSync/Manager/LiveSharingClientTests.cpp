// The live sharing client over a real workspace database and the sync
// manager with the scriptable engine: shares leave as archives, invitations
// arrive as archives and are read as share metadata before the manager
// sees them, and the reads see the manager's sync availability.

#include <gtest/gtest.h>

#include "ManagerFixture.hpp"
#include "Platform/Cloud/CloudIdentity.hpp"
#include "Platform/Cloud/CloudShareArchive.hpp"
#include "PrivateWorkspace/MetadataWorkspace.hpp"
#include "VyreSync/Sharing/SpaceSharingClient.hpp"

namespace vyre::testing {
namespace {

const UUID kSpace = *UUID::parse("3C1D2E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F");

class LiveSharingClientTest : public ManagerTest {
public:
    // The manager ready over the metadata workspace, and the client over both.
    void makeLive(bool ready = true) {
        if (ready) {
            makeReady();
        } else {
            make();
            attach();
        }
        manager->attach(engine, w.workspace.pool, nullptr, std::nullopt);
        client = SpaceSharingClient::live(w.workspace.pool, w.sync, manager);
    }
    template <class T>
    std::shared_ptr<Started<std::conditional_t<std::is_void_v<T>, bool, T>>> finish(Task<T> task) {
        auto started = start(std::move(task));
        EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return started->done; }));
        return started;
    }

    // Alice's Space shared with the current user, read-write.
    CloudIdentity alice = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder_ / "container");
    CloudIdentity me = CloudIdentity::create(PersonalSyncEngine::containerIdentifier(), folder_ / "container");
    CloudShare made = [this] {
        auto share = CloudShare::make({kSpace.uuidString() + ":spaceRecords", {alice.userRecordName(), "Space-x"}},
                                      "Team APIs", alice.keys());
        share.setParticipant(me.keys(), CloudSharePermission::readWrite, {});
        return share;
    }();
    const CloudShare& aliceShare() const { return made; }
    CloudShareMetadata invitation() const {
        return CloudShareMetadata::of(made, PersonalSyncEngine::containerIdentifier(), me.userRecordName(), false);
    }

    test::MetadataWorkspace w;
    SpaceSharingClient client;

    ~LiveSharingClientTest() override {
        client = {};
        manager.reset();
        MainExecutor::shared().drain();
    }
};

TEST_F(LiveSharingClientTest, SharesLeaveAsArchivesOfTheShareTheEngineMade) {
    makeLive();
    auto created = finish(client.createShare(SpaceRecord{kSpace, "Team APIs", "#FF9500", 1, 0, false}));
    ASSERT_EQ(messageOf(created->error), std::nullopt);
    ASSERT_TRUE(engine->configuredShare);
    EXPECT_EQ(CloudShareArchive::share(created->value->view()), *engine->configuredShare);

    auto refused = finish(client.createShare(SpaceRecord{Space::defaultID, "Default", "#000000", 0, 0, false}));
    EXPECT_EQ(messageOf(refused->error), "The Default Space cannot be shared.");
    EXPECT_EQ(engine->sharedSpaces.size(), 1u);

    // What the sync metadata keeps for a Space goes out as it is, archived again.
    w.workspace.addSpace(kSpace, false);
    w.add({"spaceRecords", kSpace, alice.userRecordName(), "Space-x", false, test::Metadata::Server::confirmed});
    w.write([&](Database& db) {
        const SyncTrackingPause pause;
        db.execute(R"(UPDATE "vyre_sync"."syncRecordMetadata" SET "share" = ? WHERE "recordPrimaryKey" = ?)",
                   Blob(CloudShareArchive::archive(aliceShare())), kSpace);
    });
    auto existing = finish(client.existingShare(kSpace));
    ASSERT_EQ(messageOf(existing->error), std::nullopt);
    ASSERT_TRUE(*existing->value);
    EXPECT_EQ(CloudShareArchive::share((*existing->value)->view()), aliceShare());
    auto none = finish(client.existingShare(UUID::random()));
    ASSERT_TRUE(none->value);
    EXPECT_FALSE(*none->value);
}

TEST_F(LiveSharingClientTest, AnInvitationIsReadAsShareMetadataBeforeTheManagerSeesIt) {
    struct Case {
        const char* name;
        std::function<std::string(LiveSharingClientTest&)> bytes;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"an invitation", [](auto& t) { return CloudShareArchive::archive(t.invitation()); }, std::nullopt},
        {"a share instead of an invitation", [](auto& t) { return CloudShareArchive::archive(t.aliceShare()); },
         std::string(CloudShareArchive::DecodingError::text)},
        {"bytes that are no archive", [](auto&) { return std::string("not an archive"); },
         std::string(CloudShareArchive::DecodingError::text)},
        {"an archive of nothing", [](auto&) { return std::string(R"({"class":"CKShareMetadata","object":null})"); },
         "The CloudKit share couldn't be read. Synchronize and try again."},
        {"an invitation of another container",
         [](auto& t) {
             auto metadata = t.invitation();
             metadata.containerIdentifier = "iCloud.com.example.Other";
             return CloudShareArchive::archive(metadata);
         },
         textOf(ConfigKind::wrongShareContainer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine = std::make_shared<FakeSyncEngine>();
        workspace = ScriptedWorkspace();
        makeLive();
        auto accepted = finish(client.acceptShare(SharedBytes(c.bytes(*this))));
        EXPECT_EQ(messageOf(accepted->error), c.failure);
        if (c.failure) {
            EXPECT_EQ(engine->callCount(Operation::start), 0u) << "refused before the engine is touched";
            EXPECT_TRUE(engine->acceptedInvitations.empty());
        } else {
            ASSERT_EQ(engine->acceptedInvitations.size(), 1u);
            EXPECT_EQ(engine->acceptedInvitations.front(), invitation());
        }
    }
}

TEST_F(LiveSharingClientTest, TheOtherOperationsReachTheManager) {
    makeLive();
    ASSERT_EQ(messageOf(finish(client.prepareForSharing())->error), std::nullopt);
    EXPECT_EQ(workspace.sharingMigrations, (std::vector<std::string>{"preparing", "complete"}));
    EXPECT_TRUE(manager->hasFreshSharingPreparation());
    const SpaceRecord space{kSpace, "Team APIs", "#FF9500", 1, 0, false};
    ASSERT_EQ(messageOf(finish(client.stopSharing(space))->error), std::nullopt);
    EXPECT_EQ(engine->unsharedSpaces, std::vector<SpaceRecord>{space});
    const auto fetches = engine->callCount(Operation::fetch);
    ASSERT_EQ(messageOf(finish(client.refreshAfterSharing())->error), std::nullopt);
    EXPECT_EQ(engine->callCount(Operation::fetch), fetches + 1);
}

TEST_F(LiveSharingClientTest, SpacesAndTheirContextAreReadWithTheManagersSyncAvailability) {
    makeLive(false);
    w.workspace.addSpace(kSpace, true);
    auto ids = finish(client.spaceIDs());
    ASSERT_TRUE(ids->value);
    EXPECT_EQ(std::set<UUID>(ids->value->begin(), ids->value->end()), (std::set<UUID>{Space::defaultID, kSpace}));

    auto unusable = finish(client.context(kSpace));
    ASSERT_TRUE(unusable->value && *unusable->value);
    EXPECT_EQ((*unusable->value)->record.id, kSpace);
    EXPECT_FALSE((*unusable->value)->projection.syncIsAvailable) << "sync is off";
    EXPECT_TRUE((*unusable->value)->projection.hasLocalProvenance);

    run(manager->setEnabled(true));
    ASSERT_TRUE(manager->canUseSynchronizedSpaces());
    auto usable = finish(client.context(kSpace));
    ASSERT_TRUE(usable->value && *usable->value);
    EXPECT_TRUE((*usable->value)->projection.syncIsAvailable);

    auto missing = finish(client.context(UUID::random()));
    ASSERT_TRUE(missing->value);
    EXPECT_FALSE(*missing->value);
}

}  // namespace
}  // namespace vyre::testing
