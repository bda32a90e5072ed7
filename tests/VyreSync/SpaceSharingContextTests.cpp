#include <gtest/gtest.h>

#include <map>

#include "VyrePersistence/WorkspaceDatabase.hpp"
#include "VyreSync/Sharing/SpaceSharingContext.hpp"

namespace vyre {
namespace {

using Participant = SyncShareFacts::Participant;
using P = SpaceAccessProjection::ParticipantPermission;

const UUID kSpace = *UUID::parse("C0FFEE00-1234-4ABC-8DEF-0123456789AB");
const Participant kOwner{1, 2, 3};           // owner, accepted, read-write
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
        {"deleted, with my share", true, Row{kSpace, std::string(SyncMetadatabase::currentUserOwnerName), true, share()},
         {kOwner},
         {false, true, true, true, false, false, false, P::unavailable, 0, false, true}},
        {"my private share, an invitee pending", false, Row{kSpace, std::string(SyncMetadatabase::currentUserOwnerName), false, share()},
         {kOwner, kInvitee},
         {false, false, true, false, true, true, true, P::unavailable, 2, true, true}},
        {"my share, the invitee removed", false, Row{kSpace, std::string(SyncMetadatabase::currentUserOwnerName), false, share()},
         {kOwner, kRemoved},
         {false, false, true, false, true, true, true, P::unavailable, 1, false, true}},
        {"a public share", false, Row{kSpace, std::string(SyncMetadatabase::currentUserOwnerName), false, share(kPublicReadOnly)},
         {kOwner},
         {false, false, true, false, true, true, false, P::unavailable, 1, false, true}},
        {"joined read-write", false, Row{kSpace, other, false, share(1, me(2, 3))}, {kOwner, me(2, 3)},
         {false, false, true, false, false, true, true, P::readWrite, 2, true, true}},
        {"joined read-only", false, Row{kSpace, other, false, share(1, me(2, 2))}, {kOwner, me(2, 2)},
         {false, false, true, false, false, true, true, P::readOnly, 2, true, true}},
        {"invited, still pending", false, Row{kSpace, other, false, share(1, me(1, 3))}, {kOwner, me(1, 3)},
         {false, false, true, false, false, true, true, P::unavailable, 2, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchFolder metadata;
        std::vector<Row> rows;
        if (c.row) rows.push_back(*c.row);
        auto sync = std::make_shared<SharingMetadatabase>(metadata.file("metadata.sqlite"), rows,
                                                          std::map<UUID, std::vector<Participant>>{{kSpace, c.participants}});
        test::WorkspaceDatabase workspace(sync);
        workspace.addSpace(kSpace, c.createdHere);
        const auto context =
            workspace.pool->read([&](Database& db) { return SpaceSharingContext::fetch(kSpace, db, *sync, true); });
        ASSERT_TRUE(context);
        EXPECT_EQ(context->record.id, kSpace);
        EXPECT_EQ(context->projection, c.expected);
    }
}

TEST(SpaceSharingContext, UnknownSpacesDefaultSpaceAndNoMetadatabase) {
    test::WorkspaceDatabase workspace;  // nothing attached
    workspace.addSpace(kSpace, false);
    const auto read = [&](const UUID& id, bool syncIsAvailable) {
        return workspace.pool->read(
            [&](Database& db) { return SpaceSharingContext::fetch(id, db, *SyncMetadatabase::standard(), syncIsAvailable); });
    };
    EXPECT_EQ(read(UUID::random(), true), std::nullopt);
    const auto plain = read(kSpace, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->projection, (SpaceAccessProjection{false, false, false, false, false, false, false, P::unavailable, 0,
                                                        false, false}));
    EXPECT_EQ(plain->projection.access(), SpaceAccess::unavailable);
    const auto defaultSpace = read(Space::defaultID, true);
    ASSERT_TRUE(defaultSpace);  // the migrations make it
    EXPECT_TRUE(defaultSpace->projection.isDefault);
    EXPECT_EQ(defaultSpace->projection.access(), SpaceAccess::personal);
}

}  // namespace
}  // namespace vyre
