#include <gtest/gtest.h>

#include "VyreDatabase/Schema/SyncServerRecord.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"
#include "VyreDatabase/SyncedWorkspace.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreSync/Engine/SyncRecordStore.hpp"

namespace vyre {
namespace {

using test::SyncedWorkspace;

const std::string kAccount = "_0123456789abcdef0123456789abcdef01234567";
const CloudZoneID kAccountZone{kAccount, "VyreWorkspace"};
const std::string kDevice = "dddddddd-0000-4000-8000-000000000000";

CloudRecordVersion saved(std::string_view table, const UUID& id, std::string fields,
                         std::optional<std::string> parent, std::int64_t lamport) {
    CloudRecordEntry entry{CloudRecordEntry::Kind::save, std::string(table), SyncedTables::recordName(table, id),
                           std::move(parent), lamport, std::move(fields)};
    return {kAccountZone, entry, {lamport, kDevice, kAccount, 1, 0}};
}

CloudRecordVersion spaceVersion(const UUID& id, std::int64_t lamport, std::string name = "Remote") {
    return saved("spaceRecords", id, encodeJSON(test::spaceRecord(id, std::move(name))), std::nullopt, lamport);
}

CloudRecordVersion ruleVersion(const UUID& id, const UUID& space, std::int64_t lamport, std::string name = "Remote rule") {
    return saved("breakpointRuleRecords", id, encodeJSON(test::breakpointRecord(id, space, std::move(name))),
                 SyncedTables::recordName("spaceRecords", space), lamport);
}

CloudRecordVersion deletedVersion(std::string_view table, const UUID& id, std::int64_t lamport) {
    auto version = saved(table, id, "", std::nullopt, lamport);
    version.entry.kind = CloudRecordEntry::Kind::deletion;
    return version;
}

struct Store {
    SyncedWorkspace workspace;

    std::size_t fold(std::vector<CloudRecordVersion> versions) {
        return workspace.write([&](Database& db) { return SyncRecordStore::fold(db, versions); });
    }
    SyncRecordStore::ApplyReport apply() {
        return workspace.write([](Database& db) { return SyncRecordStore::applyServerChanges(db, kAccount); });
    }
    std::optional<std::string> spaceName(const UUID& id) {
        const auto row = workspace.pool->read([&](Database& db) { return findRecord<SpaceRecord>(db, id); });
        return row ? std::optional(row->name) : std::nullopt;
    }
    std::optional<std::string> ruleName(const UUID& id) {
        const auto row = workspace.pool->read([&](Database& db) { return findRecord<BreakpointRuleRecord>(db, id); });
        return row ? std::optional(row->name) : std::nullopt;
    }
};

TEST(SyncRecordStore, FetchedRecordsApplyParentsFirstAndStayInStep) {
    Store s;
    const UUID space = UUID::random();
    const UUID rule = UUID::random();
    // The child first, as another device's batch may hold them.
    EXPECT_EQ(s.fold({ruleVersion(rule, space, 4), spaceVersion(space, 3)}), 2u);
    EXPECT_EQ(s.apply(), (SyncRecordStore::ApplyReport{2, 0, 0, 0, 0, 0, ""}));
    EXPECT_EQ(s.spaceName(space), "Remote");
    EXPECT_EQ(s.ruleName(rule), "Remote rule");
    const auto metadata = s.workspace.metadata("breakpointRuleRecords", rule);
    EXPECT_EQ(metadata->pendingChange, 0);
    EXPECT_EQ(metadata->parentRecordPrimaryKey, space.lowercaseString());
    const auto server = SyncServerRecord::decode(*metadata->lastKnownServerRecord);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->recordID.zone.ownerName, SyncMetadatabase::currentUserOwnerName);
    EXPECT_EQ(server->parentRecordName, SyncedTables::recordName("spaceRecords", space));
    // Nothing left to apply; an older version changes nothing.
    EXPECT_EQ(s.apply(), SyncRecordStore::ApplyReport{});
    EXPECT_EQ(s.fold({spaceVersion(space, 2, "Older")}), 0u);
    EXPECT_EQ(s.workspace.write([](Database& db) { return SyncRecordStore::clock(db); }), 4);
}

TEST(SyncRecordStore, AChildWaitsForItsParent) {
    Store s;
    const UUID space = UUID::random();
    const UUID rule = UUID::random();
    s.fold({ruleVersion(rule, space, 2)});
    EXPECT_EQ(s.apply().waiting, 1u);
    EXPECT_FALSE(s.ruleName(rule));
    s.fold({spaceVersion(space, 1)});
    EXPECT_EQ(s.apply().saved, 2u);
    EXPECT_TRUE(s.ruleName(rule));
}

TEST(SyncRecordStore, APendingLocalChangeIsNotOverwritten) {
    Store s;
    const UUID space = s.workspace.addSpace(UUID::random(), "Mine");
    s.fold({spaceVersion(space, 9, "Theirs")});
    EXPECT_EQ(s.apply().keptLocal, 1u);
    EXPECT_EQ(s.spaceName(space), "Mine");
    const auto metadata = s.workspace.metadata("spaceRecords", space);
    EXPECT_EQ(metadata->pendingChange, 1);
    EXPECT_TRUE(metadata->lastKnownServerRecord);
    // It goes out above every stamp seen.
    const auto outgoing = s.workspace.write([](Database& db) { return SyncRecordStore::pendingChanges(db, kAccount); });
    EXPECT_EQ(s.workspace.write([](Database& db) { return SyncRecordStore::clock(db); }), 9);
    EXPECT_FALSE(outgoing.empty());
}

TEST(SyncRecordStore, RecordsThatAreNotWhatTheyClaimAreRefused) {
    Store s;
    const UUID space = UUID::random();
    auto wrongID = spaceVersion(space, 1);
    wrongID.entry.recordName = SyncedTables::recordName("spaceRecords", UUID::random());
    auto otherTable = spaceVersion(space, 1);
    otherTable.entry.recordType = "captureRunRecords";
    otherTable.entry.recordName = space.uuidString() + ":captureRunRecords";
    auto notJSON = spaceVersion(UUID::random(), 1);
    notJSON.entry.fields = "{\"id\":";
    s.fold({wrongID, otherTable, notJSON});
    EXPECT_EQ(s.apply().refused, 3u);
    EXPECT_FALSE(s.spaceName(space));
    EXPECT_EQ(s.apply(), SyncRecordStore::ApplyReport{});
}

TEST(SyncRecordStore, ADeletedParentTakesItsChildrenAndTheirServerCopies) {
    Store s;
    const UUID space = UUID::random();
    const UUID rule = UUID::random();
    const UUID orphan = UUID::random();
    s.fold({spaceVersion(space, 1), ruleVersion(rule, space, 2), ruleVersion(orphan, space, 3)});
    s.apply();
    // The other device deleted the Space and the rule it knew of, not the one it had not fetched yet.
    s.fold({deletedVersion("breakpointRuleRecords", rule, 5), deletedVersion("spaceRecords", space, 6)});
    EXPECT_EQ(s.apply().deleted, 2u);
    EXPECT_FALSE(s.spaceName(space));
    EXPECT_FALSE(s.ruleName(orphan));
    // The deletion it applied is settled and leaves no metadata; the cascaded one still has to go out.
    EXPECT_FALSE(s.workspace.metadata("breakpointRuleRecords", rule));
    EXPECT_FALSE(s.workspace.metadata("spaceRecords", space));
    const auto orphanRow = s.workspace.metadata("breakpointRuleRecords", orphan);
    ASSERT_TRUE(orphanRow);
    EXPECT_TRUE(orphanRow->isDeleted);
    EXPECT_EQ(orphanRow->pendingChange, 2);
}

TEST(SyncRecordStore, PendingChangesGoOutAndAreConfirmedUnlessTheyChangedAgain) {
    Store s;
    s.workspace.settle();
    const UUID space = s.workspace.addSpace(UUID::random(), "Out");
    const UUID rule = s.workspace.addRule(space);
    const UUID gone = s.workspace.addRule(space);
    const UUID back = s.workspace.addRule(space);
    s.workspace.write([&](Database& db) {
        deleteRecord<BreakpointRuleRecord>(db, gone);
        deleteRecord<BreakpointRuleRecord>(db, back);
    });
    auto outgoing = s.workspace.write([](Database& db) { return SyncRecordStore::pendingChanges(db, kAccount); });
    ASSERT_EQ(outgoing.size(), 4u);
    std::map<std::string, SyncRecordStore::Outgoing> byKey;
    for (const auto& out : outgoing) byKey[out.key.primaryKey] = out;
    EXPECT_EQ(byKey[rule.lowercaseString()].entry.parentRecordName, SyncedTables::recordName("spaceRecords", space));
    EXPECT_EQ(byKey[rule.lowercaseString()].zone, kAccountZone);
    EXPECT_EQ(byKey[space.lowercaseString()].entry.fields, encodeJSON(test::spaceRecord(space, "Out")));
    EXPECT_EQ(byKey[gone.lowercaseString()].entry.kind, CloudRecordEntry::Kind::deletion);

    // The rule changes again while the batch is being written, and a deleted one comes back.
    s.workspace.write([&](Database& db) { db.execute("UPDATE \"breakpointRuleRecords\" SET \"name\" = 'Again' WHERE \"id\" = ?", rule); });
    s.workspace.addRule(space, back);
    CloudBatch batch;
    batch.header.journal = {kAccountZone, kAccount, kDevice};
    batch.header.sequence = 1;
    std::int64_t lamport = 0;
    for (auto& out : outgoing) {
        out.entry.lamport = ++lamport;
        batch.entries.push_back(out.entry);
    }
    s.workspace.write([&](Database& db) { SyncRecordStore::confirmSent(db, outgoing, {batch}, kAccount); });
    EXPECT_EQ(s.workspace.metadata("spaceRecords", space)->pendingChange, 0);
    EXPECT_EQ(s.workspace.metadata("breakpointRuleRecords", rule)->pendingChange, 1);
    EXPECT_TRUE(s.workspace.metadata("breakpointRuleRecords", rule)->lastKnownServerRecord);
    EXPECT_FALSE(s.workspace.metadata("breakpointRuleRecords", gone)) << "a settled deletion leaves no metadata";
    EXPECT_EQ(s.workspace.metadata("breakpointRuleRecords", back)->pendingChange, 1) << "back since: sent again";
    // Its own versions are known, not applied again.
    EXPECT_EQ(s.apply(), SyncRecordStore::ApplyReport{});
}

TEST(SyncRecordStore, DeletingLocalDataLeavesOnlyTheDefaultSpace) {
    Store s;
    const UUID space = s.workspace.addSpace(UUID::random());
    s.workspace.addRule(space);
    s.fold({spaceVersion(UUID::random(), 3)});
    s.workspace.write([](Database& db) {
        SyncRecordStore::saveCursor(db, {kAccountZone, kAccount, kDevice}, {3, "h", false});
        SyncRecordStore::deleteLocalData(db);
    });
    EXPECT_EQ(s.workspace.count<SpaceRecord>(), 1);
    EXPECT_EQ(s.workspace.count<BreakpointRuleRecord>(), 0);
    const auto rows = s.workspace.metadata();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].primaryKey, Space::defaultID.lowercaseString());
    EXPECT_EQ(rows[0].pendingChange, 1);
    EXPECT_TRUE(s.workspace.write([](Database& db) { return SyncRecordStore::cursors(db, kAccountZone); }).empty());
    EXPECT_EQ(s.apply(), SyncRecordStore::ApplyReport{});
}

}  // namespace
}  // namespace vyre
