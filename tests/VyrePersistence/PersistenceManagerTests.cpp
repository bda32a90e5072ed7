#include <gtest/gtest.h>

#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/RuleFolderRecord.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"
#include "WorkspaceContent.hpp"

namespace vyre {
namespace {

using test::LogCapture;
using test::WorkspaceDatabase;
using testing::runOnMain;
using C = StoreCommand;
using R = StoreReply;

BreakpointRule breakpointRule(std::string name) {
    return {UUID::random(), true, std::move(name), "*", std::nullopt, MatchMode::glob, true, false};
}

template <class Error, class F>
Error caught(F&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    throw std::runtime_error("no error of the expected type");
}

struct Fixture {
    WorkspaceDatabase workspace;
    UUID space = workspace.addSpace(UUID::random());
    std::shared_ptr<PersistenceManager> manager = std::make_shared<PersistenceManager>(workspace.pool);
    std::vector<std::string> sent;

    void answerWith(StoreReply reply) {
        manager->setRemoteHandler([this, reply](const StoreCommand& command) {
            sent.emplace_back(wire::caseName(command));
            return reply;
        });
    }
};

TEST(PersistenceManager, WithoutAHandlerItWritesThroughItsOwnExecutor) {
    Fixture f;
    const auto first = breakpointRule("First");
    const auto second = breakpointRule("Second");
    runOnMain(f.manager->replaceBreakpointRules({first}, f.space));
    const auto stored = runOnMain(f.manager->replaceBreakpointRules({second, first}, f.space));
    // Kept rules keep their place in the tree; new ones go to the end.
    EXPECT_EQ(stored, (std::vector<BreakpointRule>{first, second}));
    EXPECT_EQ(runOnMain(f.manager->loadBreakpointRules(f.space)), stored);

    const Space created = runOnMain(f.manager->createPersonalSpace({UUID::random(), "New", "#000000", 4, Date{1}, false},
                                                                   SharedBytes::copying("theme")));
    EXPECT_EQ(runOnMain(f.manager->loadSpaces()).back(), created);
    EXPECT_EQ(runOnMain(f.manager->loadSpaceThemes()).at(created.id), Blob("theme"));
    EXPECT_EQ(runOnMain(f.manager->deletePersonalSpace(created.id)).size(), 2u);
}

TEST(PersistenceManager, WithAHandlerEveryWriteGoesToItAndReadsStayLocal) {
    Fixture f;
    const auto rule = breakpointRule("Local");
    runOnMain(f.manager->replaceBreakpointRules({rule}, f.space));

    f.answerWith(R::done());
    runOnMain(f.manager->saveBreakpointRules({}, f.space));
    runOnMain(f.manager->renameRuleFolder(UUID::random(), "x", f.space));
    runOnMain(f.manager->saveActiveSpaceId(f.space));
    runOnMain(f.manager->ensureDefaultSpace());
    EXPECT_EQ(f.sent, (std::vector<std::string>{"saveBreakpointRules", "renameRuleFolder", "saveActiveSpaceId",
                                                "ensureDefaultSpace"}));
    EXPECT_EQ(runOnMain(f.manager->breakpointRules(f.space)), std::vector<BreakpointRule>{rule});
    EXPECT_EQ(runOnMain(f.manager->loadActiveSpaceId()), Space::defaultID);

    // Captures follow the same route.
    f.sent.clear();
    f.manager->captureStore().deleteRun(UUID::random());
    EXPECT_EQ(f.sent, std::vector<std::string>{"captureDeleteRun"});

    // Without the handler the next write is local again.
    f.manager->setRemoteHandler(std::nullopt);
    EXPECT_FALSE(f.manager->remoteHandler());
    runOnMain(f.manager->saveActiveSpaceId(f.space));
    EXPECT_EQ(runOnMain(f.manager->loadActiveSpaceId()), f.space);
    EXPECT_EQ(f.sent, std::vector<std::string>{"captureDeleteRun"});
}

TEST(PersistenceManager, RepliesOfTheWrongCaseAndFailuresFromTheCore) {
    Fixture f;
    f.answerWith(R::done());
    const auto unexpected = caught<StoreUnavailable>([&] { runOnMain(f.manager->replaceRewriteRules({}, f.space)); });
    EXPECT_EQ(unexpected.message(), StoreUnavailable::unexpectedReply);
    EXPECT_THROW(runOnMain(f.manager->reorderSpacePreferences({})), StoreUnavailable);

    f.answerWith({R::Failed{StoreFailure(StoreFailure::Rule{RulePersistenceError::Case::agentFolderIsFixed})}});
    const auto rule = caught<RulePersistenceError>([&] { runOnMain(f.manager->renameRuleFolder(UUID::random(), "x", f.space)); });
    EXPECT_EQ(rule.value(), RulePersistenceError::Case::agentFolderIsFixed);

    f.answerWith({R::Failed{StoreFailure(StoreFailure::Other{"The core is busy."})}});
    EXPECT_EQ(caught<StoreUnavailable>([&] { runOnMain(f.manager->renameRuleFolder(UUID::random(), "x", f.space)); }).message(),
              "The core is busy.");
    EXPECT_NO_THROW(runOnMain(f.manager->saveMutedHosts({"a.test"}, f.space)));
    EXPECT_THROW(runOnMain(f.manager->persistMutedHosts({"a.test"}, f.space)), StoreUnavailable);
}

TEST(PersistenceManager, ARouteToTheCoreLeavesTheSameRowsAsALocalRun) {
    Fixture local;
    Fixture remote;
    StoreExecutor core(remote.workspace.pool);
    local.manager->setRemoteHandler([&](const StoreCommand& command) {
        // What crosses the storage channel: the command's JSON form.
        return core.reply(decodeJSON<StoreCommand>(encodeJSON(command)));
    });
    Fixture alone;

    for (Fixture* f : {&local, &alone}) {
        const UUID space = f == &local ? remote.space : alone.space;
        runOnMain(f->manager->persistMutedHosts({"Ads.Example.com."}, space));
        runOnMain(f->manager->createRuleFolder(UUID::nameBased("folder"), "Mocks", std::nullopt, false, space));
        const auto missing = caught<RulePersistenceError>(
            [&] { runOnMain(f->manager->deleteRuleFolder(UUID::nameBased("nothing"), space)); });
        EXPECT_EQ(missing.value(), RulePersistenceError::Case::ruleFolderUnavailable);
    }
    EXPECT_EQ(local.workspace.count<MutedHostRecord>(), 0);
    EXPECT_EQ(remote.workspace.rows<MutedHostRecord>().at(0).host, alone.workspace.rows<MutedHostRecord>().at(0).host);
    EXPECT_EQ(remote.workspace.count<RuleFolderRecord>(), 1);
    EXPECT_EQ(alone.workspace.count<RuleFolderRecord>(), 1);
}

TEST(PersistenceManager, UnreadableDatabases) {
    Fixture f;
    f.workspace.pool->writeWithoutTransaction([](Database& db) {
        db.execute("ALTER TABLE \"configurationRecords\" RENAME TO \"lostConfigurationRecords\"");
        db.execute("ALTER TABLE \"breakpointRuleRecords\" RENAME TO \"lostBreakpointRuleRecords\"");
    });
    LogCapture log;
    EXPECT_EQ(runOnMain(f.manager->loadActiveSpaceId()), Space::defaultID);
    EXPECT_THROW(runOnMain(f.manager->loadRuleTree(f.space)), DatabaseError);
    // A rule list that cannot be read is never read as no rules.
    EXPECT_THROW(runOnMain(f.manager->loadBreakpointRules(f.space)), DatabaseError);
    EXPECT_TRUE(log.contains("Failed to load breakpoint rules: "));
    EXPECT_TRUE(runOnMain(f.manager->loadRuleDigests(f.space)).empty());
}

TEST(PersistenceManager, MadeOverADatabaseItWritesNothingAndATemporaryOneHoldsTheDefaultSpace) {
    WorkspaceDatabase workspace;
    const auto before = workspace.changes();
    { PersistenceManager manager(workspace.pool); }
    EXPECT_EQ(workspace.changes(), before);

    const auto temporary = runOnMain(PersistenceManager::makeTemporary());
    const auto spaces = runOnMain(temporary->spaces());
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_TRUE(spaces[0].isDefault());
    const auto path = temporary->database()->path();
    EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace vyre
