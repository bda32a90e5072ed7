#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyrePersistence/WorkspaceDatabase.hpp"

namespace vyre {
namespace {

// A database whose first opens fail as the test says, counting the opens.
struct Opener {
    std::shared_ptr<DatabasePool> pool;
    std::atomic<int> failuresLeft{0};
    std::atomic<int> opens{0};

    std::shared_ptr<CoreDatabase> database() {
        return std::make_shared<CoreDatabase>([this] {
            ++opens;
            if (failuresLeft > 0) {
                --failuresLeft;
                throw std::runtime_error("disk I/O error");
            }
            return pool;
        });
    }
};

class CoreDatabaseTest : public ::testing::Test {
protected:
    test::WorkspaceDatabase workspace_;
    Opener opener_{workspace_.pool};
};

TEST_F(CoreDatabaseTest, AFailedOpenIsTriedAgainThenTheWriterIsKept) {
    opener_.failuresLeft = 1;
    auto database = opener_.database();
    EXPECT_THROW(database->writer(), std::runtime_error);
    EXPECT_EQ(database->writer(), workspace_.pool);
    EXPECT_EQ(testing::runOnMain(database->openedWriter()), workspace_.pool);
    EXPECT_EQ(database->writer(), workspace_.pool);
    EXPECT_EQ(opener_.opens.load(), 2);
}

TEST_F(CoreDatabaseTest, MainThreadCodeOpensWithoutBlockingAndSeesTheFailure) {
    opener_.failuresLeft = 1;
    auto database = opener_.database();
    EXPECT_THROW(testing::runOnMain(database->openedWriter()), std::runtime_error);
    EXPECT_EQ(testing::runOnMain(database->openedWriter()), workspace_.pool);
    EXPECT_EQ(opener_.opens.load(), 2);
}

TEST_F(CoreDatabaseTest, WorkspaceWritesNeedCoreOwnsDatabaseAndAnOpenDatabase) {
    auto database = opener_.database();
    EXPECT_EQ(testing::runOnMain(database->workspaceWriter(false)), nullptr);
    EXPECT_EQ(opener_.opens.load(), 0);
    opener_.failuresLeft = 1;
    EXPECT_EQ(testing::runOnMain(database->workspaceWriter(true)), nullptr);
    EXPECT_EQ(testing::runOnMain(database->workspaceWriter(true)), workspace_.pool);
    EXPECT_EQ(opener_.opens.load(), 2);
}

TEST_F(CoreDatabaseTest, WithoutSyncOnlyPersonalSpacesAreWritable) {
    using Row = test::FakeSyncMetadatabase::Row;
    const UUID local = UUID::random();
    const UUID mine = UUID::random();
    const UUID shared = UUID::random();
    const UUID joined = UUID::random();
    const UUID foreign = UUID::random();
    test::ScratchFolder metadata;
    const std::string myZone(SyncMetadatabase::currentUserOwnerName);
    auto sync = std::make_shared<test::FakeSyncMetadatabase>(
        metadata.file("metadata.sqlite"),
        std::vector<Row>{{mine, myZone},
                         {shared, myZone, false, SyncShareFacts{SyncShareFacts::publicPermissionNone, std::nullopt, {}}},
                         {joined, "_owner", false,
                          SyncShareFacts{SyncShareFacts::publicPermissionNone, SyncShareFacts::Participant{3, 2, 3}, {}}},
                         {foreign, "_owner"}});
    test::WorkspaceDatabase workspace(sync);
    workspace.addSpace(local);
    for (const auto& id : {mine, shared, joined, foreign}) workspace.addSpace(id, false);
    Opener opener{workspace.pool};
    const auto queries = CoreSpaceAccess::live(opener.database(), sync);

    struct Case {
        const char* what;
        UUID id;
        SpaceAccess databaseAccess;
        SpaceAccess access;
    };
    const Case cases[] = {
        {"the default Space", Space::defaultID, SpaceAccess::personal, SpaceAccess::personal},
        {"created here", local, SpaceAccess::personal, SpaceAccess::personal},
        {"synced, my zone", mine, SpaceAccess::personal, SpaceAccess::personal},
        {"my share", shared, SpaceAccess::setupIncomplete, SpaceAccess::unavailable},
        {"joined read-write", joined, SpaceAccess::editor, SpaceAccess::unavailable},
        {"someone else's zone", foreign, SpaceAccess::unavailable, SpaceAccess::unavailable},
        {"no such Space", UUID::random(), SpaceAccess::unavailable, SpaceAccess::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testing::runOnMain(CoreSpaceAccess::databaseAccess(c.id, workspace.pool, sync)), c.databaseAccess);
        EXPECT_EQ(testing::runOnMain(queries.access(c.id)), c.access);
        EXPECT_EQ(testing::runOnMain(queries.settle(c.id)), WorkspaceMutationSettlement::synchronized(SpaceAccess::unavailable));
    }
}

// Sync took a Space away only for good: its row is gone or its record is
// marked deleted. A share met before its newer version (this account still
// pending in it, or no share yet on a Space of another owner) leaves it here.
TEST_F(CoreDatabaseTest, ASpaceIsTakenAwayOnlyWhenItsRowIsGoneOrItsRecordDeleted) {
    using Row = test::FakeSyncMetadatabase::Row;
    using Participant = SyncShareFacts::Participant;
    constexpr std::int64_t pending = 1;
    const UUID local = UUID::random();
    const UUID joined = UUID::random();
    const UUID stillPending = UUID::random();
    const UUID shareOnItsWay = UUID::random();
    const UUID deleted = UUID::random();
    test::ScratchFolder metadata;
    const auto shareWith = [](Participant user) {
        return SyncShareFacts{SyncShareFacts::publicPermissionNone, user, {}};
    };
    auto sync = std::make_shared<test::FakeSyncMetadatabase>(
        metadata.file("metadata.sqlite"),
        std::vector<Row>{
            {joined, "_owner", false,
             shareWith({SyncShareFacts::rolePrivateUser, SyncShareFacts::acceptanceAccepted,
                        SyncShareFacts::permissionReadWrite})},
            {stillPending, "_owner", false,
             shareWith({SyncShareFacts::rolePrivateUser, pending, SyncShareFacts::permissionReadWrite})},
            {shareOnItsWay, "_owner"},
            {deleted, "_owner", true},
        });
    test::WorkspaceDatabase workspace(sync);
    workspace.addSpace(local);
    for (const auto& id : {joined, stillPending, shareOnItsWay, deleted}) workspace.addSpace(id, false);

    const struct {
        const char* what;
        UUID id;
        bool taken;
    } cases[] = {
        {"the default Space", Space::defaultID, false},
        {"created here", local, false},
        {"joined read-write", joined, false},
        {"joined, this account still pending in the share met so far", stillPending, false},
        {"another owner's, its share not here yet", shareOnItsWay, false},
        {"its record deleted", deleted, true},
        {"its row gone", UUID::random(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(testing::runOnMain(CoreSpaceAccess::isTakenAway(c.id, workspace.pool, sync)), c.taken);
    }
}

TEST_F(CoreDatabaseTest, ADefaultSpaceWithoutItsRowIsPersonalAndAnUnopenedDatabaseUnavailable) {
    workspace_.pool->write([](Database& db) { db.execute(R"(DELETE FROM "spaceRecords")"); });
    const auto queries = CoreSpaceAccess::live(opener_.database());
    EXPECT_EQ(testing::runOnMain(queries.access(Space::defaultID)), SpaceAccess::personal);
    EXPECT_EQ(testing::runOnMain(queries.access(UUID::random())), SpaceAccess::unavailable);

    Opener failing{workspace_.pool};
    failing.failuresLeft = 1;
    const auto closed = CoreSpaceAccess::live(failing.database());
    EXPECT_EQ(testing::runOnMain(closed.access(Space::defaultID)), SpaceAccess::unavailable);
    EXPECT_EQ(testing::runOnMain(closed.access(Space::defaultID)), SpaceAccess::personal);
}

}  // namespace
}  // namespace vyre
