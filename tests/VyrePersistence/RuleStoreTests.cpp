#include <gtest/gtest.h>

#include "RuleTreeFixture.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyrePersistence/Rules/RulePersistenceError.hpp"
#include "VyrePersistence/Rules/RuleStore.hpp"
#include "VyrePersistence/Spaces/SpacePersistenceError.hpp"

namespace vyre {
namespace {

using test::at;
using test::named;
using test::placesOf;
using test::RuleTreeFixture;
using test::WorkspaceDatabase;
using RuleErrorCase = RulePersistenceError::Case;

BreakpointRule breakpoint(std::string_view name, bool interceptResponse = false) {
    return {named(name), true, std::string(name), "*", std::nullopt, MatchMode::glob, true, interceptResponse};
}

MapLocalRule fileRule(std::string_view name, std::string path) {
    MapLocalRule rule;
    rule.id = named(name);
    rule.name = std::string(name);
    rule.responseSource = ResponseSource::localFile;
    rule.localPath = std::move(path);
    return rule;
}

MapLocalRule inlineRule(std::string_view name, std::string path = {}) {
    MapLocalRule rule = fileRule(name, std::move(path));
    rule.responseSource = ResponseSource::inlineBody;
    rule.responseBody = "{}";
    return rule;
}

std::vector<std::string> namesOf(const auto& rules) {
    std::vector<std::string> names;
    for (const auto& rule : rules) names.push_back(rule.name);
    return names;
}

template <class F>
RuleErrorCase ruleError(F&& call) {
    try {
        call();
    } catch (const RulePersistenceError& error) {
        return error.value();
    }
    ADD_FAILURE() << "no rule store error";
    return RuleErrorCase::duplicateRuleIdentifier;
}

class RuleStoreTest : public ::testing::Test {
protected:
    WorkspaceDatabase workspace;
    UUID space = workspace.addSpace(UUID::random());
    UUID other = workspace.addSpace(UUID::random());
    RuleStore store{workspace.pool};
    RuleTreeFixture tree{workspace, space};
};

TEST_F(RuleStoreTest, KeptRulesTakeTheTreePlacesOfTheirRankAndNewOnesGoLast) {
    // Top level: A, folder X (B, then a rewrite rule R), C.
    tree.breakpoint("A", std::nullopt, 0).folder("X", std::nullopt, 1).breakpoint("B", "X", 0).rewrite("R", "X", 1)
        .breakpoint("C", std::nullopt, 2);
    auto changed = breakpoint("A", true);  // A's content changes too
    const auto stored = store.replaceBreakpointRules({breakpoint("C"), changed, breakpoint("B"), breakpoint("D")}, space);

    EXPECT_EQ(tree.places(), placesOf({{"C", at(std::nullopt, 0)},
                                       {"X", at(std::nullopt, 1)},
                                       {"B", at(std::nullopt, 2)},
                                       {"D", at(std::nullopt, 3)},
                                       {"A", at("X", 0)},
                                       {"R", at("X", 1)}}));
    // The stored rules in tree order, with the new content.
    EXPECT_EQ(namesOf(stored), (std::vector<std::string>{"C", "A", "B", "D"}));
    EXPECT_TRUE(stored[1].interceptResponse);
    EXPECT_EQ(store.loadBreakpointRules(space), stored);

    // The same list again writes nothing.
    const auto before = workspace.changes();
    EXPECT_EQ(store.replaceBreakpointRules(stored, space), stored);
    EXPECT_EQ(workspace.changes(), before);
}

TEST_F(RuleStoreTest, AListThatCannotBeStoredWritesNothing) {
    tree.breakpoint("A", std::nullopt, 0);
    RuleTreeFixture(workspace, other).breakpoint("Foreign", std::nullopt, 0);
    const auto before = workspace.changes();

    EXPECT_EQ(ruleError([&] { store.replaceBreakpointRules({breakpoint("N"), breakpoint("N")}, space); }),
              RuleErrorCase::duplicateRuleIdentifier);
    EXPECT_EQ(ruleError([&] { store.replaceBreakpointRules({breakpoint("A"), breakpoint("N"), breakpoint("Foreign")}, space); }),
              RuleErrorCase::ruleBelongsToAnotherSpace);
    EXPECT_EQ(workspace.changes(), before);
    EXPECT_EQ(namesOf(store.loadBreakpointRules(space)), (std::vector<std::string>{"A"}));

    // The best-effort form only logs it.
    test::LogCapture log;
    store.saveBreakpointRules({breakpoint("N"), breakpoint("N")}, space);
    store.saveRewriteRules({}, UUID::random());
    EXPECT_TRUE(log.contains("RuleStore"));
    EXPECT_TRUE(log.contains("Failed to save breakpoint rules: The rule list contains a duplicate identifier."));
    EXPECT_TRUE(log.contains("Failed to save rewrite rules: The Space is no longer available."));
    EXPECT_EQ(workspace.changes(), before);
}

TEST_F(RuleStoreTest, AnEmptyListDeletesTheKindAndClosesEveryGap) {
    tree.folder("X", std::nullopt, 0).mapLocal("M1", "X", 0).rewrite("R", "X", 1).mapLocal("M2", "X", 2)
        .mapLocal("M3", std::nullopt, 1).breakpoint("B", std::nullopt, 2);
    store.setMapLocalFileBinding("/tmp/m1.json", named("M1"), space);
    store.setMapLocalSchemas({{named("M1"), Blob("openapi")}}, space);

    EXPECT_TRUE(store.replaceMapLocalRules({}, space).empty());
    EXPECT_EQ(tree.places(), placesOf({{"X", at(std::nullopt, 0)}, {"R", at("X", 0)}, {"B", at(std::nullopt, 1)}}));
    EXPECT_EQ(workspace.count<MapLocalFileBindingRecord>(), 0);
    EXPECT_EQ(workspace.count<MapLocalRuleSchemaRecord>(), 0);
}

TEST_F(RuleStoreTest, SavingMapLocalRulesBindsFileRulesWithTheirPathAsGiven) {
    tree.mapLocal("Kept", std::nullopt, 0);
    store.setMapLocalFileBinding("/old.json", named("Kept"), space);
    store.setMapLocalSchemas({{named("Kept"), Blob("schema")}}, space);

    store.saveMapLocalRules({fileRule("Kept", "  /data/orders.json \n"), fileRule("Blank", " \n\t"),
                             inlineRule("Inline", "/ignored.json"), fileRule("New", "/new.json")},
                            space);
    std::map<UUID, std::string> bindings;
    for (const auto& binding : workspace.rows<MapLocalFileBindingRecord>()) bindings[binding.id] = binding.localPath;
    EXPECT_EQ(bindings, (std::map<UUID, std::string>{{named("Kept"), "  /data/orders.json \n"}, {named("New"), "/new.json"}}));
    // The kept rule was updated in place: its schema survives.
    EXPECT_EQ(store.mapLocalSchema(named("Kept")), Blob("schema"));
    const auto loaded = store.loadMapLocalRules(space);
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(loaded[0].localPath, "  /data/orders.json \n");
    EXPECT_EQ(loaded[1].localPath, "");
    EXPECT_EQ(loaded[2].localPath, "");
}

TEST_F(RuleStoreTest, AFileBindingNeedsAFileRuleOfTheSpace) {
    tree.mapLocal("File", std::nullopt, 0).mapLocal("Inline", std::nullopt, 1, ResponseSource::inlineBody);
    RuleTreeFixture(workspace, other).mapLocal("Foreign", std::nullopt, 0);
    workspace.pool->write([](Database& db) { insertRecord(db, MapLocalFileBindingRecord{named("Foreign"), "/foreign"}); });

    EXPECT_EQ(store.setMapLocalFileBinding(" /a.json", named("File"), space).localPath, " /a.json");
    EXPECT_EQ(store.mapLocalFileBinding(named("File"), space), " /a.json");
    const auto before = workspace.changes();
    EXPECT_EQ(store.setMapLocalFileBinding(" /a.json", named("File"), space).localPath, " /a.json");
    EXPECT_EQ(workspace.changes(), before);  // the same path writes nothing
    EXPECT_EQ(store.setMapLocalFileBinding("  ", named("File"), space).localPath, "");
    EXPECT_EQ(store.mapLocalFileBinding(named("File"), space), std::nullopt);

    EXPECT_EQ(store.setMapLocalFileBinding(std::nullopt, named("Inline"), space).localPath, "");
    EXPECT_EQ(ruleError([&] { store.setMapLocalFileBinding("/b.json", named("Inline"), space); }),
              RuleErrorCase::mapLocalRuleRequiresLocalFile);
    EXPECT_EQ(ruleError([&] { store.setMapLocalFileBinding(std::nullopt, named("Foreign"), space); }),
              RuleErrorCase::mapLocalRuleUnavailable);
    EXPECT_EQ(ruleError([&] { store.mapLocalFileBinding(named("Foreign"), space); }), RuleErrorCase::mapLocalRuleUnavailable);
    EXPECT_EQ(ruleError([&] { store.setMapLocalFileBinding("/c", UUID::random(), space); }), RuleErrorCase::mapLocalRuleUnavailable);
    EXPECT_EQ(store.mapLocalFileBinding(named("Foreign"), other), "/foreign");
}

TEST_F(RuleStoreTest, SchemasAttachOnlyToTheSpacesMapLocalRules) {
    tree.mapLocal("M", std::nullopt, 0).rewrite("R", std::nullopt, 1);
    store.setMapLocalSchemas({{named("M"), Blob("v1")}, {named("R"), Blob("x")}, {UUID::random(), Blob("y")}}, space);
    EXPECT_EQ(store.mapLocalSchemas(space), (std::unordered_map<UUID, Blob>{{named("M"), Blob("v1")}}));
    EXPECT_EQ(workspace.count<MapLocalRuleSchemaRecord>(), 1);
    store.setMapLocalSchemas({{named("M"), std::nullopt}}, space);
    EXPECT_EQ(store.mapLocalSchema(named("M")), std::nullopt);
}

TEST_F(RuleStoreTest, DigestsAndCountsFollowTheTree) {
    EXPECT_TRUE(store.countRulesBySpace().empty());
    tree.breakpoint("b1", std::nullopt, 0).folder("F", std::nullopt, 1).breakpoint("b2", "F", 0).rewrite("r1", std::nullopt, 2)
        .mapLocal("m2", "F", 1).mapLocal("m1", std::nullopt, 3);
    RuleTreeFixture(workspace, other).rewrite("elsewhere", std::nullopt, 0);
    const std::vector<RuleDigest> expected = {{RuleTree::Kind::mapLocal, "m2"},   {RuleTree::Kind::mapLocal, "m1"},
                                              {RuleTree::Kind::rewrite, "r1"},    {RuleTree::Kind::breakpoint, "b1"},
                                              {RuleTree::Kind::breakpoint, "b2"}};
    EXPECT_EQ(store.loadRuleDigests(space), expected);
    EXPECT_EQ(store.countRulesBySpace(), (std::unordered_map<UUID, std::int64_t>{{space, 5}, {other, 1}}));
}

TEST_F(RuleStoreTest, ASpaceThatMayNotBeWrittenKeepsItsRulesAndFolders) {
    // Not created here and not known to the sync engine: someone else's.
    const UUID shared = workspace.addSpace(UUID::random(), false);
    RuleTreeFixture(workspace, shared).folder("F", std::nullopt, 0).breakpoint("b", "F", 0);
    const auto before = workspace.changes();
    const auto readOnly = [](auto&& call) {
        try {
            call();
        } catch (const SpacePersistenceError& error) {
            return error.value() == SpacePersistenceError::Case::workspaceReadOnly;
        }
        return false;
    };
    EXPECT_TRUE(readOnly([&] { store.replaceBreakpointRules({}, shared); }));
    EXPECT_TRUE(readOnly([&] { store.setMapLocalSchemas({}, shared); }));
    EXPECT_TRUE(readOnly([&] { store.createRuleFolder(UUID::random(), "New", std::nullopt, false, shared); }));
    EXPECT_TRUE(readOnly([&] { store.renameRuleFolder(named("F"), "G", shared); }));
    EXPECT_TRUE(readOnly([&] { store.setRuleFolderEnabled(named("F"), false, shared); }));
    EXPECT_TRUE(readOnly([&] { store.deleteRuleFolder(named("F"), shared); }));
    EXPECT_TRUE(readOnly([&] { store.moveRuleTreeItem(RuleTree::Item::leaf(named("b")), std::nullopt, 0, shared); }));
    EXPECT_TRUE(readOnly([&] { store.placeRules({{named("b"), named("F")}}, shared); }));
    EXPECT_EQ(workspace.changes(), before);
    // Muted hosts are the user's own.
    store.persistMutedHosts({"ads.test"}, shared);
    EXPECT_EQ(store.loadMutedHosts(shared), (std::set<std::string>{"ads.test"}));
}

TEST_F(RuleStoreTest, MutedHostsAreStoredNormalisedOncePerSpace) {
    store.saveMutedHosts({"  API.Example.COM..\n", "api.example.com", "...", " \t", "cdn.test"}, space);
    store.saveMutedHosts({"api.example.com"}, other);
    EXPECT_EQ(store.loadMutedHosts(space), (std::set<std::string>{"api.example.com", "cdn.test"}));
    const auto rows = workspace.rows<MutedHostRecord>();
    EXPECT_EQ(rows.size(), 3u);  // the same host in two Spaces: two ids
    const auto before = workspace.changes();
    store.saveMutedHosts({"cdn.test", "API.example.com"}, space);
    EXPECT_EQ(workspace.changes(), before);
    store.saveMutedHosts({"..", " "}, space);
    EXPECT_TRUE(store.loadMutedHosts(space).empty());
    EXPECT_EQ(store.loadMutedHosts(other), (std::set<std::string>{"api.example.com"}));

    workspace.refuse("INSERT", "privateMutedHostRecords");
    EXPECT_THROW(store.persistMutedHosts({"x.test"}, space), DatabaseError);
    test::LogCapture log;
    EXPECT_NO_THROW(store.saveMutedHosts({"x.test"}, space));
    EXPECT_TRUE(log.contains("Failed to save muted hosts: "));
    EXPECT_TRUE(store.loadMutedHosts(space).empty());
}

}  // namespace
}  // namespace vyre
