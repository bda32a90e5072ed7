#include <gtest/gtest.h>

#include "MigratedDatabase.hpp"
#include "Platform/Database/TableRecord.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "VyreDatabase/Records/BreakpointRuleRecord.hpp"
#include "VyreDatabase/Records/MapLocalRuleRecord.hpp"
#include "VyreDatabase/Records/RewriteRuleRecord.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreDatabase/Stores/RuleReads.hpp"
#include "VyreFoundation/Spaces/Space.hpp"

namespace vyre {
namespace {

UUID id(std::string_view text) { return *UUID::parse(text); }

const UUID kSpace = id("aaaaaaaa-0000-4000-8000-00000000000a");
const UUID kOther = id("bbbbbbbb-0000-4000-8000-00000000000b");
const UUID kOuter = id("f1000000-0000-4000-8000-000000000001");
const UUID kOff = id("f2000000-0000-4000-8000-000000000002");  // a switched-off folder inside kOuter

// A Space with two folders and rules of every kind in and around them.
void seed(Database& db) {
    for (const UUID& space : {kSpace, kOther})
        db.execute(R"(INSERT INTO "spaceRecords" VALUES (?, 'S', '#FF9500', 1, 0, 0))", space);
    insertRecord(db, RuleFolderRecord{kOuter, kSpace, std::nullopt, "Outer", true, 1, false, 0});
    insertRecord(db, RuleFolderRecord{kOff, kSpace, kOuter, "Off", false, 0, false, 0});
    insertRecord(db, RuleFolderRecord{UUID::random(), kOther, std::nullopt, "Elsewhere", true, 0, false, 0});

    const auto breakpoint = [&](std::string_view ruleID, std::string name, std::optional<UUID> folder,
                                std::int64_t sortOrder, std::string mode, UUID space = kSpace) {
        insertRecord(db, BreakpointRuleRecord{{id(ruleID), space, folder, true, std::move(name), "*", std::nullopt,
                                               std::move(mode)},
                                              true,
                                              false,
                                              sortOrder});
    };
    breakpoint("b0000000-0000-4000-8000-000000000002", "top tie B", std::nullopt, 5, "regex");
    breakpoint("b0000000-0000-4000-8000-000000000001", "top tie A", std::nullopt, 5, "Regex");
    breakpoint("b0000000-0000-4000-8000-000000000003", "in off", kOff, 0, "glob");
    breakpoint("b0000000-0000-4000-8000-000000000004", "lost folder", UUID::random(), 0, "");
    breakpoint("b0000000-0000-4000-8000-000000000005", "other Space", std::nullopt, 0, "glob", kOther);

    const auto mapLocal = [&](std::string_view ruleID, std::optional<std::string> body, std::optional<std::int64_t> limit,
                              std::string headers, std::string source, UUID space = kSpace) {
        insertRecord(db, MapLocalRuleRecord{{id(ruleID), space, kOuter, true, "m", "*", "GET", "glob"},
                                            std::move(source),
                                            body ? std::optional<Blob>(Blob(*body)) : std::nullopt,
                                            "application/json",
                                            299,
                                            Blob(headers),
                                            0,
                                            limit});
    };
    mapLocal("c0000000-0000-4000-8000-000000000001", std::string(), 0, R"([["A","1"],["x"],["B","2"]])", "inlineBody");
    mapLocal("c0000000-0000-4000-8000-000000000002", std::string("\xFF\xFE", 2), -5, "garbage", "localFile");
    mapLocal("c0000000-0000-4000-8000-000000000003", std::nullopt, 1000, "[]", "somewhere");
    mapLocal("c0000000-0000-4000-8000-000000000004", std::nullopt, std::nullopt, "[]", "inlineBody");
    mapLocal("c0000000-0000-4000-8000-000000000009", std::nullopt, 3, "[]", "inlineBody", kOther);
    insertRecord(db, MapLocalFileBindingRecord{id("c0000000-0000-4000-8000-000000000002"), "/home/dev/mock.json"});
    insertRecord(db, MapLocalFileBindingRecord{id("c0000000-0000-4000-8000-000000000009"), "/elsewhere.json"});
    insertRecord(db, MapLocalRuleSchemaRecord{id("c0000000-0000-4000-8000-000000000001"), Blob(std::string("openapi"))});

    insertRecord(db, RewriteRuleRecord{{id("d0000000-0000-4000-8000-000000000001"), kSpace, std::nullopt, true, "good",
                                        std::nullopt, std::nullopt, "glob"},
                                       Blob(std::string(R"([{"id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0",
                                           "type":"addHeader","phase":"request","headerName":"X","headerValue":"1",
                                           "bodyContent":"","findPattern":"","replaceString":"","statusCode":0,
                                           "useRegex":false}])")),
                                       1});
    insertRecord(db, RewriteRuleRecord{{id("d0000000-0000-4000-8000-000000000002"), kSpace, std::nullopt, false, "bad",
                                        std::nullopt, std::nullopt, "glob"},
                                       Blob(std::string(R"([{"id":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","type":"addHeader"}])")),
                                       0});
}

std::vector<std::string> names(const auto& rules) {
    std::vector<std::string> found;
    for (const auto& rule : rules) found.push_back(rule.name);
    return found;
}

TEST(RuleReads, ActiveRulesFollowTheTreeAndReadEveryStoredValueLeniently) {
    Database db = test::openMigratedDatabase();
    seed(db);
    const ActiveRules rules = RuleReads::activeRules(kSpace, db);

    // Breakpoints in tree order: the rule of a lost folder at the top level (0),
    // the folders' (1), then two with equal positions (5) by id text.
    EXPECT_EQ(names(rules.breakpoints), (std::vector<std::string>{"lost folder", "in off", "top tie A", "top tie B"}));
    EXPECT_EQ(rules.breakpoints[2].matchMode, MatchMode::glob);  // "Regex"
    EXPECT_EQ(rules.breakpoints[3].matchMode, MatchMode::regex);
    EXPECT_TRUE(rules.breakpoints[1].isEnabled);  // its own switch; the folder is off
    const auto applied = rules.tree.appliedRules(RuleTree::Kind::breakpoint);
    ASSERT_EQ(applied.size(), 4u);
    EXPECT_FALSE(applied[1].isActive);
    EXPECT_TRUE(applied[0].isActive && applied[2].isActive && applied[3].isActive);

    ASSERT_EQ(rules.mapLocal.size(), 4u);
    const auto& inlineRule = rules.mapLocal[0];
    EXPECT_EQ(inlineRule.responseBody, "");
    EXPECT_EQ(inlineRule.matchLimit, 1);
    EXPECT_EQ(inlineRule.responseHeaders, (HeaderPairs{{"A", "1"}, {"B", "2"}}));
    EXPECT_EQ(inlineRule.localPath, "");
    EXPECT_EQ(inlineRule.responseSource, ResponseSource::inlineBody);
    const auto& fileRule = rules.mapLocal[1];
    EXPECT_EQ(fileRule.responseBody, std::nullopt);  // not UTF-8
    EXPECT_EQ(fileRule.matchLimit, 1);
    EXPECT_TRUE(fileRule.responseHeaders.empty());
    EXPECT_EQ(fileRule.localPath, "/home/dev/mock.json");
    EXPECT_EQ(fileRule.statusCode, 299);
    EXPECT_EQ(rules.mapLocal[2].matchLimit, 999);
    EXPECT_EQ(rules.mapLocal[2].responseSource, ResponseSource::localFile);
    EXPECT_EQ(rules.mapLocal[3].matchLimit, std::nullopt);

    EXPECT_EQ(names(rules.rewrite), (std::vector<std::string>{"bad", "good"}));
    EXPECT_TRUE(rules.rewrite[0].actions.empty());
    EXPECT_EQ(rules.rewrite[1].actions.size(), 1u);

    EXPECT_EQ(RuleReads::mapLocalSchemas(kSpace, db),
              (std::unordered_map<UUID, Blob>{{id("c0000000-0000-4000-8000-000000000001"), Blob(std::string("openapi"))}}));
    EXPECT_EQ(RuleReads::limitedMapLocalRuleIDs(db),
              (std::unordered_set<UUID>{id("c0000000-0000-4000-8000-000000000001"),
                                        id("c0000000-0000-4000-8000-000000000002"),
                                        id("c0000000-0000-4000-8000-000000000003"),
                                        id("c0000000-0000-4000-8000-000000000009")}));
}

TEST(RuleReads, AnEmptySpaceAndAnOldTreeReadAsSuch) {
    Database db = test::openMigratedDatabase();
    seed(db);
    const ActiveRules empty = RuleReads::activeRules(Space::defaultID, db);
    EXPECT_TRUE(empty.breakpoints.empty() && empty.mapLocal.empty() && empty.rewrite.empty());
    EXPECT_TRUE(empty.tree.ordered().empty());

    // A tree from before the rule was added lists it last.
    const RuleTree old = RuleReads::ruleTree(kSpace, db);
    insertRecord(db, BreakpointRuleRecord{{UUID::random(), kSpace, std::nullopt, true, "new", "*", std::nullopt, "glob"},
                                          true,
                                          false,
                                          -100});
    EXPECT_EQ(names(RuleReads::breakpointRules(kSpace, db, old)).back(), "new");
    EXPECT_EQ(names(RuleReads::breakpointRules(kSpace, db)).front(), "new");
}

TEST(RuleReads, MainThreadCodeAwaitsThemOnThePool) {
    const auto pool = VyreDatabase::openTemporaryDatabase();
    pool->write([](Database& db) { seed(db); });
    std::optional<ActiveRules> read;
    spawnOnMain([&]() -> Task<void> {
        read = co_await pool->asyncRead([](Database& db) { return RuleReads::activeRules(kSpace, db); });
    });
    MainExecutor::shared().runUntil([&] { return read.has_value(); });
    EXPECT_EQ(read->breakpoints.size(), 4u);
    const auto path = pool->path();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

}  // namespace
}  // namespace vyre
