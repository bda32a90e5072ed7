#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "SyncedWorkspace.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Schema/SyncedTables.hpp"

namespace vyre {
namespace {

using test::SyncedWorkspace;

const std::string kOwner(SyncMetadatabase::currentUserOwnerName);
const std::string kZone(SyncMetadatabase::defaultZoneName);

TEST(FileSyncMetadatabase, ChangesOnTheWriterAreTrackedCascadesIncluded) {
    SyncedWorkspace workspace;
    const UUID space = workspace.addSpace(UUID::random());
    const UUID rule = workspace.addRule(space);

    const auto spaceRow = workspace.metadata("spaceRecords", space);
    ASSERT_TRUE(spaceRow);
    EXPECT_EQ(spaceRow->recordName, space.uuidString() + ":spaceRecords");
    EXPECT_EQ(spaceRow->zoneName, kZone);
    EXPECT_EQ(spaceRow->zoneOwnerName, kOwner);
    EXPECT_FALSE(spaceRow->parentRecordType);
    EXPECT_EQ(spaceRow->pendingChange, 1);
    const auto ruleRow = workspace.metadata("breakpointRuleRecords", rule);
    ASSERT_TRUE(ruleRow);
    EXPECT_EQ(ruleRow->parentRecordType, "spaceRecords");
    EXPECT_EQ(ruleRow->parentRecordPrimaryKey, space.lowercaseString());

    // The touch: a write of `id` onto itself marks the row to send again.
    workspace.settle();
    workspace.write([&](Database& db) {
        db.execute("UPDATE \"breakpointRuleRecords\" SET \"id\" = \"id\" WHERE \"id\" = ?", rule);
    });
    const auto touched = workspace.metadata("breakpointRuleRecords", rule);
    EXPECT_EQ(touched->pendingChange, 1);
    EXPECT_GT(touched->changeSerial, ruleRow->changeSerial);
    EXPECT_EQ(workspace.metadata("spaceRecords", space)->pendingChange, 0);

    // Deleting the Space deletes the rule through the foreign key: both are sent as deletions.
    workspace.write([&](Database& db) { deleteRecord<SpaceRecord>(db, space); });
    for (const auto& [type, id] : {std::pair{"spaceRecords", space}, std::pair{"breakpointRuleRecords", rule}}) {
        SCOPED_TRACE(type);
        const auto row = workspace.metadata(type, id);
        EXPECT_TRUE(row->isDeleted);
        EXPECT_EQ(row->pendingChange, 2);
    }
    // A row inserted again under a deleted id is live again.
    workspace.addSpace(space);
    EXPECT_FALSE(workspace.metadata("spaceRecords", space)->isDeleted);
    EXPECT_EQ(workspace.metadata("spaceRecords", space)->pendingChange, 1);
}

TEST(FileSyncMetadatabase, WritesWhileTrackingIsPausedAreNotMarked) {
    SyncedWorkspace workspace;
    const UUID space = UUID::random();
    workspace.write([&](Database& db) {
        const SyncTrackingPause pause;
        insertRecord(db, test::spaceRecord(space));
    });
    EXPECT_FALSE(workspace.metadata("spaceRecords", space));
    // Readers see the metadatabase too.
    EXPECT_TRUE(workspace.pool->read([](Database& db) { return VyreDatabase::isCloudMetadatabaseAttached(db); }));
}

TEST(FileSyncMetadatabase, ARowJoinsItsParentsZone) {
    SyncedWorkspace workspace;
    const UUID space = workspace.addSpace(UUID::random());
    workspace.write([&](Database& db) {
        db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"zoneOwnerName\" = '_someone', "
                   "\"zoneName\" = 'Shared' WHERE \"recordPrimaryKey\" = ?",
                   space);
    });
    const UUID rule = workspace.addRule(space);
    EXPECT_EQ(workspace.metadata("breakpointRuleRecords", rule)->zoneOwnerName, "_someone");
    EXPECT_EQ(workspace.metadata("breakpointRuleRecords", rule)->zoneName, "Shared");
    // An update keeps the zone; the Space's own update keeps its zone as well.
    workspace.write([&](Database& db) { db.execute("UPDATE \"spaceRecords\" SET \"name\" = 'New' WHERE \"id\" = ?", space); });
    EXPECT_EQ(workspace.metadata("spaceRecords", space)->zoneOwnerName, "_someone");
}

TEST(FileSyncMetadatabase, ADeletedFlagSetByHandSendsTheDeletionAgain) {
    SyncedWorkspace workspace;
    const UUID space = workspace.addSpace(UUID::random());
    workspace.settle();
    workspace.write([&](Database& db) {
        db.execute("UPDATE \"vyre_sync\".\"syncRecordMetadata\" SET \"isDeleted\" = 1 WHERE \"recordPrimaryKey\" = ?",
                   space);
    });
    EXPECT_EQ(workspace.metadata("spaceRecords", space)->pendingChange, 2);
}

TEST(FileSyncMetadatabase, TheFirstOpenMarksAnExistingWorkspaceToSend) {
    test::ScratchFolder folder;
    const auto file = folder.file("Vyre.sqlite");
    const UUID space = UUID::random();
    const UUID collection = UUID::random();
    const UUID request = UUID::random();
    {
        auto pool = VyreDatabase::openDatabase(file);
        pool->write([&](Database& db) {
            insertRecord(db, test::spaceRecord(space));
            insertRecord(db, test::breakpointRecord(UUID::random(), space));
            insertRecord(db, SavedRequestCollection{collection, space, std::nullopt, "C", 0, 0});
            insertRecord(db, SavedRequest{request, collection, "R", "GET", "https://a", Blob("[]"), std::nullopt, 0, 0});
        });
    }
    SyncedWorkspace workspace(file);
    struct stat status {};
    ASSERT_EQ(::stat(folder.file("VyreSync.sqlite").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const auto rows = workspace.metadata();
    // The Default Space and its preference row (the migrations make them), the Space, the rule, the collection, the request.
    EXPECT_EQ(rows.size(), 6u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.recordType);
        EXPECT_EQ(row.pendingChange, 1);
        EXPECT_EQ(row.zoneOwnerName, kOwner);
    }
    EXPECT_EQ(workspace.metadata("savedRequests", request)->parentRecordPrimaryKey, collection.lowercaseString());
    // A second open changes nothing.
    workspace.settle();
    const auto settled = workspace.metadata();
    workspace.pool.reset();
    SyncedWorkspace again(file);
    EXPECT_EQ(again.metadata().size(), settled.size());
    for (const auto& row : again.metadata()) EXPECT_EQ(row.pendingChange, 0);
}

TEST(FileSyncMetadatabase, TheListenerHearsTrackedChangesOnly) {
    SyncedWorkspace workspace;
    std::atomic<int> heard{0};
    workspace.metadatabase->setChangeListener([&] { ++heard; });
    workspace.addSpace(UUID::random());
    EXPECT_EQ(heard.load(), 1);
    workspace.write([](Database& db) {
        const SyncTrackingPause pause;
        insertRecord(db, test::spaceRecord(UUID::random()));
    });
    EXPECT_EQ(heard.load(), 1);
    workspace.metadatabase->setChangeListener(nullptr);
}

TEST(SyncedTables, RecordNamesNameOneOfTheThirteenTables) {
    const UUID id = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");
    EXPECT_EQ(SyncedTables::recordName("spaceRecords", id), "6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B:spaceRecords");
    const auto named = SyncedTables::parseRecordName("6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b:savedRequests");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->table->name, "savedRequests");
    EXPECT_EQ(named->id, id);
    for (const char* other : {"", "spaceRecords", "6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B", "x:spaceRecords",
                              "6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B:captureRunRecords",
                              "6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B:spaceRecords;DROP"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(SyncedTables::parseRecordName(other));
    }
    EXPECT_EQ(SyncedTables::all().size(), 13u);
}

TEST(SyncedTables, AFetchedRecordBecomesARowOnlyWhenItIsWhatItClaims) {
    const UUID space = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");
    const UUID rule = *UUID::parse("11111111-2222-4333-8444-555555555555");
    const auto ruleFields = encodeJSON(test::breakpointRecord(rule, space));
    const std::string ruleName = SyncedTables::recordName("breakpointRuleRecords", rule);
    const std::string spaceName = SyncedTables::recordName("spaceRecords", space);
    const auto ok = SyncedTables::decodeFetchedRecord("breakpointRuleRecords", ruleName, spaceName, ruleFields);
    ASSERT_TRUE(std::holds_alternative<SyncedTables::Row>(ok));
    EXPECT_EQ(std::get<SyncedTables::Row>(ok).fields(), ruleFields);

    // Ids with letters, which have another spelling.
    const UUID lettered = *UUID::parse("ABCDEF12-3456-4789-8ABC-DEF123456789");
    const auto letteredFields = encodeJSON(test::breakpointRecord(lettered, space));
    struct Case {
        const char* what;
        std::string type, name;
        std::optional<std::string> parent;
        std::string fields;
    };
    const Case cases[] = {
        {"a table outside the 13", "captureRunRecords", rule.uuidString() + ":captureRunRecords", spaceName, ruleFields},
        {"a type that is not its name's", "rewriteRuleRecords", ruleName, spaceName, ruleFields},
        {"a name whose table is SQL", "breakpointRuleRecords", rule.uuidString() + ":breakpointRuleRecords\"--",
         spaceName, ruleFields},
        {"fields of another id", "breakpointRuleRecords",
         SyncedTables::recordName("breakpointRuleRecords", UUID::random()), spaceName, ruleFields},
        {"a parent that is another Space", "breakpointRuleRecords", ruleName,
         SyncedTables::recordName("spaceRecords", UUID::random()), ruleFields},
        {"a parent of another type", "breakpointRuleRecords", ruleName,
         SyncedTables::recordName("savedRequestCollections", space), ruleFields},
        {"no parent", "breakpointRuleRecords", ruleName, std::nullopt, ruleFields},
        {"a parent for a root", "spaceRecords", spaceName, spaceName, encodeJSON(test::spaceRecord(space))},
        {"fields that are not JSON", "breakpointRuleRecords", ruleName, spaceName, "{"},
        {"fields without a column", "breakpointRuleRecords", ruleName, spaceName, R"({"id":")" + rule.uuidString() + "\"}"},
        {"a name in lower case", "breakpointRuleRecords", lettered.lowercaseString() + ":breakpointRuleRecords",
         spaceName, letteredFields},
        {"a parent in lower case", "breakpointRuleRecords", ruleName, space.lowercaseString() + ":spaceRecords",
         ruleFields},
        {"an id column in lower case", "breakpointRuleRecords", SyncedTables::recordName("breakpointRuleRecords", lettered),
         spaceName,
         std::string(letteredFields).replace(letteredFields.find(lettered.uuidString()), 36, lettered.lowercaseString())},
        {"a parent column in lower case", "breakpointRuleRecords", ruleName, spaceName,
         std::string(ruleFields).replace(ruleFields.find(space.uuidString()), 36, space.lowercaseString())},
        {"a column of the wrong kind", "spaceRecords", spaceName, std::nullopt,
         R"({"id":")" + space.uuidString() + R"(","name":7,"colorHex":"#000000","sortOrder":0,"createdAtTimeInterval":0,"isShared":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = SyncedTables::decodeFetchedRecord(c.type, c.name, c.parent, c.fields);
        EXPECT_TRUE(std::holds_alternative<std::string>(result));
    }
}

}  // namespace
}  // namespace vyre
