#include <gtest/gtest.h>

#include "RuleTreeFixture.hpp"
#include "VyrePersistence/Rules/RulePersistenceError.hpp"
#include "VyrePersistence/Rules/RuleStore.hpp"

namespace vyre {
namespace {

using test::at;
using test::named;
using test::placesOf;
using test::RuleTreeFixture;
using test::WorkspaceDatabase;
using Case = RulePersistenceError::Case;
using Item = RuleTree::Item;

Item rule(std::string_view name) { return Item::leaf(named(name)); }
Item folder(std::string_view name) { return Item::folder(named(name)); }

class RuleFolderTest : public ::testing::Test {
protected:
    WorkspaceDatabase workspace;
    UUID space = workspace.addSpace(UUID::random());
    UUID other = workspace.addSpace(UUID::random());
    RuleStore store{workspace.pool};
    RuleTreeFixture tree{workspace, space};

    // The store's error, having written nothing.
    template <class F>
    std::string refusal(F&& call) {
        const auto before = workspace.changes();
        try {
            call();
        } catch (const RulePersistenceError& error) {
            EXPECT_EQ(workspace.changes(), before);
            return error.what();
        }
        ADD_FAILURE() << "no rule store error";
        return {};
    }
    static std::string text(Case c) { return RulePersistenceError(c).what(); }
};

TEST_F(RuleFolderTest, CreatingAFolderPutsItAfterItsParentsLastChild) {
    tree.folder("X", std::nullopt, 2).breakpoint("r", std::nullopt, 5);
    store.createRuleFolder(named("New"), "  Checkout ", std::nullopt, false, space);
    store.createRuleFolder(named("Inner"), "Inner", named("X"), true, space);
    const RuleTree stored = store.ruleTree(space);
    EXPECT_EQ(stored.folder(named("New"))->sortOrder, 6);
    EXPECT_EQ(stored.folder(named("New"))->name, "  Checkout ");
    EXPECT_TRUE(stored.folder(named("New"))->isEnabled);
    EXPECT_EQ(stored.folder(named("Inner"))->sortOrder, 0);
    EXPECT_EQ(stored.agentFolderID(), named("Inner"));

    EXPECT_EQ(refusal([&] { store.createRuleFolder(UUID::random(), "N", named("Nowhere"), false, space); }),
              text(Case::ruleFolderUnavailable));
    // A folder of another Space is no parent here.
    RuleTreeFixture(workspace, other).folder("Foreign", std::nullopt, 0);
    EXPECT_EQ(refusal([&] { store.createRuleFolder(UUID::random(), "N", named("Foreign"), false, space); }),
              text(Case::ruleFolderUnavailable));
    EXPECT_THROW(store.createRuleFolder(named("New"), "Again", std::nullopt, false, space), DatabaseError);
}

TEST_F(RuleFolderTest, TheAgentFolderKeepsItsNameAndPlace) {
    // Two flagged folders: the earlier one is the agent folder.
    tree.folder("Agent", std::nullopt, 0, true, 100).folder("Later", std::nullopt, 1, true, 200).folder("X", std::nullopt, 2)
        .breakpoint("r", std::nullopt, 3);
    const std::string fixed = "The Agent changes folder keeps its name and place, so agents' rules stay in one spot.";
    EXPECT_EQ(refusal([&] { store.renameRuleFolder(named("Agent"), "Agent", space); }), fixed);
    EXPECT_EQ(refusal([&] { store.renameRuleFolder(named("Agent"), "Mine now", space); }), fixed);
    EXPECT_EQ(refusal([&] { store.moveRuleTreeItem(folder("Agent"), std::nullopt, 0, space); }), fixed);
    EXPECT_EQ(refusal([&] { store.moveRuleTreeItem(folder("Agent"), named("X"), 0, space); }), fixed);

    // It can be switched, can receive items, and the later flagged folder is an ordinary one.
    store.setRuleFolderEnabled(named("Agent"), false, space);
    EXPECT_FALSE(store.ruleTree(space).folder(named("Agent"))->isEnabled);
    store.moveRuleTreeItem(rule("r"), named("Agent"), 0, space);
    store.moveRuleTreeItem(folder("X"), named("Agent"), 1, space);
    store.renameRuleFolder(named("Later"), "Renamed", space);
    EXPECT_EQ(tree.places(), placesOf({{"Agent", at(std::nullopt, 0)},
                                       {"Later", at(std::nullopt, 1)},
                                       {"r", at("Agent", 0)},
                                       {"X", at("Agent", 1)}}));
    // And it can be deleted, with what it holds.
    store.deleteRuleFolder(named("Agent"), space);
    EXPECT_EQ(tree.places(), placesOf({{"Later", at(std::nullopt, 0)}}));
}

TEST_F(RuleFolderTest, RenamingAndSwitchingTouchOnlyTheFoldersOwnRow) {
    tree.folder("F", std::nullopt, 0).breakpoint("r", "F", 0);
    RuleTreeFixture(workspace, other).folder("Foreign", std::nullopt, 0);
    auto before = workspace.changes();
    store.renameRuleFolder(named("F"), "F", space);  // its current name
    store.setRuleFolderEnabled(named("F"), true, space);
    EXPECT_EQ(workspace.changes(), before);
    store.renameRuleFolder(named("F"), "Payments", space);
    store.setRuleFolderEnabled(named("F"), false, space);
    const RuleTree stored = store.ruleTree(space);
    EXPECT_EQ(stored.folder(named("F"))->name, "Payments");
    EXPECT_FALSE(stored.folder(named("F"))->isEnabled);
    EXPECT_TRUE(stored.rule(named("r"))->isEnabled);
    for (const UUID& id : {named("Foreign"), UUID::random()}) {
        EXPECT_EQ(refusal([&] { store.renameRuleFolder(id, "x", space); }), text(Case::ruleFolderUnavailable));
        EXPECT_EQ(refusal([&] { store.setRuleFolderEnabled(id, false, space); }), text(Case::ruleFolderUnavailable));
    }
}

TEST_F(RuleFolderTest, DeletingAFolderTakesEverythingInItAndClosesTheGap) {
    tree.breakpoint("a", std::nullopt, 0).folder("F", std::nullopt, 1).folder("Sub", "F", 0).mapLocal("m", "Sub", 0)
        .rewrite("w", "Sub", 1).breakpoint("b", "F", 1).folder("Empty", std::nullopt, 2).breakpoint("c", std::nullopt, 3);
    store.setMapLocalFileBinding("/m.json", named("m"), space);
    store.deleteRuleFolder(named("F"), space);
    EXPECT_EQ(tree.places(), placesOf({{"a", at(std::nullopt, 0)}, {"Empty", at(std::nullopt, 1)}, {"c", at(std::nullopt, 2)}}));
    EXPECT_EQ(workspace.count<MapLocalFileBindingRecord>(), 0);
    store.deleteRuleFolder(named("Empty"), space);
    EXPECT_EQ(tree.places(), placesOf({{"a", at(std::nullopt, 0)}, {"c", at(std::nullopt, 1)}}));
    EXPECT_EQ(refusal([&] { store.deleteRuleFolder(named("F"), space); }), text(Case::ruleFolderUnavailable));
}

TEST_F(RuleFolderTest, MovingAnItemRenumbersItsNewAndOldParents) {
    struct Move {
        std::string name;
        Item item;
        std::optional<std::string_view> target;
        std::int64_t index;
        std::map<UUID, test::Place> places;
    };
    // Top level: a, F (x, y, z), b.
    const auto build = [](RuleTreeFixture& t) {
        t.breakpoint("a", std::nullopt, 0).folder("F", std::nullopt, 1).breakpoint("x", "F", 0).rewrite("y", "F", 1)
            .mapLocal("z", "F", 2).breakpoint("b", std::nullopt, 2);
    };
    const std::vector<Move> moves = {
        {"second child to index 2 in its folder", rule("y"), "F", 2,
         placesOf({{"a", at(std::nullopt, 0)}, {"F", at(std::nullopt, 1)}, {"b", at(std::nullopt, 2)},
                   {"x", at("F", 0)}, {"z", at("F", 1)}, {"y", at("F", 2)}})},
        {"negative index puts it first", rule("b"), "F", -5,
         placesOf({{"a", at(std::nullopt, 0)}, {"F", at(std::nullopt, 1)}, {"b", at("F", 0)},
                   {"x", at("F", 1)}, {"y", at("F", 2)}, {"z", at("F", 3)}})},
        {"index past the end puts it last", rule("x"), std::nullopt, 99,
         placesOf({{"a", at(std::nullopt, 0)}, {"F", at(std::nullopt, 1)}, {"b", at(std::nullopt, 2)},
                   {"x", at(std::nullopt, 3)}, {"y", at("F", 0)}, {"z", at("F", 1)}})},
        {"a folder to the top", folder("F"), std::nullopt, 0,
         placesOf({{"F", at(std::nullopt, 0)}, {"a", at(std::nullopt, 1)}, {"b", at(std::nullopt, 2)},
                   {"x", at("F", 0)}, {"y", at("F", 1)}, {"z", at("F", 2)}})},
    };
    for (const auto& move : moves) {
        SCOPED_TRACE(move.name);
        WorkspaceDatabase fresh;
        const UUID id = fresh.addSpace(UUID::random());
        RuleTreeFixture t(fresh, id);
        build(t);
        RuleStore(fresh.pool).moveRuleTreeItem(move.item, move.target ? std::optional(named(*move.target)) : std::nullopt,
                                               move.index, id);
        EXPECT_EQ(t.places(), move.places);
    }
}

TEST_F(RuleFolderTest, MovesThatCannotBeMadeWriteNothing) {
    tree.folder("F", std::nullopt, 0).folder("Child", "F", 0).folder("Grandchild", "Child", 0).breakpoint("r", "F", 1);
    RuleTreeFixture(workspace, other).breakpoint("foreign", std::nullopt, 0);
    const std::string itself = "A folder can't move into itself or a folder inside it.";
    EXPECT_EQ(refusal([&] { store.moveRuleTreeItem(folder("F"), named("Grandchild"), 0, space); }), itself);
    EXPECT_EQ(refusal([&] { store.moveRuleTreeItem(folder("F"), named("F"), 0, space); }), itself);
    EXPECT_EQ(refusal([&] { store.moveRuleTreeItem(folder("Nowhere"), named("Missing"), 0, space); }),
              text(Case::ruleTreeItemUnavailable));  // before the target is looked at
    EXPECT_EQ(refusal([&] { store.moveRuleTreeItem(rule("foreign"), std::nullopt, 0, space); }),
              text(Case::ruleTreeItemUnavailable));
    EXPECT_EQ(refusal([&] { store.moveRuleTreeItem(rule("r"), named("Missing"), 0, space); }),
              text(Case::ruleFolderUnavailable));

    // The place it already has writes nothing.
    const auto before = workspace.changes();
    store.moveRuleTreeItem(rule("r"), named("F"), 1, space);
    EXPECT_EQ(workspace.changes(), before);
}

TEST_F(RuleFolderTest, ARuleOfAVanishedFolderMovedToTheTopLosesItsFolder) {
    tree.breakpoint("orphan", "Gone", 0).breakpoint("a", std::nullopt, 0);
    store.moveRuleTreeItem(rule("orphan"), std::nullopt, 5, space);
    EXPECT_EQ(tree.places(), placesOf({{"a", at(std::nullopt, 0)}, {"orphan", at(std::nullopt, 1)}}));
}

TEST_F(RuleFolderTest, PlacingRulesAppendsThemToTheirFolders) {
    // Top level: a, b, F (c), G, d.
    tree.breakpoint("a", std::nullopt, 0).rewrite("b", std::nullopt, 1).folder("F", std::nullopt, 2).mapLocal("c", "F", 0)
        .folder("G", std::nullopt, 3).breakpoint("d", std::nullopt, 4);
    store.placeRules({{named("a"), named("F")}, {named("b"), named("F")}, {named("d"), named("F")}, {named("d"), named("G")},
                      {named("c"), named("F")}},
                     space);
    EXPECT_EQ(tree.places(), placesOf({{"F", at(std::nullopt, 0)},
                                       {"G", at(std::nullopt, 1)},
                                       {"a", at("F", 0)},
                                       {"b", at("F", 1)},
                                       {"c", at("F", 2)},
                                       {"d", at("G", 0)}}));

    // One bad placement, even the last, writes nothing.
    EXPECT_EQ(refusal([&] { store.placeRules({{named("a"), named("G")}, {UUID::random(), named("G")}}, space); }),
              text(Case::ruleTreeItemUnavailable));
    EXPECT_EQ(refusal([&] { store.placeRules({{named("a"), named("Missing")}}, space); }), text(Case::ruleFolderUnavailable));
    const auto before = workspace.changes();
    store.placeRules({}, space);
    EXPECT_EQ(workspace.changes(), before);
}

// --- Normalisation ---------------------------------------------------------

TEST_F(RuleFolderTest, NormalisingNumbersEveryParentInTreeOrder) {
    // Top level: a rule at 0, a folder and a rule at 1 (ordered by id text).
    tree.breakpoint("first", std::nullopt, 0).folder("F", std::nullopt, 1).rewrite("tied", std::nullopt, 1)
        .breakpoint("x", "F", 0).mapLocal("y", "F", 5).rewrite("z", "F", 9);
    const bool folderFirst = named("F").uuidString() < named("tied").uuidString();
    store.normalizeRuleSortOrder();
    EXPECT_EQ(tree.places(), placesOf({{"first", at(std::nullopt, 0)},
                                       {"F", at(std::nullopt, folderFirst ? 1 : 2)},
                                       {"tied", at(std::nullopt, folderFirst ? 2 : 1)},
                                       {"x", at("F", 0)},
                                       {"y", at("F", 1)},
                                       {"z", at("F", 2)}}));
    const auto before = workspace.changes();
    store.normalizeRuleSortOrder();
    EXPECT_EQ(workspace.changes(), before);
}

TEST_F(RuleFolderTest, NormalisingMergesPerKindNumberingOfASpaceWithoutFolders) {
    tree.mapLocal("m0", std::nullopt, 0).mapLocal("m1", std::nullopt, 1).rewrite("w0", std::nullopt, 0)
        .rewrite("w1", std::nullopt, 1).breakpoint("b0", std::nullopt, 0);
    // Only one kind starts at 0 here: no merge, plain renumbering.
    RuleTreeFixture single(workspace, other);
    single.mapLocal("M", std::nullopt, 0).rewrite("W", std::nullopt, 3);
    // A single folder stops the merge.
    const UUID withFolder = workspace.addSpace(UUID::random());
    RuleTreeFixture folded(workspace, withFolder);
    folded.folder("Folder", std::nullopt, 7).mapLocal("fm", std::nullopt, 0).rewrite("fw", std::nullopt, 0);
    store.normalizeRuleSortOrder();
    EXPECT_EQ(tree.places(), placesOf({{"m0", at(std::nullopt, 0)},
                                       {"m1", at(std::nullopt, 1)},
                                       {"w0", at(std::nullopt, 2)},
                                       {"w1", at(std::nullopt, 3)},
                                       {"b0", at(std::nullopt, 4)}}));
    EXPECT_EQ(single.places(), placesOf({{"M", at(std::nullopt, 0)}, {"W", at(std::nullopt, 1)}}));
    const auto places = folded.places();
    EXPECT_EQ(places.at(named("Folder")), at(std::nullopt, 2));  // after the two rules tied at 0
}

TEST(RuleNormalisation, OneFailedSpaceRollsBackTheWholePass) {
    WorkspaceDatabase workspace;
    // Visited first whether the pass walks the rows by insertion or by id.
    const UUID first = workspace.addSpace(*UUID::parse("10000000-0000-4000-8000-000000000000"));
    const UUID last = workspace.addSpace(*UUID::parse("F0000000-0000-4000-8000-000000000000"));
    RuleTreeFixture tree(workspace, first);
    tree.breakpoint("a", std::nullopt, 3).breakpoint("b", std::nullopt, 8);
    RuleTreeFixture(workspace, last).rewrite("c", std::nullopt, 4);
    // A Space someone else shares with this user read-only is left alone.
    const UUID readOnly = workspace.addSpace(UUID::random(), false);
    RuleTreeFixture(workspace, readOnly).breakpoint("d", std::nullopt, 6);
    const RuleStore store(workspace.pool);

    workspace.refuse("UPDATE", "rewriteRuleRecords");
    test::LogCapture log;
    store.normalizeRuleSortOrder();
    EXPECT_TRUE(log.contains("Failed to normalize rule sort order: "));
    EXPECT_EQ(log.count(), 1u);
    EXPECT_EQ(tree.places(), placesOf({{"a", at(std::nullopt, 3)}, {"b", at(std::nullopt, 8)}}));

    workspace.allow("UPDATE", "rewriteRuleRecords");
    store.normalizeRuleSortOrder();
    EXPECT_EQ(tree.places(), placesOf({{"a", at(std::nullopt, 0)}, {"b", at(std::nullopt, 1)}}));
    EXPECT_EQ(RuleTreeFixture(workspace, last).places(), placesOf({{"c", at(std::nullopt, 0)}}));
    EXPECT_EQ(RuleTreeFixture(workspace, readOnly).places(), placesOf({{"d", at(std::nullopt, 6)}}));
}

}  // namespace
}  // namespace vyre
