#include <gtest/gtest.h>

#include <algorithm>

#include "PrivateWorkspace/MetadataWorkspace.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SharingMigrationRecords.hpp"
#include "VyreSync/PrivateWorkspace/PrivateWorkspaceChecks.hpp"
#include "VyreSync/PrivateWorkspace/PrivateWorkspaceMigration.hpp"
#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"

namespace vyre {
namespace {

using test::Metadata;
using testing::runOnMain;

using test::kAlice;
using test::kGone;
using test::kMe;
using test::kMine;
using test::kSynced;
using test::kTheirs;
using test::kZone;

class PrivateWorkspaceMigration : public ::testing::Test {
protected:
    bool pass(bool removingOrphans = true) {
        return w.write([&](Database& db) { return PersonalSyncEngine::migratePrivateWorkspace(db, removingOrphans); });
    }
    // What the engine does once a private row reached the service: its metadata in my zone with the server record.
    void confirm(const MutedHostRecord& host) { w.add(test::confirmed("privateMutedHostRecords", host.id)); }
    void confirmAllPrivateRows() {
        for (const auto& host : w.workspace.rows<MutedHostRecord>()) confirm(host);
    }
    template <class R>
    void insert(const R& record) {
        w.write([&](Database& db) { insertRecord(db, record); });
    }
    // (space, sort order) in preference order.
    std::vector<std::pair<UUID, std::int64_t>> preferences() {
        auto rows = w.workspace.rows<SpacePreferenceRecord>();
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.sortOrder < b.sortOrder; });
        std::vector<std::pair<UUID, std::int64_t>> result;
        for (const auto& row : rows) {
            EXPECT_EQ(row.id, row.spaceId);
            result.emplace_back(row.spaceId, row.sortOrder);
        }
        return result;
    }
    void addSpace(const UUID& id, double createdAt, bool createdHere = true) {
        w.write([&](Database& db) {
            insertRecord(db, SpaceRecord{id, "Space", "#FF9500", 1, createdAt, false});
            if (createdHere) insertRecord(db, LocalSpaceProvenanceRecord{id});
        });
    }

    test::MetadataWorkspace w;
};

TEST_F(PrivateWorkspaceMigration, EverySpaceGetsAPreferenceInOrderOfCreation) {
    const UUID older = *UUID::parse("FFFFFFFF-0000-4000-8000-000000000000");
    const UUID tieLow = *UUID::parse("11111111-0000-4000-8000-000000000000");
    const UUID tieHigh = *UUID::parse("22222222-0000-4000-8000-000000000000");
    addSpace(tieHigh, 700000500);
    addSpace(older, 600000000);
    addSpace(tieLow, 700000500);
    w.write([](Database& db) { Query<SpacePreferenceRecord>().deleteAll(db); });

    EXPECT_TRUE(pass());
    // The default Space's row comes first in the order whatever its time.
    const std::vector<std::pair<UUID, std::int64_t>> expected{
        {Space::defaultID, 0}, {older, 1}, {tieLow, 2}, {tieHigh, 3}};
    EXPECT_EQ(preferences(), expected);
}

TEST_F(PrivateWorkspaceMigration, NewRowsFollowTheLargestOrderThenAllAreRenumbered) {
    addSpace(kMine, 700000000);
    addSpace(kSynced, 700000001);
    w.write([&](Database& db) {
        upsertRecord(db, SpacePreferenceRecord::forSpace(Space::defaultID, 9));
        upsertRecord(db, SpacePreferenceRecord::forSpace(kMine, 5));
    });
    EXPECT_TRUE(pass());
    const std::vector<std::pair<UUID, std::int64_t>> expected{{Space::defaultID, 0}, {kMine, 1}, {kSynced, 2}};
    EXPECT_EQ(preferences(), expected);
}

TEST_F(PrivateWorkspaceMigration, TheLargestSortOrderLeavesNoNextOne) {
    addSpace(kMine, 700000000);
    addSpace(kSynced, 700000001);
    w.write([&](Database& db) { upsertRecord(db, SpacePreferenceRecord::forSpace(Space::defaultID, INT64_MAX)); });
    EXPECT_TRUE(pass());
    const std::vector<std::pair<UUID, std::int64_t>> expected{{Space::defaultID, 0}, {kMine, 1}, {kSynced, 2}};
    EXPECT_EQ(preferences(), expected);
}

TEST_F(PrivateWorkspaceMigration, OrphansStayUnlessRemovingThem) {
    addSpace(kMine, 700000000);
    const MutedHostRecord orphanHost = MutedHostRecord::fromHost("noise.test", kGone);
    w.write([&](Database& db) {
        upsertRecord(db, SpacePreferenceRecord::forSpace(kMine, 3));
        upsertRecord(db, SpacePreferenceRecord::forSpace(kGone, 1));
        insertRecord(db, orphanHost);
    });
    EXPECT_TRUE(pass(false));
    // The orphan takes its place in the order and is renumbered with the rest.
    const std::vector<std::pair<UUID, std::int64_t>> kept{{Space::defaultID, 0}, {kGone, 1}, {kMine, 2}};
    EXPECT_EQ(preferences(), kept);
    EXPECT_EQ(w.workspace.rows<MutedHostRecord>(), std::vector<MutedHostRecord>{orphanHost});

    EXPECT_TRUE(pass(true));
    const std::vector<std::pair<UUID, std::int64_t>> removed{{Space::defaultID, 0}, {kMine, 1}};
    EXPECT_EQ(preferences(), removed);
    EXPECT_TRUE(w.workspace.rows<MutedHostRecord>().empty());
}

TEST_F(PrivateWorkspaceMigration, LegacyHostsOfMySpacesMoveNormalisedAndRetireOnceConfirmed) {
    addSpace(kMine, 700000000);
    const LegacyMutedHostRecord loud{UUID::nameBased("loud"), kMine, " \tAPI.Example.TEST.. \n"};
    const LegacyMutedHostRecord quiet{UUID::nameBased("quiet"), kMine, "api.example.test"};
    const LegacyMutedHostRecord synced{UUID::nameBased("synced"), Space::defaultID, "cdn.test"};
    insert(loud);
    insert(quiet);
    insert(synced);
    w.forget("mutedHostRecords", loud.id);  // rows the engine never tracked
    w.forget("mutedHostRecords", quiet.id);
    w.add(test::confirmed("mutedHostRecords", synced.id));  // the service holds the legacy record

    // First pass: one private copy per Space and host; the legacy rows stay.
    EXPECT_TRUE(pass());
    const MutedHostRecord copy = MutedHostRecord::fromHost("api.example.test", kMine);
    const MutedHostRecord syncedCopy = MutedHostRecord::fromHost("cdn.test", Space::defaultID);
    auto hosts = w.workspace.rows<MutedHostRecord>();
    std::sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) { return a.host < b.host; });
    EXPECT_EQ(hosts, (std::vector<MutedHostRecord>{copy, syncedCopy}));
    EXPECT_EQ(hosts[0].id, MutedHostRecord::rowID(kMine, "api.example.test"));
    EXPECT_EQ(w.workspace.count<LegacyMutedHostRecord>(), 3);
    EXPECT_EQ(w.workspace.count<LegacyMutedHostCleanupRecord>(), 0);

    // Unconfirmed: the copies are sent again, the legacy rows still stay.
    EXPECT_TRUE(pass());
    EXPECT_EQ(w.workspace.count<LegacyMutedHostRecord>(), 3);

    confirmAllPrivateRows();
    EXPECT_TRUE(pass());
    EXPECT_EQ(w.workspace.count<LegacyMutedHostRecord>(), 0);
    // Only the legacy record the service held needs its clean-up.
    const auto metadata = w.metadata("mutedHostRecords", synced.id);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(w.workspace.rows<LegacyMutedHostCleanupRecord>(),
              std::vector<LegacyMutedHostCleanupRecord>{
                  LegacyMutedHostCleanupRecord::forRecord(metadata->recordName, kZone, kMe)});
    EXPECT_TRUE(w.read([&](Database& db) { return PersonalSyncEngine::isPrivateWorkspaceComplete(db, false); }) ==
                false);  // until the clean-up finds the record gone

    EXPECT_FALSE(pass());
}

TEST_F(PrivateWorkspaceMigration, ALegacyRecordTheEngineNeverSawGetsAServerRecordBeforeItGoes) {
    const LegacyMutedHostRecord legacy{UUID::nameBased("unsent"), Space::defaultID, "cdn.test"};
    insert(legacy);
    w.add({"mutedHostRecords", legacy.id});  // tracked, never sent
    insert(legacy.privateRecord());
    confirm(legacy.privateRecord());

    EXPECT_TRUE(pass());
    const auto metadata = w.metadata("mutedHostRecords", legacy.id);
    ASSERT_TRUE(metadata && metadata->lastKnownServerRecord);
    const auto server = SyncServerRecord::decode(metadata->lastKnownServerRecord->bytes);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->recordType, "mutedHostRecords");
    EXPECT_EQ(server->recordID, (CloudRecordID{metadata->recordName, {kMe, kZone}}));
    EXPECT_FALSE(server->parentRecordName);
    EXPECT_TRUE(metadata->isDeleted);  // and the row's deletion to send
    EXPECT_EQ(w.pendingChange("mutedHostRecords", legacy.id), 2);
    EXPECT_EQ(w.workspace.count<LegacyMutedHostCleanupRecord>(), 1);
    EXPECT_EQ(w.workspace.count<LegacyMutedHostRecord>(), 0);
}

TEST_F(PrivateWorkspaceMigration, LegacyHostsOfSpacesSharedInAreLeftAlone) {
    addSpace(kTheirs, 700000000, false);
    w.add({"spaceRecords", kTheirs, kAlice, kZone, false, Metadata::Server::confirmed});
    const LegacyMutedHostRecord withMetadata{UUID::nameBased("theirs 1"), kTheirs, "a.test"};
    const LegacyMutedHostRecord withoutMetadata{UUID::nameBased("theirs 2"), kTheirs, "b.test"};
    insert(withMetadata);
    insert(withoutMetadata);
    w.add({"mutedHostRecords", withMetadata.id, kAlice, kZone, false, Metadata::Server::confirmed});

    pass();
    pass();
    EXPECT_EQ(w.workspace.count<LegacyMutedHostRecord>(), 2);
    EXPECT_TRUE(w.workspace.rows<MutedHostRecord>().empty());
}

TEST_F(PrivateWorkspaceMigration, ARowNotConfirmedInMyZoneIsMarkedChangedInEveryPass) {
    addSpace(kMine, 700000000);
    const MutedHostRecord host = MutedHostRecord::fromHost("noise.test", kMine);
    const std::string name = SyncedTables::recordName("privateMutedHostRecords", host.id);
    insert(host);
    pass();
    struct Case {
        const char* what;
        std::string server;
    };
    const Case cases[] = {
        {"its server record in another zone", test::serverRecord("privateMutedHostRecords", name, kMe, "OtherZone")},
        {"its server record with a parent", test::serverRecord("privateMutedHostRecords", name, kMe, kZone, "x:spaceRecords")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Metadata misplaced = test::confirmed("privateMutedHostRecords", host.id);
        misplaced.server = Metadata::Server::given;
        misplaced.serverRecord = c.server;
        w.add(misplaced);
        for (int i = 0; i < 2; ++i) {
            w.settle();
            EXPECT_TRUE(pass());
            EXPECT_EQ(w.pendingChange("privateMutedHostRecords", host.id), 1);  // to send again
            EXPECT_EQ(w.workspace.rows<MutedHostRecord>(), std::vector<MutedHostRecord>{host});
        }
    }
    confirm(host);
    w.settle();
    EXPECT_FALSE(pass());
    EXPECT_EQ(w.pendingChange("privateMutedHostRecords", host.id), 0);
}

TEST_F(PrivateWorkspaceMigration, ASettledWorkspaceWritesNothing) {
    addSpace(kMine, 700000000);
    addSpace(kSynced, 700000001, false);
    w.add(test::confirmed("spaceRecords", kSynced));
    addSpace(kTheirs, 700000002, false);
    w.add({"spaceRecords", kTheirs, kAlice, kZone, false, Metadata::Server::confirmed});
    const MutedHostRecord host = MutedHostRecord::fromHost("noise.test", kMine);
    insert(host);
    confirm(host);
    insert(LegacyMutedHostRecord{UUID::nameBased("theirs"), kTheirs, "a.test"});
    pass();  // numbers the preferences

    for (const bool removingOrphans : {true, false}) {
        const auto before = w.workspace.changes();
        EXPECT_FALSE(pass(removingOrphans));
        EXPECT_EQ(w.workspace.changes(), before);
    }
}

TEST_F(PrivateWorkspaceMigration, AFailedPassLeavesNothingAndTheAsyncFormAnswersTheFlag) {
    addSpace(kMine, 700000000);
    const LegacyMutedHostRecord legacy{UUID::nameBased("legacy"), kMine, "noise.test"};
    insert(legacy);
    confirm(legacy.privateRecord());
    w.workspace.refuse("DELETE", "mutedHostRecords");
    const auto before = w.workspace.rows<SpacePreferenceRecord>();
    EXPECT_THROW(pass(), DatabaseError);
    EXPECT_TRUE(w.workspace.rows<MutedHostRecord>().empty());  // the copy went with the rollback
    EXPECT_EQ(w.workspace.rows<SpacePreferenceRecord>(), before);
    w.workspace.allow("DELETE", "mutedHostRecords");

    bool done = false;
    std::optional<bool> changed;
    spawnOnMain([&]() -> Task<void> {
        changed = co_await PersonalSyncEngine::migratePrivateWorkspace(*w.workspace.pool, true);
        done = true;
    });
    ASSERT_TRUE(MainExecutor::shared().runUntil([&] { return done; }));
    EXPECT_EQ(changed, true);
    EXPECT_EQ(w.workspace.count<LegacyMutedHostRecord>(), 0);
}

TEST_F(PrivateWorkspaceMigration, CleanUpResultsForgetGoneRecordsAndDeleteTheOthersAfresh) {
    const auto cleanup = [](const UUID& id) {
        return LegacyMutedHostCleanupRecord::forRecord(SyncedTables::recordName("mutedHostRecords", id), kZone, kMe);
    };
    const UUID stillDeleted = UUID::nameBased("deleted");
    const UUID stillLive = UUID::nameBased("live");
    Metadata deleted{"mutedHostRecords", stillDeleted, kMe, kZone, true, Metadata::Server::confirmed};
    Metadata live{"mutedHostRecords", stillLive, kMe, kZone, false, Metadata::Server::confirmed};
    w.add(deleted);
    w.add(live);
    const auto gone = cleanup(UUID::nameBased("gone"));
    const auto remainingDeleted = cleanup(stillDeleted);
    const auto remainingLive = cleanup(stillLive);
    const auto unknown = cleanup(UUID::nameBased("unknown"));
    for (const auto& row : {gone, remainingDeleted, remainingLive, unknown}) insert(row);

    w.settle();
    const auto record = [&](const std::vector<LegacyMutedHostCleanupRecord>& remaining) {
        w.write([&](Database& db) { PersonalSyncEngine::recordLegacyCleanupResults(db, {}, remaining); });
    };
    const auto before = w.workspace.changes();
    record({unknown});
    EXPECT_EQ(w.workspace.changes(), before);  // no metadata names it: nothing written
    record({remainingLive, remainingDeleted});
    for (const UUID& id : {stillDeleted, stillLive}) {
        EXPECT_TRUE(w.metadata("mutedHostRecords", id)->isDeleted);
        EXPECT_EQ(w.pendingChange("mutedHostRecords", id), 2);  // its deletion sent again
    }
    w.write([&](Database& db) { PersonalSyncEngine::recordLegacyCleanupResults(db, {gone.id}, {}); });
    auto left = w.workspace.rows<LegacyMutedHostCleanupRecord>();
    EXPECT_EQ(left.size(), 3u);
    EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0);
}

TEST_F(PrivateWorkspaceMigration, TheCleanUpAsksAboutEachRecordAndSettlesTheAnswers) {
    const UUID goneID = UUID::nameBased("gone");
    const UUID liveID = UUID::nameBased("live");
    w.add({"mutedHostRecords", liveID, kMe, kZone, false, Metadata::Server::confirmed});
    const auto gone = LegacyMutedHostCleanupRecord::forRecord(SyncedTables::recordName("mutedHostRecords", goneID), kZone, kMe);
    const auto live = LegacyMutedHostCleanupRecord::forRecord(SyncedTables::recordName("mutedHostRecords", liveID), kZone, kMe);
    insert(gone);
    insert(live);
    w.settle();

    std::vector<CloudRecordID> asked;
    const auto stillThere = runOnMain(PersonalSyncEngine::cleanUpLegacyMutedHostRecords(
        *w.workspace.pool, [&](CloudRecordID id) -> Task<bool> {
            asked.push_back(id);
            co_return id.recordName == live.recordName;
        }));
    EXPECT_TRUE(stillThere);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(w.workspace.rows<LegacyMutedHostCleanupRecord>(), std::vector{live});
    EXPECT_TRUE(w.metadata("mutedHostRecords", liveID)->isDeleted);
    EXPECT_EQ(w.pendingChange("mutedHostRecords", liveID), 2);  // its deletion sent again

    // A question that fails writes nothing.
    EXPECT_THROW(runOnMain(PersonalSyncEngine::cleanUpLegacyMutedHostRecords(
                     *w.workspace.pool,
                     [](CloudRecordID) -> Task<bool> { throw std::runtime_error("The sync folder is not reachable."); })),
                 std::runtime_error);
    EXPECT_EQ(w.workspace.rows<LegacyMutedHostCleanupRecord>(), std::vector{live});
}

}  // namespace
}  // namespace vyre
