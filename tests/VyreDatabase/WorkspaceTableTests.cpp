#include <gtest/gtest.h>

#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/RequestVariableRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Records/SpaceRecords.hpp"
#include "MigratedDatabase.hpp"

namespace vyre {
namespace {

const UUID kUnsetSpace{};

class WorkspaceTableTest : public ::testing::Test {
protected:
    UUID addSpace(const std::string& name) {
        const UUID id = UUID::random();
        insertRecord(db, SpaceRecord{id, name, "#FF9500", 1, 0, false});
        return id;
    }
    template <class R>
    std::int64_t rows() {
        return Query<R>().fetchCount(db);
    }

    Database db = test::openMigratedDatabase();
};

TEST_F(WorkspaceTableTest, DeletingASpaceTakesItsRowsExceptThoseItsStoreRemoves) {
    const UUID doomed = addSpace("Doomed");
    const UUID kept = addSpace("Kept");
    const UUID rule = UUID::random();
    const UUID collection = UUID::random();
    const UUID request = UUID::random();
    for (const UUID& space : {doomed, kept}) {
        const UUID ruleID = space == doomed ? rule : UUID::random();
        const UUID collectionID = space == doomed ? collection : UUID::random();
        const UUID requestID = space == doomed ? request : UUID::random();
        insertRecord(db, SpacePreferenceRecord::forSpace(space, 1));
        insertRecord(db, LocalSpaceProvenanceRecord{space});
        insertRecord(db, SpaceThemeRecord{space, Blob(std::string("theme"))});
        insertRecord(db, RuleFolderRecord{UUID::random(), space, std::nullopt, "f", true, 0, false, 0});
        insertRecord(db, BreakpointRuleRecord{UUID::random(), space, std::nullopt, true, "b", std::nullopt,
                                              std::nullopt, "glob", true, false, 0});
        insertRecord(db, RewriteRuleRecord{UUID::random(), space, std::nullopt, true, "r", std::nullopt, std::nullopt,
                                           "glob", Blob(std::string("[]")), 0});
        insertRecord(db, MapLocalRuleRecord{ruleID, space, std::nullopt, true, "m", std::nullopt, std::nullopt, "glob",
                                            "localFile", std::nullopt, std::nullopt, 200, Blob(std::string("[]")), 0,
                                            std::nullopt});
        insertRecord(db, MapLocalFileBindingRecord{ruleID, "/home/dev/mock.json"});
        insertRecord(db, MapLocalRuleSchemaRecord{ruleID, Blob()});
        insertRecord(db, MutedHostRecord::fromHost("ads.test", space));
        insertRecord(db, LegacyMutedHostRecord{UUID::random(), space, "ads.test"});
        insertRecord(db, SavedRequestCollection{collectionID, space, std::nullopt, "c", 0, 0});
        insertRecord(db, SavedRequest{requestID, collectionID, "r", "GET", "https://x.test", Blob(std::string("[]")),
                                      std::nullopt, 0, 0});
        insertRecord(db, SavedRequestCaptureRecord{requestID, Blob(std::string("[]"))});
        insertRecord(db, RequestVariableRecord{UUID::random(), space, "token", "t", true, std::nullopt, 0});
    }

    EXPECT_TRUE(deleteRecord<SpaceRecord>(db, doomed));
    // Through the references: one row left in each, the other Space's.
    EXPECT_EQ(rows<LocalSpaceProvenanceRecord>(), 1);
    EXPECT_EQ(rows<SpaceThemeRecord>(), 1);
    EXPECT_EQ(rows<RuleFolderRecord>(), 1);
    EXPECT_EQ(rows<BreakpointRuleRecord>(), 1);
    EXPECT_EQ(rows<RewriteRuleRecord>(), 1);
    EXPECT_EQ(rows<MapLocalRuleRecord>(), 1);
    EXPECT_EQ(rows<MapLocalFileBindingRecord>(), 1);
    EXPECT_EQ(rows<MapLocalRuleSchemaRecord>(), 1);
    EXPECT_EQ(rows<LegacyMutedHostRecord>(), 1);
    EXPECT_EQ(rows<SavedRequestCollection>(), 1);
    EXPECT_EQ(rows<SavedRequest>(), 1);
    EXPECT_EQ(rows<SavedRequestCaptureRecord>(), 1);
    EXPECT_EQ(rows<RequestVariableRecord>(), 1);
    EXPECT_FALSE(findRecord<SavedRequestCaptureRecord>(db, request).has_value());
    EXPECT_FALSE(findRecord<MapLocalFileBindingRecord>(db, rule).has_value());
    // Not referenced: the Space store removes these itself (the third is the default Space's).
    EXPECT_EQ(rows<SpacePreferenceRecord>(), 3);
    EXPECT_EQ(rows<MutedHostRecord>(), 2);

    // The default Space stays, whatever deletes it.
    EXPECT_FALSE(deleteRecord<SpaceRecord>(db, kUnsetSpace));
    EXPECT_EQ(findRecord<SpaceRecord>(db, kUnsetSpace)->name, "Default");
    EXPECT_EQ(db.fetchValue<std::string>("SELECT \"id\" FROM \"spaceRecords\" WHERE \"name\" = 'Default'"),
              "00000000-0000-0000-0000-000000000000");
}

TEST_F(WorkspaceTableTest, RemovingACollectionKeepsTheCollectionsInsideIt) {
    const UUID space = addSpace("Library");
    const UUID parent = UUID::random();
    const UUID child = UUID::random();
    insertRecord(db, SavedRequestCollection{parent, space, std::nullopt, "Parent", 0, 0});
    insertRecord(db, SavedRequestCollection{child, space, parent, "Child", 0, 0});
    insertRecord(db, SavedRequest{UUID::random(), parent, "r", "GET", "https://x.test", Blob(std::string("[]")),
                                  std::nullopt, 0, 0});
    deleteRecord<SavedRequestCollection>(db, parent);
    EXPECT_EQ(rows<SavedRequest>(), 0);
    EXPECT_EQ(findRecord<SavedRequestCollection>(db, child)->parentCollectionId, parent);
}

TEST_F(WorkspaceTableTest, VariableNamesAreUniquePerSpaceAndCaseSensitive) {
    const UUID first = addSpace("First");
    const UUID second = addSpace("Second");
    auto variable = [](UUID space, std::string name) {
        return RequestVariableRecord{UUID::random(), space, std::move(name), "v", false, std::nullopt, 0};
    };
    insertRecord(db, variable(first, "token"));
    insertRecord(db, variable(first, "Token"));
    insertRecord(db, variable(second, "token"));
    try {
        insertRecord(db, variable(first, "token"));
        FAIL() << "two variables of one Space share a name";
    } catch (const DatabaseError& error) {
        EXPECT_TRUE(error.isConstraintViolation());
    }
    EXPECT_EQ(rows<RequestVariableRecord>(), 3);
}

TEST_F(WorkspaceTableTest, IDsAreStoredLowerCaseAndReadInEitherCase) {
    const UUID space = *UUID::parse("6F1D2C3B-4A59-4E8F-9A0B-1C2D3E4F5A6B");
    insertRecord(db, SpaceRecord{space, "Mixed", "#000000", 0, 0, false});
    EXPECT_EQ(db.fetchValue<std::string>("SELECT \"id\" FROM \"spaceRecords\" WHERE \"name\" = 'Mixed'"),
              "6f1d2c3b-4a59-4e8f-9a0b-1c2d3e4f5a6b");
    // A row another writer stored in upper case.
    db.execute("INSERT INTO \"spacePreferenceRecords\" VALUES (?, ?, 4)", space.uuidString(), space.uuidString());
    const auto preferences =
        Query<SpacePreferenceRecord>().filter(SpacePreferenceRecord::TableColumns::sortOrder.equals(4)).fetchAll(db);
    ASSERT_EQ(preferences.size(), 1u);
    EXPECT_EQ(preferences[0], SpacePreferenceRecord::forSpace(space, 4));
    // A text that is no UUID fails the whole fetch.
    db.execute("INSERT INTO \"spacePreferenceRecords\" VALUES ('not-an-id', ?, 5)", space);
    EXPECT_THROW(Query<SpacePreferenceRecord>().fetchAll(db), RecordDecodingError);
}

TEST_F(WorkspaceTableTest, TextComparesCanonicallyButFilePathsByteForByte) {
    const std::string composed = "/Users/dev/Caf\xC3\xA9/mock.json";
    const std::string decomposed = "/Users/dev/Cafe\xCC\x81/mock.json";
    const UUID rule = UUID::random();
    EXPECT_NE((MapLocalFileBindingRecord{rule, composed}), (MapLocalFileBindingRecord{rule, decomposed}));
    EXPECT_EQ((MapLocalFileBindingRecord{rule, composed}), (MapLocalFileBindingRecord{rule, composed}));

    const UUID space = UUID::random();
    EXPECT_EQ((SpaceRecord{space, "Caf\xC3\xA9", "#1", 0, 0, false}), (SpaceRecord{space, "Cafe\xCC\x81", "#1", 0, 0, false}));
    EXPECT_NE((SavedRequest{space, space, "n", "GET", "u", Blob(std::string("[]")), std::nullopt, 0, 0}),
              (SavedRequest{space, space, "n", "GET", "u", Blob(std::string("[]")), Blob(), 0, 0}));
}

}  // namespace
}  // namespace vyre
