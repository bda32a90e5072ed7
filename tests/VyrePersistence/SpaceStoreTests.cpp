#include <gtest/gtest.h>

#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"
#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"
#include "VyrePersistence/Spaces/SpaceStore.hpp"
#include "WorkspaceContent.hpp"

namespace vyre {
namespace {

using test::FakeSyncMetadatabase;
using test::LogCapture;
using test::WorkspaceDatabase;
using SpaceErrorCase = SpacePersistenceError::Case;

// A hex digit: the ids' text sorts as the digits do.
UUID spaceID(char digit) { return UUID::parse(std::string(8, digit) + "-0000-4000-8000-000000000000").value(); }

Space space(char letter, std::int64_t sortOrder, bool isShared = false) {
    return {spaceID(letter), std::string("Space ") + letter, "#FF9500", sortOrder, Date{700000000.25}, isShared};
}

template <class F>
void expectSpaceError(SpaceErrorCase expected, F&& call) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const SpacePersistenceError& error) {
        EXPECT_EQ(error.value(), expected) << error.what();
    }
}

struct SpaceStoreFixture {
    WorkspaceDatabase workspace;
    SpaceStore store{workspace.pool};

    // This user's order as stored: Space id to sort order.
    std::map<UUID, std::int64_t> preferences() {
        std::map<UUID, std::int64_t> result;
        for (const auto& row : workspace.rows<SpacePreferenceRecord>()) {
            EXPECT_EQ(row.id, row.spaceId);
            result[row.spaceId] = row.sortOrder;
        }
        return result;
    }
    void setPreferences(const std::map<UUID, std::int64_t>& orders) {
        workspace.pool->write([&](Database& db) {
            Query<SpacePreferenceRecord>().deleteAll(db);
            for (const auto& [id, order] : orders) insertRecord(db, SpacePreferenceRecord::forSpace(id, order));
        });
    }
    std::optional<SpaceRecord> record(const UUID& id) {
        return workspace.pool->read([&](Database& db) { return findRecord<SpaceRecord>(db, id); });
    }
    bool createdHere(const UUID& id) {
        return workspace.pool->read([&](Database& db) { return findRecord<LocalSpaceProvenanceRecord>(db, id).has_value(); });
    }
};

std::vector<UUID> idsOf(const std::vector<Space>& spaces) {
    std::vector<UUID> ids;
    for (const auto& value : spaces) ids.push_back(value.id);
    return ids;
}

TEST(SpaceStore, SavingANewSpaceStoresItsRowOrderAndMarkUnlessDefault) {
    struct Row {
        const char* name;
        Space value;
        bool marked;
    };
    Space defaultSpace = space('A', 7, true);
    defaultSpace.id = Space::defaultID;
    for (const auto& row : {Row{"personal", space('B', 4, true), true}, Row{"default", defaultSpace, false}}) {
        SCOPED_TRACE(row.name);
        SpaceStoreFixture f;
        if (row.value.isDefault()) {
            // The migrations seed the default Space; make it new again.
            f.workspace.pool->writeWithoutTransaction([](Database& db) {
                db.execute("DROP TRIGGER IF EXISTS \"preserve_default_space_before_delete\"");
                db.execute("DELETE FROM \"spaceRecords\"");
            });
        }
        const Space saved = f.store.saveSpaceMetadata(row.value);
        EXPECT_EQ(saved, row.value);
        EXPECT_EQ(f.record(row.value.id), SpaceRecord::fromSpace(row.value));
        EXPECT_EQ(f.preferences().at(row.value.id), row.value.sortOrder);
        EXPECT_EQ(f.createdHere(row.value.id), row.marked);
    }
}

TEST(SpaceStore, SavingAStoredSpaceKeepsItsRowOrderAndSharedFlagAndWritesOnlyWhatChanged) {
    SpaceStoreFixture f;
    const Space created = f.store.createPersonalSpace(space('A', 3, true), Blob("t"));
    Space renamed = created;
    renamed.name = "Renamed";
    renamed.sortOrder = 9;
    renamed.isShared = false;
    renamed.createdAt = Date{710000000.5};

    const Space saved = f.store.saveSpaceMetadata(renamed);
    EXPECT_EQ(saved.sortOrder, 9);
    EXPECT_EQ(saved.name, "Renamed");
    EXPECT_TRUE(saved.isShared);
    const auto stored = f.record(created.id);
    EXPECT_EQ(stored->sortOrder, 3);
    EXPECT_TRUE(stored->isShared);
    EXPECT_EQ(stored->createdAtTimeInterval, 710000000.5);
    EXPECT_EQ(f.preferences().at(created.id), 9);

    const auto before = f.workspace.changes();
    EXPECT_EQ(f.store.saveSpaceMetadata(saved), saved);
    EXPECT_EQ(f.workspace.changes(), before);
}

TEST(SpaceStore, ASpaceThatMayNotBeWrittenIsRefusedAndKeptAsStored) {
    test::ScratchFolder metadata;
    const UUID foreign = spaceID('F');
    auto sync = std::make_shared<FakeSyncMetadatabase>(metadata.file("sync.sqlite"),
                                                       std::vector<FakeSyncMetadatabase::Row>{{foreign, "_someone_else"}});
    WorkspaceDatabase workspace(sync);
    workspace.addSpace(foreign, false, 2);
    SpaceStore store(workspace.pool, sync);
    Space changed = space('F', 1);
    changed.name = "Mine now";

    const auto before = workspace.changes();
    expectSpaceError(SpaceErrorCase::workspaceReadOnly, [&] { store.saveSpaceMetadata(changed); });
    LogCapture log;
    expectSpaceError(SpaceErrorCase::workspaceReadOnly, [&] { store.saveSpace(changed); });
    EXPECT_TRUE(log.contains("Failed to save space: This shared Space is read-only."));
    EXPECT_EQ(workspace.changes(), before);
}

TEST(SpaceStore, CreatingAPersonalSpaceWritesItsFourRowsAndRefusesATakenID) {
    SpaceStoreFixture f;
    const Space created = f.store.createPersonalSpace(space('A', 6, true), Blob("theme"));
    EXPECT_EQ(created, space('A', 6, true));
    EXPECT_EQ(f.record(created.id), SpaceRecord::fromSpace(space('A', 6, true)));
    EXPECT_EQ(f.preferences().at(created.id), 6);
    EXPECT_TRUE(f.createdHere(created.id));
    EXPECT_EQ(f.store.spaceThemes().at(created.id), Blob("theme"));

    const auto before = f.workspace.changes();
    expectSpaceError(SpaceErrorCase::spaceUnavailable, [&] { f.store.createPersonalSpace(space('A', 1), Blob("other")); });
    EXPECT_EQ(f.workspace.changes(), before);
}

TEST(SpaceStore, ThemesAreSetKeptClearedAndRefusedForMissingSpaces) {
    SpaceStoreFixture f;
    const UUID id = f.store.createPersonalSpace(space('A', 1), Blob("one")).id;

    EXPECT_EQ(f.store.saveSpaceThemeCommand(Blob("two"), id), Blob("two"));
    auto before = f.workspace.changes();
    EXPECT_EQ(f.store.saveSpaceThemeCommand(Blob("two"), id), Blob("two"));
    EXPECT_EQ(f.workspace.changes(), before);
    EXPECT_EQ(f.store.saveSpaceThemeCommand(std::nullopt, id), std::nullopt);
    EXPECT_FALSE(f.store.spaceThemes().contains(id));
    EXPECT_EQ(f.store.saveSpaceThemeData(Blob("three"), id).id, id);
    EXPECT_EQ(f.store.spaceThemes().at(id), Blob("three"));

    before = f.workspace.changes();
    expectSpaceError(SpaceErrorCase::spaceUnavailable, [&] { f.store.saveSpaceThemeData(Blob("x"), spaceID('E')); });
    expectSpaceError(SpaceErrorCase::spaceUnavailable, [&] { f.store.saveSpaceThemeCommand(Blob("x"), spaceID('E')); });
    EXPECT_EQ(f.workspace.changes(), before);
}

TEST(SpaceStore, DeletingAPersonalSpaceTakesEveryDependentRowAndResetsTheActiveSpace) {
    WorkspaceDatabase workspace;
    SpaceStore store(workspace.pool);
    const auto empty = test::tableCounts(workspace);
    const UUID doomed = test::addFilledSpace(workspace);
    const auto withOne = test::tableCounts(workspace);
    const UUID kept = test::addFilledSpace(workspace);
    const auto withBoth = test::tableCounts(workspace);
    ConfigurationStore(workspace.pool).persistActiveSpaceId(doomed);

    const auto remaining = store.deletePersonalSpace(doomed);

    EXPECT_EQ(idsOf(remaining), (std::vector<UUID>{Space::defaultID, kept}));
    const auto after = test::tableCounts(workspace);
    for (const auto& table : test::kWorkspaceTables) {
        SCOPED_TRACE(table);
        const auto ofOneSpace = withOne.at(table) - empty.at(table);
        EXPECT_GT(ofOneSpace, 0);
        EXPECT_EQ(after.at(table), withBoth.at(table) - ofOneSpace);
    }
    EXPECT_EQ(ConfigurationStore(workspace.pool).loadActiveSpaceId(), Space::defaultID);

    // Another Space's deletion leaves the configuration row alone.
    const UUID other = workspace.addSpace(UUID::random());
    ConfigurationStore(workspace.pool).persistActiveSpaceId(kept);
    const auto configuration = workspace.rows<ConfigurationRecord>();
    store.deletePersonalSpace(other);
    EXPECT_EQ(workspace.rows<ConfigurationRecord>(), configuration);
}

TEST(SpaceStore, DeletionRefusalsWriteNothing) {
    test::ScratchFolder metadata;
    const UUID shared = spaceID('D');
    SyncShareFacts share;
    share.publicPermission = SyncShareFacts::publicPermissionNone;
    auto sync = std::make_shared<FakeSyncMetadatabase>(metadata.file("sync.sqlite"),
                                                       std::vector<FakeSyncMetadatabase::Row>{{shared, std::string(SyncMetadatabase::currentUserOwnerName), false, share}});
    WorkspaceDatabase workspace(sync);
    test::addFilledSpace(workspace, shared);
    SpaceStore store(workspace.pool, sync);
    const auto before = test::tableCounts(workspace);

    struct Row {
        const char* name;
        UUID id;
        SpaceErrorCase expected;
    };
    for (const auto& row : {Row{"default", Space::defaultID, SpaceErrorCase::defaultSpaceCannotBeDeleted},
                            Row{"unknown", spaceID('E'), SpaceErrorCase::spaceUnavailable},
                            Row{"shared", shared, SpaceErrorCase::sharedSpaceRequiresSharingWorkflow}}) {
        SCOPED_TRACE(row.name);
        expectSpaceError(row.expected, [&] { store.deletePersonalSpace(row.id); });
        LogCapture log;
        expectSpaceError(row.expected, [&] { store.deleteSpace(row.id); });
        EXPECT_TRUE(log.contains("Failed to delete space " + row.id.uuidString() + ": "));
    }
    EXPECT_EQ(test::tableCounts(workspace), before);
}

TEST(SpaceStore, ADeletionThatFailsPartWayLeavesEveryRow) {
    WorkspaceDatabase workspace;
    const UUID doomed = test::addFilledSpace(workspace);
    const auto before = test::tableCounts(workspace);
    workspace.refuse("DELETE", "spaceThemeRecords");
    EXPECT_THROW(SpaceStore(workspace.pool).deletePersonalSpace(doomed), DatabaseError);
    EXPECT_EQ(test::tableCounts(workspace), before);
}

TEST(SpaceStore, ReorderingRefusesListsThatDoNotMatchTheStoredSpaces) {
    SpaceStoreFixture f;
    f.workspace.addSpace(spaceID('A'));
    f.workspace.addSpace(spaceID('B'));
    f.setPreferences({{Space::defaultID, 0}, {spaceID('A'), 1}, {spaceID('B'), 2}});
    const auto before = f.workspace.changes();
    const std::vector<std::pair<const char*, std::vector<UUID>>> lists = {
        {"missing", {Space::defaultID, spaceID('A')}},
        {"extra", {Space::defaultID, spaceID('A'), spaceID('B'), spaceID('C')}},
        {"repeated", {Space::defaultID, spaceID('A'), spaceID('A')}},
        {"replaced", {Space::defaultID, spaceID('A'), spaceID('C')}},
    };
    for (const auto& [name, list] : lists) {
        SCOPED_TRACE(name);
        expectSpaceError(SpaceErrorCase::invalidSpaceOrder, [&] { f.store.reorderSpacePreferences(list); });
    }
    EXPECT_EQ(f.workspace.changes(), before);

    // The default Space goes first wherever it is listed.
    const auto ordered = f.store.reorderSpacePreferences({spaceID('B'), spaceID('A'), Space::defaultID});
    EXPECT_EQ(idsOf(ordered), (std::vector<UUID>{Space::defaultID, spaceID('B'), spaceID('A')}));
    EXPECT_EQ(f.preferences(), (std::map<UUID, std::int64_t>{{Space::defaultID, 0}, {spaceID('B'), 1}, {spaceID('A'), 2}}));
}

TEST(SpaceStore, ReorderingKeepsTheSlotsOfSpacesThatAreGone) {
    SpaceStoreFixture f;
    f.workspace.addSpace(spaceID('A'));
    f.workspace.addSpace(spaceID('B'));
    const UUID gone = spaceID('C');  // its preference row outlived it
    f.setPreferences({{Space::defaultID, 0}, {spaceID('A'), 1}, {gone, 2}, {spaceID('B'), 3}});

    f.store.reorderSpacePreferences({Space::defaultID, spaceID('B'), spaceID('A')});
    EXPECT_EQ(f.preferences(), (std::map<UUID, std::int64_t>{
                                   {Space::defaultID, 0}, {spaceID('B'), 1}, {gone, 2}, {spaceID('A'), 3}}));
}

TEST(SpaceStore, ReorderingGivesSpacesWithoutAPreferenceRowOneAndNeedsTheDefaultSpace) {
    SpaceStoreFixture f;
    f.workspace.addSpace(spaceID('A'));
    f.workspace.addSpace(spaceID('B'));
    f.setPreferences({{Space::defaultID, 0}});
    f.store.reorderSpacePreferences({Space::defaultID, spaceID('B'), spaceID('A')});
    EXPECT_EQ(f.preferences(), (std::map<UUID, std::int64_t>{{Space::defaultID, 0}, {spaceID('B'), 1}, {spaceID('A'), 2}}));

    f.workspace.pool->writeWithoutTransaction([](Database& db) {
        db.execute("DROP TRIGGER IF EXISTS \"preserve_default_space_before_delete\"");
        db.execute("DELETE FROM \"spaceRecords\" WHERE \"id\" = ?", Space::defaultID);
    });
    expectSpaceError(SpaceErrorCase::invalidSpaceOrder, [&] { f.store.reorderSpacePreferences({spaceID('A'), spaceID('B')}); });
}

TEST(SpaceStore, RenumberingPutsTheDefaultSpaceFirstAndGivesMissingRowsTheNextOrder) {
    SpaceStoreFixture f;
    f.workspace.addSpace(spaceID('A'));
    f.workspace.addSpace(spaceID('B'));
    f.setPreferences({{Space::defaultID, 5}, {spaceID('A'), 9}, {spaceID('B'), 5}});
    f.store.normalizeSpaceSortOrder();
    EXPECT_EQ(f.preferences(), (std::map<UUID, std::int64_t>{{Space::defaultID, 0}, {spaceID('B'), 1}, {spaceID('A'), 2}}));

    f.workspace.addSpace(spaceID('C'));  // no preference row: 3, then renumbered after A
    f.setPreferences({{Space::defaultID, 0}, {spaceID('A'), 4}, {spaceID('B'), 1}});
    f.store.normalizeSpaceSortOrder();
    EXPECT_EQ(f.preferences(), (std::map<UUID, std::int64_t>{
                                   {Space::defaultID, 0}, {spaceID('B'), 1}, {spaceID('A'), 2}, {spaceID('C'), 3}}));
    EXPECT_EQ(idsOf(f.store.spaces()), (std::vector<UUID>{Space::defaultID, spaceID('B'), spaceID('A'), spaceID('C')}));

    // Already in order: nothing written.
    const auto before = f.workspace.changes();
    f.store.normalizeSpaceSortOrder();
    EXPECT_EQ(f.workspace.changes(), before);
}

TEST(SpaceStore, SpacesAreReadInTheSpaceOrderWithThisUsersSortOrders) {
    SpaceStoreFixture f;
    f.workspace.addSpace(spaceID('B'), true, 0);
    f.workspace.addSpace(spaceID('A'), true, 0);
    f.workspace.addSpace(spaceID('C'), true, 0);
    f.setPreferences({{Space::defaultID, 9}, {spaceID('B'), 1}, {spaceID('A'), 1}});  // C: its row's 0
    const auto spaces = f.store.spaces();
    EXPECT_EQ(idsOf(spaces), (std::vector<UUID>{Space::defaultID, spaceID('C'), spaceID('A'), spaceID('B')}));
    EXPECT_EQ(spaces[0].sortOrder, 9);
    EXPECT_EQ(spaces[2].sortOrder, 1);
    EXPECT_EQ(f.workspace.pool->read([](Database& db) { return SpaceStore::space(spaceID('A'), db); }), spaces[2]);
    EXPECT_EQ(f.workspace.pool->read([](Database& db) { return SpaceStore::space(spaceID('E'), db); }), std::nullopt);
}

TEST(SpaceStore, EnsuringTheDefaultSpaceAddsOnlyWhatIsMissing) {
    SpaceStoreFixture f;
    f.workspace.pool->write([](Database& db) {
        Query<SpacePreferenceRecord>().deleteAll(db);
        db.execute("UPDATE \"spaceRecords\" SET \"name\" = 'Home'");
    });
    f.store.ensureDefaultSpace();
    EXPECT_EQ(f.preferences(), (std::map<UUID, std::int64_t>{{Space::defaultID, 0}}));
    EXPECT_EQ(f.record(Space::defaultID)->name, "Home");
    const auto before = f.workspace.changes();
    f.store.ensureDefaultSpace();
    EXPECT_EQ(f.workspace.changes(), before);
    EXPECT_FALSE(f.createdHere(Space::defaultID));
}

TEST(SpaceStore, CollectionRenumberingPassesOverSpacesThatMayNotBeWritten) {
    test::ScratchFolder metadata;
    const UUID foreign = spaceID('F');
    const UUID own = spaceID('1');
    auto sync = std::make_shared<FakeSyncMetadatabase>(
        metadata.file("sync.sqlite"),
        std::vector<FakeSyncMetadatabase::Row>{{foreign, "_someone_else"}, {own}});
    WorkspaceDatabase workspace(sync);
    workspace.addSpace(foreign, false);
    workspace.addSpace(own);
    workspace.pool->write([&](Database& db) {
        for (const UUID& space : {foreign, own}) {
            insertRecord(db, SavedRequestCollection{UUID::random(), space, std::nullopt, "A", 4, 0});
            insertRecord(db, SavedRequestCollection{UUID::random(), space, std::nullopt, "B", 9, 0});
        }
    });
    SpaceStore(workspace.pool, sync).normalizeCollectionSortOrder();
    std::map<UUID, std::set<std::int64_t>> orders;
    for (const auto& row : workspace.rows<SavedRequestCollection>()) orders[row.spaceId].insert(row.sortOrder);
    EXPECT_EQ(orders[own], (std::set<std::int64_t>{0, 1}));
    EXPECT_EQ(orders[foreign], (std::set<std::int64_t>{4, 9}));
}

TEST(SpaceStore, ReadsThatFailLogAndGiveNothing) {
    SpaceStoreFixture f;
    f.workspace.pool->writeWithoutTransaction([](Database& db) {
        db.execute("ALTER TABLE \"spaceRecords\" RENAME TO \"lostSpaceRecords\"");
        db.execute("ALTER TABLE \"spaceThemeRecords\" RENAME TO \"lostSpaceThemeRecords\"");
    });
    LogCapture log;
    EXPECT_TRUE(f.store.loadSpaces().empty());
    EXPECT_TRUE(f.store.loadSpaceThemes().empty());
    EXPECT_TRUE(log.contains("Failed to load spaces: "));
    EXPECT_TRUE(log.contains("Failed to load space themes: "));
    EXPECT_THROW(f.store.spaces(), DatabaseError);
}

}  // namespace
}  // namespace vyre
