#include <gtest/gtest.h>

#include <algorithm>

#include "FoundationTestSupport.hpp"
#include "VyreFoundation/Trees/RuleTree.hpp"

namespace vyre {
namespace {

using testing::decodeFailure;
using testing::roundTrip;
using RuleItem = RuleTree::Item;
using RuleKind = RuleTree::Kind;

UUID id(int n) {
    UUID::Bytes bytes{};
    bytes[6] = 0x40;
    bytes[8] = 0x80;
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

RuleTree::Folder folder(int n, std::optional<int> parent, std::int64_t sortOrder, std::string name = "f", bool enabled = true) {
    return {id(n), parent ? std::optional(id(*parent)) : std::nullopt, std::move(name), sortOrder, enabled, false, 0};
}

RuleTree::Rule rule(int n, RuleKind kind, std::optional<int> folderNumber, std::int64_t sortOrder, bool enabled = true) {
    return {id(n), kind, folderNumber ? std::optional(id(*folderNumber)) : std::nullopt, sortOrder, enabled};
}

std::vector<UUID> ids(std::initializer_list<int> numbers) {
    std::vector<UUID> result;
    for (int n : numbers) result.push_back(id(n));
    return result;
}

// Folders 1..9, rules 100 on.
TEST(RuleTree, OrderAndActiveState) {
    const std::vector<RuleTree::Folder> folders = {
        folder(1, std::nullopt, 0, "Outer"),
        folder(2, 1, 1, "Inner", /*enabled*/ false),
        folder(3, 2, 0, "Deep"),  // enabled, inside a disabled folder
    };
    const std::vector<RuleTree::Rule> rules = {
        rule(100, RuleKind::mapLocal, 1, 0),
        rule(101, RuleKind::rewrite, 3, 0),
        rule(102, RuleKind::mapLocal, 1, 2, /*enabled*/ false),
        rule(103, RuleKind::breakpoint, std::nullopt, -1),
        rule(104, RuleKind::mapLocal, 9, 5),  // its folder is missing
        rule(105, RuleKind::mapLocal, 2, 0),  // after folder 3: equal positions order by id
    };
    const RuleTree tree(folders, rules);

    std::vector<UUID> order;
    std::vector<bool> enclosing;
    for (const auto& [r, foldersEnabled] : tree.ordered()) {
        order.push_back(r.id);
        enclosing.push_back(foldersEnabled);
    }
    EXPECT_EQ(order, ids({103, 100, 101, 105, 102, 104}));
    EXPECT_EQ(enclosing, (std::vector<bool>{true, true, false, false, true, true}));
    EXPECT_EQ(tree.appliedRules(RuleKind::mapLocal),
              (std::vector<RuleTree::AppliedRule>{{id(100), true}, {id(105), false}, {id(102), false}, {id(104), true}}));
    EXPECT_EQ(tree.appliedRules(RuleKind::rewrite), (std::vector<RuleTree::AppliedRule>{{id(101), false}}));
    EXPECT_TRUE(RuleTree(folders, {}).appliedRules(RuleKind::breakpoint).empty());

    EXPECT_EQ(tree.children(std::nullopt), (std::vector<RuleItem>{RuleItem::leaf(id(103)), RuleItem::folder(id(1)), RuleItem::leaf(id(104))}));
    EXPECT_EQ(tree.children(id(1)), (std::vector<RuleItem>{RuleItem::leaf(id(100)), RuleItem::folder(id(2)), RuleItem::leaf(id(102))}));
    EXPECT_EQ(tree.parentFolderID(RuleItem::leaf(id(104))), std::nullopt);
    EXPECT_EQ(tree.parentFolderID(RuleItem::leaf(id(101))), id(3));
    EXPECT_EQ(tree.parentFolderID(RuleItem::folder(id(3))), id(2));
    EXPECT_EQ(tree.folderPath(id(101)), "Outer/Inner/Deep");
    EXPECT_EQ(tree.folderPath(id(103)), std::nullopt);
    EXPECT_EQ(tree.folderPath(id(104)), std::nullopt);
    EXPECT_EQ(tree.ruleIDs(id(1)), ids({100, 101, 105, 102}));
    EXPECT_EQ(tree.folderIDs(id(1)), ids({2, 3}));
    EXPECT_TRUE(tree.isSameOrDescendant(id(3), id(1)));
    EXPECT_TRUE(tree.isSameOrDescendant(id(2), id(2)));
    EXPECT_FALSE(tree.isSameOrDescendant(id(1), id(3)));
    EXPECT_EQ(tree.sortedFolderIDs(), ids({1, 2, 3}));

    // Input order plays no part.
    auto shuffledFolders = folders;
    auto shuffledRules = rules;
    std::reverse(shuffledFolders.begin(), shuffledFolders.end());
    std::rotate(shuffledRules.begin(), shuffledRules.begin() + 2, shuffledRules.end());
    const RuleTree again(shuffledFolders, shuffledRules);
    EXPECT_EQ(again, tree);
    EXPECT_EQ(again.ordered(), tree.ordered());
    EXPECT_EQ(again.childrenByParent(), tree.childrenByParent());
}

TEST(RuleTree, SiblingTiesAndPositions) {
    const UUID digitFirst = *UUID::parse("0FFFFFFF-0000-4000-8000-000000000000");
    const UUID letterFirst = *UUID::parse("A0000000-0000-4000-8000-000000000000");
    const RuleTree ties({{letterFirst, std::nullopt, "f", 3, true, false, 0}},
                        {{digitFirst, RuleKind::rewrite, std::nullopt, 3, true}, {id(7), RuleKind::mapLocal, std::nullopt, -2, true}});
    EXPECT_EQ(ties.children(std::nullopt), (std::vector<RuleItem>{RuleItem::leaf(id(7)), RuleItem::leaf(digitFirst), RuleItem::folder(letterFirst)}));
    EXPECT_EQ(ties.nextSortOrder(std::nullopt), 4);
    const RuleTree positions({folder(1, std::nullopt, 0)},
                             {rule(100, RuleKind::mapLocal, 1, 3), rule(101, RuleKind::mapLocal, 1, 7), rule(102, RuleKind::mapLocal, 1, -2)});
    EXPECT_EQ(positions.nextSortOrder(id(1)), 8);
    EXPECT_EQ(positions.nextSortOrder(id(9)), 0);
    EXPECT_EQ(positions.sortOrder(RuleItem::leaf(id(101))), 7);
    EXPECT_EQ(positions.sortOrder(RuleItem::folder(id(9))), std::nullopt);

    const RuleTree empty({}, {});
    EXPECT_TRUE(empty.ordered().empty());
    EXPECT_TRUE(empty.children(std::nullopt).empty());
    EXPECT_EQ(empty.agentFolderID(), std::nullopt);
    EXPECT_TRUE(empty.agentRuleIDs().empty());
    EXPECT_EQ(empty.nextSortOrder(std::nullopt), 0);
    EXPECT_TRUE(empty.sortedFolderIDs().empty());
}

TEST(RuleTree, RepairedFoldersKeepEveryRule) {
    // 1 and 2 name each other: 1 (smaller id) goes to the top level, 2 stays inside it.
    // 3's parent is missing: it is listed at the top level with its rule.
    const RuleTree tree({folder(2, 1, 0), folder(1, 2, 0), folder(3, 8, 1)},
                        {rule(100, RuleKind::mapLocal, 2, 0), rule(101, RuleKind::mapLocal, 3, 0)});
    EXPECT_EQ(tree.children(std::nullopt), (std::vector<RuleItem>{RuleItem::folder(id(1)), RuleItem::folder(id(3))}));
    EXPECT_EQ(tree.children(id(1)), (std::vector<RuleItem>{RuleItem::folder(id(2))}));
    EXPECT_EQ(tree.parentFolderID(RuleItem::folder(id(3))), std::nullopt);
    EXPECT_EQ(tree.ordered().size(), 2u);
}

TEST(RuleTree, AgentFolderIsTheOldestMarkedOne) {
    auto agent = [](int n, double createdAt, std::optional<int> parent = std::nullopt) {
        RuleTree::Folder f = folder(n, parent, 0, "Anything");
        f.isAgentFolder = true;
        f.createdAt = createdAt;
        return f;
    };
    const std::vector<RuleTree::Rule> rules = {rule(100, RuleKind::breakpoint, 2, 0), rule(101, RuleKind::breakpoint, 3, 0),
                                               rule(102, RuleKind::breakpoint, 4, 0), rule(103, RuleKind::breakpoint, 5, 0)};
    RuleTree::Folder named = folder(5, std::nullopt, 0, std::string(RuleTree::agentFolderName));
    // 3 is older than 2; 4 sits inside 3.
    const RuleTree tree({agent(2, 50), agent(3, 10), folder(4, 3, 0), named}, rules);
    EXPECT_EQ(tree.agentFolderID(), id(3));
    EXPECT_EQ(tree.agentRuleIDs(), (std::unordered_set<UUID>{id(101), id(102)}));
    // Equal creation times: the smaller id.
    EXPECT_EQ(RuleTree({agent(3, 10), agent(2, 10)}, {}).agentFolderID(), id(2));
    EXPECT_EQ(RuleTree::agentFolderName, "Agent changes");
}

TEST(RuleTree, ItemAndPlacementJSON) {
    EXPECT_EQ(encodeJSON(RuleItem::folder(id(1))), R"({"folder":{"_0":"00000000-0000-4000-8000-000000000001"}})");
    EXPECT_EQ(decodeJSON<RuleItem>(R"({"rule":{"_0":"00000000-0000-4000-8000-000000000064"},"x":0})"), RuleItem::leaf(id(100)));
    for (const char* text : {"{}", R"({"folder":{"_0":"00000000-0000-4000-8000-000000000001"},"rule":{"_0":"00000000-0000-4000-8000-000000000001"}})"})
        EXPECT_EQ(decodeFailure<RuleItem>(text).description(), "Invalid number of keys found, expected one.");

    const RulePlacement placement{id(100), id(1)};
    EXPECT_EQ(encodeJSON(placement),
              R"({"ruleID":"00000000-0000-4000-8000-000000000064","folderID":"00000000-0000-4000-8000-000000000001"})");
    EXPECT_EQ(roundTrip(placement), placement);
    EXPECT_EQ(decodeFailure<RulePlacement>(R"({"ruleID":"00000000-0000-4000-8000-000000000064"})").kind(),
              JSONDecodeError::Kind::keyNotFound);
    EXPECT_EQ(decodeFailure<RulePlacement>(R"({"ruleID":"x","folderID":"00000000-0000-4000-8000-000000000001"})").kind(),
              JSONDecodeError::Kind::dataCorrupted);
    EXPECT_NE(std::hash<RulePlacement>()(placement), std::hash<RulePlacement>()({id(1), id(100)}));
}

}  // namespace
}  // namespace vyre
