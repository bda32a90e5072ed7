#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "FoundationTestSupport.hpp"
#include "VyreFoundation/Trees/CollectionTree.hpp"
#include "VyreFoundation/Trees/FolderHierarchy.hpp"

namespace vyre {
namespace {

using testing::decodeFailure;
using Item = CollectionTree::Item;

// Ids whose text order is the order of `n`: "00000000-0000-4000-8000-0000000000NN".
UUID folderID(int n) {
    UUID::Bytes bytes{};
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// Named folders for the tables below; each letter's id sorts by letter.
const UUID A = folderID(0xA), B = folderID(0xB), C = folderID(0xC), D = folderID(0xD);
const UUID P = folderID(0x50), Q = folderID(0x51), X = folderID(0x58), Z = folderID(0x5A);

TEST(FolderHierarchy, RepairsMissingParentsAndCycles) {
    using Parents = std::vector<std::pair<UUID, std::optional<UUID>>>;
    const struct {
        const char* name;
        std::vector<FolderHierarchy::Entry> entries;
        Parents expected;
    } cases[] = {
        {"empty", {}, {}},
        {"missing parent becomes top level", {{A, Z}}, {{A, std::nullopt}}},
        {"own parent becomes top level", {{A, A}}, {{A, std::nullopt}}},
        {"two folders naming each other: the smaller id is cut", {{B, A}, {A, B}}, {{A, std::nullopt}, {B, A}}},
        {"only the cycle is cut", {{X, A}, {A, B}, {B, A}}, {{X, A}, {A, std::nullopt}, {B, A}}},
        {"a longer cycle is cut once", {{C, B}, {B, D}, {D, C}}, {{B, std::nullopt}, {C, B}, {D, C}}},
        {"a top-level parent is present", {{P, std::nullopt}, {A, P}}, {{P, std::nullopt}, {A, P}}},
        {"the last entry of an id wins", {{P, std::nullopt}, {Q, std::nullopt}, {A, P}, {A, Q}},
         {{P, std::nullopt}, {Q, std::nullopt}, {A, Q}}},
        {"any entry naming a missing parent detaches the id", {{P, std::nullopt}, {A, Z}, {A, P}},
         {{P, std::nullopt}, {A, std::nullopt}}},
        {"... in either order", {{P, std::nullopt}, {A, P}, {A, Z}}, {{P, std::nullopt}, {A, std::nullopt}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const FolderHierarchy hierarchy(test.entries);
        EXPECT_EQ(hierarchy.parents().size(), test.expected.size());
        for (const auto& [folder, parent] : test.expected) {
            EXPECT_TRUE(hierarchy.contains(folder));
            EXPECT_EQ(hierarchy.parentID(folder), parent);
        }
        // The cut does not depend on the order of the entries.
        auto shuffled = test.entries;
        std::reverse(shuffled.begin(), shuffled.end());
        if (std::string_view(test.name).find("entry") == std::string_view::npos) {
            EXPECT_EQ(FolderHierarchy(shuffled), hierarchy);
        }
    }
}

TEST(FolderHierarchy, EveryChainEndsOnLargeRandomInput) {
    std::mt19937 random(7);
    std::vector<FolderHierarchy::Entry> entries;
    for (int i = 0; i < 3000; ++i) {
        const int parent = static_cast<int>(random() % 3200);  // some parents missing, many cycles
        entries.push_back({UUID::nameBased(std::to_string(i)), UUID::nameBased(std::to_string(parent))});
    }
    // A chain 20,000 folders deep closed into one cycle.
    for (int i = 0; i < 20000; ++i)
        entries.push_back({UUID::nameBased("deep" + std::to_string(i)), UUID::nameBased("deep" + std::to_string((i + 1) % 20000))});
    const FolderHierarchy hierarchy(entries);
    std::unordered_set<UUID> ending;  // folders whose chain is known to end
    for (const auto& [folder, parent] : hierarchy.parents()) {
        std::vector<UUID> walked;
        for (std::optional<UUID> current = folder; current && !ending.contains(*current); current = hierarchy.parentID(*current)) {
            ASSERT_TRUE(hierarchy.contains(*current));
            walked.push_back(*current);
            ASSERT_LE(walked.size(), hierarchy.parents().size());
        }
        ending.insert(walked.begin(), walked.end());
    }
}

TEST(FolderHierarchy, QueriesAndSiblingOrder) {
    const FolderHierarchy hierarchy({{A, std::nullopt}, {B, A}, {C, B}});
    EXPECT_EQ(hierarchy.knownParentID(std::nullopt), std::nullopt);
    EXPECT_EQ(hierarchy.knownParentID(Z), std::nullopt);
    EXPECT_EQ(hierarchy.knownParentID(A), A);
    EXPECT_TRUE(hierarchy.isSelfOrAncestor(A, C));
    EXPECT_FALSE(hierarchy.isSelfOrAncestor(C, A));
    EXPECT_TRUE(hierarchy.isSelfOrAncestor(Z, Z));
    EXPECT_FALSE(FolderHierarchy().isSelfOrAncestor(A, B));

    const UUID digitFirst = *UUID::parse("0FFFFFFF-0000-4000-8000-000000000000");
    const UUID letterFirst = *UUID::parse("A0000000-0000-4000-8000-000000000000");
    EXPECT_TRUE(FolderHierarchy::isInSiblingOrder({0, digitFirst}, {0, letterFirst}));
    EXPECT_FALSE(FolderHierarchy::isInSiblingOrder({0, letterFirst}, {0, digitFirst}));
    EXPECT_TRUE(FolderHierarchy::isInSiblingOrder({-1, letterFirst}, {0, digitFirst}));
    EXPECT_FALSE(FolderHierarchy::isInSiblingOrder({0, A}, {0, A}));
}

std::vector<CollectionTree::Collection> collections(std::initializer_list<std::tuple<UUID, std::optional<UUID>, std::int64_t>> rows) {
    std::vector<CollectionTree::Collection> result;
    for (const auto& [collectionID, parent, sortOrder] : rows) result.push_back({collectionID, parent, "c", sortOrder});
    return result;
}

TEST(CollectionTree, OrdersCollectionsAndRequestsTogether) {
    const UUID r1 = folderID(0x71), r2 = folderID(0x72), r3 = folderID(0x73);
    // Under A: a sub-collection at 2 between requests at 1 and 3.
    const CollectionTree tree(collections({{A, std::nullopt, 0}, {B, A, 2}}), {{r3, A, 3}, {r1, A, 1}});
    EXPECT_EQ(tree.children(A), (std::vector<Item>{Item::leaf(r1), Item::folder(B), Item::leaf(r3)}));
    EXPECT_EQ(tree.children(std::nullopt), (std::vector<Item>{Item::folder(A)}));

    // Equal positions order by id text whatever the kind and input order.
    const CollectionTree ties(collections({{A, std::nullopt, 0}, {D, A, 5}, {B, A, 5}}), {{C, A, 5}, {r2, A, 4}});
    EXPECT_EQ(ties.children(A), (std::vector<Item>{Item::leaf(r2), Item::folder(B), Item::leaf(C), Item::folder(D)}));
}

TEST(CollectionTree, LooksUpParentsPositionsAndOrphans) {
    const UUID orphan = folderID(0x70), r1 = folderID(0x71);
    const CollectionTree tree(collections({{A, std::nullopt, 0}, {B, A, 0}, {C, Z, 4}}), {{r1, B, 9}, {orphan, Z, 6}});
    EXPECT_EQ(tree.parentID(Item::folder(A)), std::nullopt);
    EXPECT_EQ(tree.parentID(Item::folder(B)), A);
    EXPECT_EQ(tree.parentID(Item::leaf(r1)), B);
    // A collection whose stored parent is missing is listed at the top level.
    EXPECT_EQ(tree.parentID(Item::folder(C)), std::nullopt);
    EXPECT_EQ(tree.children(std::nullopt), (std::vector<Item>{Item::folder(A), Item::folder(C)}));
    // A request of a missing collection is listed nowhere but still found.
    for (const auto& [parent, items] : tree.childrenByParent())
        EXPECT_EQ(std::count(items.begin(), items.end(), Item::leaf(orphan)), 0);
    ASSERT_NE(tree.request(orphan), nullptr);
    EXPECT_EQ(tree.parentID(Item::leaf(orphan)), std::nullopt);
    EXPECT_EQ(tree.sortOrder(Item::leaf(orphan)), 6);
    EXPECT_EQ(tree.sortOrder(Item::leaf(Z)), std::nullopt);
    EXPECT_EQ(tree.collection(Z), nullptr);
    EXPECT_EQ(tree.collectionIDs(), (std::vector<UUID>{A, B, C}));
}

TEST(CollectionTree, NextPositionAndDescendants) {
    const UUID r1 = folderID(0x71), r2 = folderID(0x72), r3 = folderID(0x73);
    // A lists B, then r1; B lists r2, then C; C lists r3. D is A's last child.
    const CollectionTree tree(collections({{A, std::nullopt, -5}, {B, A, 0}, {C, B, 1}, {D, A, 7}}),
                              {{r1, A, 1}, {r2, B, 0}, {r3, C, 0}});
    EXPECT_EQ(tree.nextSortOrder(A), 8);
    EXPECT_EQ(tree.nextSortOrder(std::nullopt), -4);
    EXPECT_EQ(tree.nextSortOrder(D), 0);
    EXPECT_EQ(tree.nextSortOrder(Z), 0);
    EXPECT_EQ(tree.descendantCollectionIDs(A), (std::vector<UUID>{B, C, D}));
    EXPECT_EQ(tree.descendantRequestIDs(A), (std::vector<UUID>{r2, r3, r1}));
    EXPECT_TRUE(tree.descendantCollectionIDs(Z).empty());
    EXPECT_TRUE(tree.isCollection(C, A));
    EXPECT_TRUE(tree.isCollection(A, A));
    EXPECT_FALSE(tree.isCollection(A, C));

    const CollectionTree empty({}, {});
    EXPECT_TRUE(empty.children(std::nullopt).empty());
    EXPECT_EQ(empty.nextSortOrder(std::nullopt), 0);
    EXPECT_TRUE(empty.collectionIDs().empty());

    const CollectionTree full(collections({{A, std::nullopt, INT64_MAX}}), {});
    EXPECT_EQ(full.nextSortOrder(std::nullopt), std::nullopt);
}

TEST(CollectionTree, ItemJSONForm) {
    EXPECT_EQ(encodeJSON(Item::folder(A)), R"({"collection":{"_0":"00000000-0000-4000-8000-00000000000A"}})");
    EXPECT_EQ(encodeJSON(Item::leaf(B)), R"({"request":{"_0":"00000000-0000-4000-8000-00000000000B"}})");
    EXPECT_EQ(decodeJSON<Item>(R"({"request":{"_0":"00000000-0000-4000-8000-00000000000b"},"extra":1})"), Item::leaf(B));
    for (const char* text : {"{}", R"({"collection":{"_0":"00000000-0000-4000-8000-00000000000A"},"request":{"_0":"00000000-0000-4000-8000-00000000000A"}})",
                             R"({"Request":{"_0":"00000000-0000-4000-8000-00000000000A"}})"}) {
        EXPECT_EQ(decodeFailure<Item>(text).description(), "Invalid number of keys found, expected one.") << text;
    }
    EXPECT_EQ(decodeFailure<Item>(R"({"request":{"_0":"nope"}})").kind(), JSONDecodeError::Kind::dataCorrupted);
    EXPECT_EQ(decodeFailure<Item>(R"({"request":{}})").kind(), JSONDecodeError::Kind::keyNotFound);
    EXPECT_NE(std::hash<Item>()(Item::folder(A)), std::hash<Item>()(Item::leaf(A)));
}

}  // namespace
}  // namespace vyre
