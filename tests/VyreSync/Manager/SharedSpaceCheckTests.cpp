#include <gtest/gtest.h>

#include <functional>

#include "VyreDatabase/SyncedWorkspace.hpp"
#include "VyreSync/Manager/PersonalSyncWorkspace.hpp"

namespace vyre {
namespace {

// Sync may be switched off only while no Space is shared: one the user
// shares (its metadata holds a share) or one shared with the user (it lives
// in another account's zone, share or not), unless its row is deleted.
TEST(SharedSpaceCheck, ASpaceCountsAsSharedByItsZoneOrItsShareWhileItsRowLives) {
    struct Case {
        const char* what;
        std::function<void(Database&, const UUID&)> metadata;
        bool shared;
    };
    const auto set = [](std::string assignments) {
        return [assignments](Database& db, const UUID& space) {
            db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET " + assignments +
                           " WHERE \"recordType\" = 'spaceRecords' AND \"recordPrimaryKey\" = ?",
                       space.lowercaseString());
        };
    };
    const Case cases[] = {
        {"the user's own Space", [](Database&, const UUID&) {}, false},
        {"a Space the user shares", set("\"share\" = x'7B7D'"), true},
        {"a Space in another account's zone without a share",
         set("\"zoneOwnerName\" = '_0123456789abcdef0123456789abcdef01234567', \"zoneName\" = 'Space-x'"), true},
        {"a deleted Space of another account's zone",
         set("\"zoneOwnerName\" = '_0123456789abcdef0123456789abcdef01234567', \"isDeleted\" = 1"), false},
        {"a deleted Space the user shared", set("\"share\" = x'7B7D', \"isDeleted\" = 1"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::SyncedWorkspace workspace;
        const UUID space = workspace.addSpace(UUID::random());
        workspace.write([&](Database& db) {
            const SyncTrackingPause pause;
            c.metadata(db, space);
        });
        EXPECT_EQ(workspace.pool->read([](Database& db) { return containsSharedSpaceRecords(db); }), c.shared);
    }
    // Without the metadatabase nothing is shared.
    auto plain = VyreDatabase::openTemporaryDatabase();
    EXPECT_FALSE(plain->read([](Database& db) { return containsSharedSpaceRecords(db); }));
}

}  // namespace
}  // namespace vyre
