#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "JSONCodingTestSupport.hpp"
#include "MigratedDatabase.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreDatabase/Stores/CollectionStore.hpp"

namespace vyre {
namespace {

using Item = CollectionTree::Item;
using Kind = CollectionsError::Kind;
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

class Library : public ::testing::Test {
protected:
    void SetUp() override {
        for (const UUID& id : {space, otherSpace})
            db.execute(R"(INSERT INTO "spaceRecords" VALUES (?, 'S', '#FF9500', 1, 0, 0))", id);
    }

    UUID collection(const std::string& name, std::optional<UUID> parent, std::int64_t sortOrder,
                    std::optional<UUID> inSpace = std::nullopt, UUID id = UUID::random()) {
        insertRecord(db, SavedRequestCollection{id, inSpace.value_or(space), parent, name, sortOrder, 0});
        names[id] = name;
        return id;
    }
    UUID request(const std::string& name, const UUID& collectionID, std::int64_t sortOrder) {
        const UUID id = UUID::random();
        insertRecord(db, SavedRequest{id, collectionID, name, "GET", "https://api.shop.test/", Blob(std::string("[]")),
                                      std::nullopt, sortOrder, 0});
        names[id] = name;
        return id;
    }

    // "name@sortOrder" of the items of a place, in tree order, as stored now.
    std::vector<std::string> order(const std::optional<UUID>& place) {
        const CollectionTree tree = CollectionStore::tree(space, db);
        std::vector<std::string> items;
        for (const Item& item : tree.children(place))
            items.push_back(names[item.id()] + "@" + std::to_string(*tree.sortOrder(item)));
        return items;
    }
    std::int64_t changes() { return *db.fetchValue<std::int64_t>("SELECT total_changes()"); }

    // Runs the operation; it must fail with `kind` and write nothing.
    void expectRefused(Kind kind, const std::function<void()>& operation) {
        const std::int64_t before = changes();
        try {
            operation();
            ADD_FAILURE() << "no error";
        } catch (const CollectionsError& error) {
            EXPECT_EQ(error.kind(), kind) << error.what();
        }
        EXPECT_EQ(changes(), before);
    }
    void move(const Item& item, std::optional<UUID> to, std::int64_t index) {
        CollectionStore::moveCollectionItem(item, to, index, space, db);
    }

    const UUID space = *UUID::parse("aaaaaaaa-0000-4000-8000-00000000000a");
    const UUID otherSpace = *UUID::parse("bbbbbbbb-0000-4000-8000-00000000000b");
    std::map<UUID, std::string> names;
    Database db = test::openMigratedDatabase();
};

TEST_F(Library, NewItemsGoAfterEverySiblingOfTheirPlace) {
    const UUID first = UUID::random();
    CollectionStore::createCollection(first, " Auth ", std::nullopt, space, 12.5, db);
    EXPECT_EQ(findRecord<SavedRequestCollection>(db, first),
              (SavedRequestCollection{first, space, std::nullopt, " Auth ", 0, 12.5}));
    collection("five", std::nullopt, 5);
    EXPECT_EQ(CollectionStore::nextTopLevelSortOrder(space, db), 6);

    const UUID parent = collection("Parent", std::nullopt, 7);
    request("r0", parent, 0);
    request("r1", parent, 1);
    request("r2", parent, 2);
    const UUID child = UUID::random();
    CollectionStore::createCollection(child, "Child", parent, space, 0, db);
    EXPECT_EQ(findRecord<SavedRequestCollection>(db, child)->sortOrder, 3);

    const UUID mixed = collection("Mixed", std::nullopt, 8);
    request("r", mixed, 4);
    collection("sub", mixed, 9);
    EXPECT_EQ(CollectionStore::nextSortOrder(mixed, db), 10);
    EXPECT_EQ(CollectionStore::nextSortOrder(child, db), 0);
    EXPECT_EQ(CollectionStore::nextSortOrder(UUID::random(), db), 0);

    const UUID foreign = collection("Foreign", std::nullopt, 0, otherSpace);
    expectRefused(Kind::collectionUnavailable,
                  [&] { CollectionStore::createCollection(UUID::random(), "x", foreign, space, 0, db); });
    expectRefused(Kind::collectionUnavailable,
                  [&] { CollectionStore::createCollection(UUID::random(), "x", UUID::random(), space, 0, db); });
    EXPECT_THROW(CollectionStore::createCollection(first, "again", std::nullopt, space, 0, db), DatabaseError);
}

TEST_F(Library, AtTheLargestPositionThePlaceIsRenumberedInsteadOfWrapping) {
    collection("a", std::nullopt, 3);
    collection("b", std::nullopt, kLargest);
    const UUID added = UUID::random();
    CollectionStore::createCollection(added, "c", std::nullopt, space, 0, db);
    names[added] = "c";
    EXPECT_EQ(order(std::nullopt), (std::vector<std::string>{"a@0", "b@1", "c@2"}));

    const UUID parent = collection("parent", std::nullopt, 9);
    request("r", parent, kLargest);
    collection("sub", parent, 2);
    EXPECT_EQ(CollectionStore::nextSortOrder(parent, db), 2);
    EXPECT_EQ(order(parent), (std::vector<std::string>{"sub@0", "r@1"}));
}

TEST_F(Library, MovesCheckTheirPlaceBeforeWritingAnything) {
    const UUID outer = collection("outer", std::nullopt, 0);
    const UUID middle = collection("middle", outer, 0);
    const UUID inner = collection("inner", middle, 0);
    const UUID saved = request("saved", middle, 1);
    const UUID foreign = collection("foreign", std::nullopt, 0, otherSpace);
    struct Case {
        std::string name;
        Item item;
        std::optional<UUID> to;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"into itself", Item::folder(outer), outer, Kind::collectionCannotContainItself},
        {"two levels down", Item::folder(outer), inner, Kind::collectionCannotContainItself},
        {"request to the top", Item::leaf(saved), std::nullopt, Kind::requestNeedsCollection},
        {"unknown request", Item::leaf(UUID::random()), middle, Kind::collectionUnavailable},
        {"unknown collection", Item::folder(UUID::random()), std::nullopt, Kind::collectionUnavailable},
        {"into another Space", Item::leaf(saved), foreign, Kind::collectionUnavailable},
        {"from another Space", Item::folder(foreign), outer, Kind::collectionUnavailable},
        {"into nothing", Item::folder(inner), UUID::random(), Kind::collectionUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.kind, [&] { move(c.item, c.to, 0); });
    }
    // Into its own parent at another index: a reorder there.
    move(Item::folder(inner), middle, 5);
    EXPECT_EQ(order(middle), (std::vector<std::string>{"saved@0", "inner@1"}));
    // To the top level: no parent stored.
    move(Item::folder(inner), std::nullopt, 0);
    EXPECT_EQ(findRecord<SavedRequestCollection>(db, inner)->parentCollectionId, std::nullopt);
    EXPECT_EQ(order(std::nullopt), (std::vector<std::string>{"inner@0", "outer@1"}));
}

TEST_F(Library, MovesNumberTheDestinationAndCloseTheGap) {
    const UUID a = collection("A", std::nullopt, 0);
    const UUID b = collection("B", std::nullopt, 1);
    request("a0", a, 0);
    const UUID moved = request("a1", a, 1);
    request("a2", a, 2);
    request("b0", b, 10);
    request("b1", b, 20);

    const std::int64_t before = changes();
    move(Item::leaf(moved), a, 1);
    EXPECT_EQ(changes(), before);  // already in place

    move(Item::leaf(moved), b, -2);
    EXPECT_EQ(order(b), (std::vector<std::string>{"a1@0", "b0@1", "b1@2"}));
    EXPECT_EQ(order(a), (std::vector<std::string>{"a0@0", "a2@1"}));
    move(Item::leaf(moved), b, 10);
    EXPECT_EQ(order(b), (std::vector<std::string>{"b0@0", "b1@1", "a1@2"}));
}

TEST_F(Library, DeletingACollectionTakesEverythingInsideIt) {
    const UUID flat = collection("flat", std::nullopt, 0);
    collection("keep", std::nullopt, 1);
    const UUID nested = collection("nested", std::nullopt, 2);
    collection("last", std::nullopt, 3);
    for (const char* name : {"f0", "f1", "f2"}) request(name, flat, 0);
    const UUID captured = request("n0", nested, 0);
    insertRecord(db, SavedRequestCaptureRecord{captured, Blob(std::string("[]"))});
    for (const char* name : {"s1", "s2"}) request(std::string(name) + "r", collection(name, nested, 1), 0);
    const UUID foreign = collection("foreign", std::nullopt, 0, otherSpace);

    EXPECT_EQ(CollectionStore::deleteCollection(flat, space, db), (CollectionStore::Removed{3, 0}));
    EXPECT_EQ(CollectionStore::deleteCollection(nested, space, db), (CollectionStore::Removed{3, 2}));
    EXPECT_EQ(order(std::nullopt), (std::vector<std::string>{"keep@0", "last@1"}));
    EXPECT_EQ(Query<SavedRequest>().fetchCount(db), 0);
    EXPECT_EQ(Query<SavedRequestCaptureRecord>().fetchCount(db), 0);
    EXPECT_EQ(Query<SavedRequestCollection>().fetchCount(db), 3);
    expectRefused(Kind::collectionUnavailable, [&] { CollectionStore::deleteCollection(foreign, space, db); });
    expectRefused(Kind::collectionUnavailable, [&] { CollectionStore::deleteCollection(UUID::random(), space, db); });

    EXPECT_EQ(encodeJSON(CollectionStore::Removed{3, 0}), R"({"requests":3,"collections":0})");
    EXPECT_EQ(testing::decodeFailure<CollectionStore::Removed>(R"({"requests":3})").kind(),
              JSONDecodeError::Kind::keyNotFound);
}

TEST_F(Library, UntidyRowsArePlacedByTheTreeAndNormalisedInItsOrder) {
    const UUID low = *UUID::parse("10000000-0000-4000-8000-000000000000");
    const UUID high = *UUID::parse("f0000000-0000-4000-8000-000000000000");
    collection("high", std::nullopt, 4, std::nullopt, high);
    collection("low", std::nullopt, 4, std::nullopt, low);
    const UUID orphan = collection("orphan", UUID::random(), 9);  // its parent was deleted
    const UUID parent = collection("parent", std::nullopt, 20);
    request("r7", parent, 7);
    request("r3", parent, 3);
    EXPECT_EQ(order(std::nullopt), (std::vector<std::string>{"low@4", "high@4", "orphan@9", "parent@20"}));

    CollectionStore::normalizeSortOrder(space, db);
    EXPECT_EQ(order(std::nullopt), (std::vector<std::string>{"low@0", "high@1", "orphan@2", "parent@3"}));
    EXPECT_EQ(order(parent), (std::vector<std::string>{"r3@0", "r7@1"}));
    EXPECT_TRUE(findRecord<SavedRequestCollection>(db, orphan)->parentCollectionId.has_value());

    // Writing the top level's order settles the orphan there.
    move(Item::folder(parent), std::nullopt, 0);
    EXPECT_EQ(findRecord<SavedRequestCollection>(db, orphan)->parentCollectionId, std::nullopt);
    EXPECT_EQ(order(std::nullopt), (std::vector<std::string>{"parent@0", "low@1", "high@2", "orphan@3"}));
}

TEST(CollectionsError, DescriptionsAreTheUsersSentences) {
    EXPECT_STREQ(CollectionsError(Kind::collectionUnavailable).what(),
                 "The selected collection is no longer available in this Space.");
    EXPECT_EQ(CollectionsError(Kind::collectionCannotContainItself).errorDescription(),
              "A collection can't move into itself or a collection inside it.");
    EXPECT_EQ(CollectionsError(Kind::requestNeedsCollection).errorDescription(),
              "Requests are saved in a collection. Choose a collection to move it into.");
    EXPECT_EQ(CollectionsError(Kind::invalidRequest).errorDescription(), "Enter a name and a valid HTTP or HTTPS URL.");
}

}  // namespace
}  // namespace vyre
