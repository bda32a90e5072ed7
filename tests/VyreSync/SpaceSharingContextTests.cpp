#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "VyrePersistence/WorkspaceDatabase.hpp"
#include "VyreSync/FolderEngineDevices.hpp"
#include "VyreSync/Sharing/SpaceSharingContext.hpp"

namespace vyre {
namespace {

using testing::runOnMain;
using Participant = SyncShareFacts::Participant;
using P = SpaceAccessProjection::ParticipantPermission;

const UUID kContextSpace = *UUID::parse("C0FFEE00-1234-4ABC-8DEF-0123456789AB");
const Participant kOwnerParticipant{1, 2, 3};           // owner, accepted, read-write
const Participant kInvitee{3, 1, 2};         // private user, pending, read-only
const Participant kRemoved{3, 3, 2};         // private user, removed
constexpr std::int64_t kPublicReadOnly = 2;  // a share anyone with the link can read

Participant me(std::int64_t acceptance, std::int64_t permission) { return {3, acceptance, permission}; }

// The test metadatabase, with each share's participants as well.
class SharingMetadatabase : public test::FakeSyncMetadatabase {
public:
    SharingMetadatabase(std::filesystem::path file, const std::vector<Row>& rows,
                        std::map<UUID, std::vector<Participant>> participants)
        : FakeSyncMetadatabase(std::move(file), rows), participants_(std::move(participants)) {}

    std::optional<SyncRecordMetadata> recordMetadata(Database& db, std::string_view tableName,
                                                     const UUID& primaryKey) const override {
        auto metadata = FakeSyncMetadatabase::recordMetadata(db, tableName, primaryKey);
        if (metadata && metadata->share) {
            const auto found = participants_.find(primaryKey);
            if (found != participants_.end()) metadata->share->participants = found->second;
        }
        return metadata;
    }

private:
    std::map<UUID, std::vector<Participant>> participants_;
};

SyncShareFacts share(std::int64_t publicPermission = SyncShareFacts::publicPermissionNone,
                     std::optional<Participant> user = std::nullopt) {
    return {publicPermission, user, {}};
}

TEST(SpaceSharingContext, TheProjectionOfOneSpace) {
    struct Case {
        const char* what;
        bool createdHere;
        std::optional<test::FakeSyncMetadatabase::Row> row;  // none: no metadata row
        std::vector<Participant> participants;
        SpaceAccessProjection expected;
    };
    using Row = test::FakeSyncMetadatabase::Row;
    const std::string other = "_someone";
    const Case cases[] = {
        {"created here, never synced", true, std::nullopt, {},
         {false, true, false, false, false, false, false, P::unavailable, 0, false, true}},
        {"deleted, with my share", true, Row{kContextSpace, std::string(SyncMetadatabase::currentUserOwnerName), true, share()},
         {kOwnerParticipant},
         {false, true, true, true, false, false, false, P::unavailable, 0, false, true}},
        {"my private share, an invitee pending", false, Row{kContextSpace, std::string(SyncMetadatabase::currentUserOwnerName), false, share()},
         {kOwnerParticipant, kInvitee},
         {false, false, true, false, true, true, true, P::unavailable, 2, true, true}},
        {"my share, the invitee removed", false, Row{kContextSpace, std::string(SyncMetadatabase::currentUserOwnerName), false, share()},
         {kOwnerParticipant, kRemoved},
         {false, false, true, false, true, true, true, P::unavailable, 1, false, true}},
        {"a public share", false, Row{kContextSpace, std::string(SyncMetadatabase::currentUserOwnerName), false, share(kPublicReadOnly)},
         {kOwnerParticipant},
         {false, false, true, false, true, true, false, P::unavailable, 1, false, true}},
        {"joined read-write", false, Row{kContextSpace, other, false, share(1, me(2, 3))}, {kOwnerParticipant, me(2, 3)},
         {false, false, true, false, false, true, true, P::readWrite, 2, true, true}},
        {"joined read-only", false, Row{kContextSpace, other, false, share(1, me(2, 2))}, {kOwnerParticipant, me(2, 2)},
         {false, false, true, false, false, true, true, P::readOnly, 2, true, true}},
        {"invited, still pending", false, Row{kContextSpace, other, false, share(1, me(1, 3))}, {kOwnerParticipant, me(1, 3)},
         {false, false, true, false, false, true, true, P::unavailable, 2, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder metadata;
        std::vector<Row> rows;
        if (c.row) rows.push_back(*c.row);
        auto sync = std::make_shared<SharingMetadatabase>(metadata.file("metadata.sqlite"), rows,
                                                          std::map<UUID, std::vector<Participant>>{{kContextSpace, c.participants}});
        test::WorkspaceDatabase workspace(sync);
        workspace.addSpace(kContextSpace, c.createdHere);
        const auto context =
            workspace.pool->read([&](Database& db) { return SpaceSharingContext::fetch(kContextSpace, db, *sync, true); });
        ASSERT_TRUE(context);
        EXPECT_EQ(context->record.id, kContextSpace);
        EXPECT_EQ(context->projection, c.expected);
    }
}

TEST(SpaceSharingContext, UnknownSpacesDefaultSpaceAndNoMetadatabase) {
    test::WorkspaceDatabase workspace;  // nothing attached
    workspace.addSpace(kContextSpace, false);
    const auto read = [&](const UUID& id, bool syncIsAvailable) {
        return workspace.pool->read(
            [&](Database& db) { return SpaceSharingContext::fetch(id, db, *SyncMetadatabase::standard(), syncIsAvailable); });
    };
    EXPECT_EQ(read(UUID::random(), true), std::nullopt);
    const auto plain = read(kContextSpace, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->projection, (SpaceAccessProjection{false, false, false, false, false, false, false, P::unavailable, 0,
                                                        false, false}));
    EXPECT_EQ(plain->projection.access(), SpaceAccess::unavailable);
    const auto defaultSpace = read(Space::defaultID, true);
    ASSERT_TRUE(defaultSpace);  // the migrations make it
    EXPECT_TRUE(defaultSpace->projection.isDefault);
    EXPECT_EQ(defaultSpace->projection.access(), SpaceAccess::personal);
}

// Over the real metadatabase, as the folder engine leaves it on the owner's
// and the participant's machines through a share's life.
TEST(SpaceSharingContext, FollowsTheShareTheSyncEngineKeeps) {
    test::TwoAccounts t;
    const auto context = [&](test::Device& device) {
        return device.workspace.pool->read([&](Database& db) {
            return SpaceSharingContext::fetch(t.space, db, *device.workspace.metadatabase, true);
        });
    };
    const auto invite = [&](const char* permission) {
        t.cloud(t.a, {"share", "invite", t.space.uuidString(), t.bob.userRecordName(), "--permission", permission});
    };
    std::optional<CloudShare> made;
    using Projection = SpaceAccessProjection;
    struct Step {
        const char* what;
        std::function<void()> change;
        test::Device* device;
        std::optional<Projection> expected;  // none: the Space is gone there
        SpaceAccess access;
    };
    const Step steps[] = {
        {"synchronised, not shared", [] {}, &t.a,
         Projection{false, false, true, false, true, false, false, P::unavailable, 0, false, true}, SpaceAccess::personal},
        {"shared, nobody invited", [&] { made = t.share().share; }, &t.a,
         Projection{false, false, true, false, true, true, true, P::unavailable, 1, false, true},
         SpaceAccess::setupIncomplete},
        {"the viewer invited, still pending", [&] { invite("read"); t.a.fetch(); }, &t.a,
         Projection{false, false, true, false, true, true, true, P::unavailable, 2, true, true}, SpaceAccess::owner},
        {"the viewer accepted", [&] {
             const auto invitation = t.b.workspace.folder.file("invitation");
             t.cloud(t.b, {"share", "open", made->url(PersonalSyncEngine::containerIdentifier()), "--out",
                           invitation.string()});
             runOnMain(t.b.engine->acceptShare(CloudShareArchive::shareMetadata(readRegularFile(invitation))));
             t.b.fetch();
         },
         &t.b, Projection{false, false, true, false, false, true, true, P::readOnly, 2, true, true}, SpaceAccess::viewer},
        {"raised to read-write", [&] { invite("write"); t.b.fetch(); }, &t.b,
         Projection{false, false, true, false, false, true, true, P::readWrite, 2, true, true}, SpaceAccess::editor},
        {"the owner, with an editor", [&] { t.a.fetch(); }, &t.a,
         Projection{false, false, true, false, true, true, true, P::unavailable, 2, true, true}, SpaceAccess::owner},
        {"the participant removed", [&] {
             t.cloud(t.a, {"share", "remove", t.space.uuidString(), t.bob.userRecordName()});
             t.a.fetch();
         },
         &t.a, Projection{false, false, true, false, true, true, true, P::unavailable, 1, false, true},
         SpaceAccess::setupIncomplete},
        {"the Space gone from the removed participant", [&] { t.b.fetch(); }, &t.b, std::nullopt, SpaceAccess::unavailable},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const auto read = context(*step.device);
        if (!step.expected) {
            EXPECT_EQ(read, std::nullopt);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(read->record.name, "Checkout team");
        EXPECT_EQ(read->projection, *step.expected);
        EXPECT_EQ(read->projection.access(), step.access);
    }
}

TEST(SpaceSharingContext, TheSpaceIDsAreEveryRowTheDefaultAndOthersSpacesIncluded) {
    test::TwoAccounts t;
    t.shareWithBob("read");
    const auto ids = [](test::Device& device) {
        auto read = device.workspace.pool->read([](Database& db) { return SpaceSharingContext::spaceIDs(db); });
        std::sort(read.begin(), read.end());
        return read;
    };
    const UUID own = t.b.workspace.addSpace(UUID::random(), "Bob's own");
    std::vector<UUID> expected{Space::defaultID, t.space, own};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids(t.b), expected);
    test::WorkspaceDatabase empty;
    EXPECT_EQ(empty.pool->read([](Database& db) { return SpaceSharingContext::spaceIDs(db); }),
              std::vector<UUID>{Space::defaultID});
}

}  // namespace
}  // namespace vyre
