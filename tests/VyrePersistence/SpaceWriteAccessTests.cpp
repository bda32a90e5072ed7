#include <gtest/gtest.h>

#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"
#include "VyrePersistence/Spaces/SpaceWriteAccess.hpp"
#include "WorkspaceDatabase.hpp"

namespace vyre {
namespace {

using test::FakeSyncMetadatabase;
using test::WorkspaceDatabase;
using E = SpacePersistenceError::Case;

constexpr std::string_view kSomeoneElse = "_8f3c1a9e";

SyncShareFacts share(std::int64_t publicPermission, std::optional<SyncShareFacts::Participant> participant = std::nullopt) {
    return {publicPermission, participant};
}

struct AccessCase {
    std::string name;
    bool createdHere = true;
    std::optional<FakeSyncMetadatabase::Row> metadata;  // keyed by the case's Space
    bool writable = false;
    std::optional<E> deletion;  // nothing: the deletion may go on
    bool isDefault = false;
    bool exists = true;
};

// Each case gets a Space of its own in one database whose connections have
// the metadatabase attached (or not, with `attached` false).
void run(const std::vector<AccessCase>& cases, bool attached) {
    test::ScratchFolder metadataFolder;
    std::vector<UUID> ids;
    std::vector<FakeSyncMetadatabase::Row> rows;
    for (const auto& c : cases) {
        ids.push_back(c.isDefault ? Space::defaultID : UUID::random());
        if (c.metadata) {
            auto row = *c.metadata;
            row.spaceID = ids.back();
            rows.push_back(row);
        }
    }
    std::shared_ptr<const SyncMetadatabase> sync = SyncMetadatabase::standard();
    if (attached) sync = std::make_shared<FakeSyncMetadatabase>(metadataFolder.file("metadata.sqlite"), rows);
    WorkspaceDatabase workspace(sync);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].exists && !cases[i].isDefault) workspace.addSpace(ids[i], cases[i].createdHere);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        workspace.pool->read([&](Database& db) {
            EXPECT_EQ(SpaceWriteAccess::isWritable(ids[i], db, *sync), c.writable);
            if (c.isDefault) return;  // the Space store refuses to delete it before asking
            try {
                SpaceWriteAccess::checkDeletion(ids[i], db, *sync);
                EXPECT_FALSE(c.deletion) << "deletion went on";
            } catch (const SpacePersistenceError& error) {
                ASSERT_TRUE(c.deletion) << error.what();
                EXPECT_EQ(error.value(), *c.deletion);
            }
        });
    }
}

TEST(SpaceWriteAccess, WithoutTheMetadatabaseOnlyTheDefaultAndLocalSpacesAreTheUsers) {
    run({
            {"created here", true, std::nullopt, true, std::nullopt},
            {"not created here", false, std::nullopt, false, E::sharedSpaceRequiresSharingWorkflow},
            {"the default Space", false, std::nullopt, true, std::nullopt, true},
            {"no such Space", true, std::nullopt, false, E::spaceUnavailable, false, false},
        },
        false);
}

TEST(SpaceWriteAccess, TheSyncMetadataDecidesOnceItKnowsTheSpace) {
    const std::string own(SyncMetadatabase::currentUserOwnerName);
    const std::string other(kSomeoneElse);
    const auto participant = [](std::int64_t role, std::int64_t acceptance, std::int64_t permission) {
        return SyncShareFacts::Participant{role, acceptance, permission};
    };
    using Row = FakeSyncMetadatabase::Row;
    run({
            {"no metadata, created here", true, std::nullopt, true, std::nullopt},
            {"no metadata, not created here", false, std::nullopt, false, E::sharedSpaceRequiresSharingWorkflow},
            {"own zone", false, Row{{}, own}, true, std::nullopt},
            {"created here but another's zone", true, Row{{}, other}, false, E::sharedSpaceRequiresSharingWorkflow},
            {"marked deleted", true, Row{{}, own, true}, false, E::spaceUnavailable},
            {"the default Space marked deleted", false, Row{{}, own, true}, false, std::nullopt, true},
            {"shared by the user", true, Row{{}, own, false, share(1)}, true, E::sharedSpaceRequiresSharingWorkflow},
            {"public share of the user", true, Row{{}, own, false, share(2)}, false, E::sharedSpaceRequiresSharingWorkflow},
            {"public read-write share", true, Row{{}, own, false, share(3)}, false, E::sharedSpaceRequiresSharingWorkflow},
            {"shared with the user, read-write", false, Row{{}, other, false, share(1, participant(3, 2, 3))}, true,
             E::sharedSpaceRequiresSharingWorkflow},
            {"shared with the user, read-only", false, Row{{}, other, false, share(1, participant(3, 2, 2))}, false,
             E::sharedSpaceRequiresSharingWorkflow},
            {"invitation not accepted", false, Row{{}, other, false, share(1, participant(3, 1, 3))}, false,
             E::sharedSpaceRequiresSharingWorkflow},
            {"not a private user", false, Row{{}, other, false, share(1, participant(1, 2, 3))}, false,
             E::sharedSpaceRequiresSharingWorkflow},
            {"the user takes no part", false, Row{{}, other, false, share(1)}, false, E::sharedSpaceRequiresSharingWorkflow},
        },
        true);
}

TEST(SpaceWriteAccess, TheStoresGateSaysWhetherTheSpaceIsGoneOrReadOnly) {
    WorkspaceDatabase workspace;
    const UUID foreign = workspace.addSpace(UUID::random(), false);
    workspace.pool->read([&](Database& db) {
        const auto& sync = *SyncMetadatabase::standard();
        EXPECT_NO_THROW(SpaceWriteAccess::requireWritable(Space::defaultID, db, sync));
        for (const auto& [space, expected] : {std::pair{foreign, E::workspaceReadOnly}, std::pair{UUID::random(), E::spaceUnavailable}}) {
            try {
                SpaceWriteAccess::requireWritable(space, db, sync);
                ADD_FAILURE() << "written";
            } catch (const SpacePersistenceError& error) {
                EXPECT_EQ(error.value(), expected);
            }
        }
    });
}

}  // namespace
}  // namespace vyre
