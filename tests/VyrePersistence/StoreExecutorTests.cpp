#include <gtest/gtest.h>

#include <functional>

#include "CaptureFixture.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "StoreSamples.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreDatabase/Records/MutedHostRecords.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyrePersistence/Executor/StoreExecutor.hpp"
#include "WorkspaceContent.hpp"

namespace vyre {
namespace {

using test::LogCapture;
using test::WorkspaceDatabase;
using C = StoreCommand;
using R = StoreReply;

// "done", "spaces", ... and for a failure "failed/<case>: <text>".
std::string describe(const StoreReply& reply) {
    if (const StoreFailure* failure = reply.failure()) {
        const auto name = std::visit([](const auto& value) { return std::string(wire::caseKey<std::decay_t<decltype(value)>>()); },
                                     failure->value());
        // A database error's text without the statement it names.
        const std::string text = failure->what();
        return "failed/" + name + ": " + text.substr(0, text.find(" - while executing"));
    }
    return std::string(wire::caseName(reply));
}

struct ExecutorFixture {
    WorkspaceDatabase workspace;
    StoreExecutor executor{workspace.pool};
    UUID space = storesamples::kSpace;     // made by the table's own commands
    UUID elsewhere = workspace.addSpace(UUID::random(), false);  // not made here: read-only
    UUID doomed = workspace.addSpace(UUID::random());
    UUID folder = UUID::random();
    UUID agentFolder = UUID::random();
    UUID collection = UUID::random();
    CaptureRunRecord run = test::recordedRun(storesamples::kSpace);
    HttpTransactionRecord transaction = test::requestRow(run.id, 1);
    BreakpointRule breakpoint{UUID::random(), true, "Hold", "*", std::nullopt, MatchMode::glob, true, false};
    MapLocalRule mapLocal = [] {
        MapLocalRule rule;
        rule.id = UUID::random();
        rule.name = "Mock";
        rule.responseSource = ResponseSource::localFile;
        return rule;
    }();
    RewriteRule rewrite = [] {
        RewriteRule rule;
        rule.id = UUID::random();
        rule.name = "Stage";
        return rule;
    }();
};

Space sampleSpace(const UUID& id, std::string name) { return {id, std::move(name), "#FF9500", 3, Date{700000000}, false}; }

struct Row {
    std::string name;
    std::function<StoreCommand(ExecutorFixture&)> command;
    std::string reply;
    std::function<void(ExecutorFixture&)> prepare = nullptr;  // run first; the refusal it sets up is lifted after
};

TEST(StoreExecutor, EveryCommandAnswersItsReplyAgainstARealDatabase) {
    using E = SpacePersistenceError;
    const std::string readOnly = "failed/space: " + std::string(E(E::Case::workspaceReadOnly).what());
    const std::string unavailable = "failed/space: " + std::string(E(E::Case::spaceUnavailable).what());
    const auto refuse = [](std::string event, std::string table) {
        return [=](ExecutorFixture& f) { f.workspace.refuse(event, table); };
    };

    const std::vector<Row> rows = {
        // configuration
        {"saveConfiguration", [](ExecutorFixture&) { return C{C::SaveConfiguration{storesamples::sampleConfiguration()}}; }, "done"},
        {"saveConfiguration refused: still done", [](ExecutorFixture&) { return C{C::SaveConfiguration{{}}}; }, "done",
         refuse("INSERT", "configurationRecords")},
        {"persistConfiguration", [](ExecutorFixture&) { return C{C::PersistConfiguration{storesamples::sampleConfiguration()}}; }, "done"},
        {"persistConfiguration refused", [](ExecutorFixture&) { return C{C::PersistConfiguration{{}}}; },
         "failed/other: SQLite error 1811: refused by the test", refuse("INSERT", "configurationRecords")},
        {"saveActiveSpaceId", [](ExecutorFixture& f) { return C{C::SaveActiveSpaceId{f.doomed}}; }, "done"},
        {"persistActiveSpaceId", [](ExecutorFixture& f) { return C{C::PersistActiveSpaceId{f.doomed}}; }, "done"},

        // Spaces
        {"saveSpace", [](ExecutorFixture& f) { return C{C::SaveSpace{sampleSpace(f.space, "Checkout")}}; }, "done"},
        {"saveSpace read-only", [](ExecutorFixture& f) { return C{C::SaveSpace{sampleSpace(f.elsewhere, "Mine")}}; }, readOnly},
        {"saveSpaceMetadata", [](ExecutorFixture& f) { return C{C::SaveSpaceMetadata{sampleSpace(f.space, "Cart")}}; }, "space"},
        {"saveSpaceMetadata read-only", [](ExecutorFixture& f) { return C{C::SaveSpaceMetadata{sampleSpace(f.elsewhere, "x")}}; }, readOnly},
        {"saveSpaceTheme", [](ExecutorFixture& f) { return C{C::SaveSpaceTheme{storesamples::bytes("t1"), f.space}}; }, "done"},
        {"saveSpaceTheme of no Space", [](ExecutorFixture&) { return C{C::SaveSpaceTheme{storesamples::bytes("t"), UUID::random()}}; },
         unavailable},
        {"saveSpaceThemeData", [](ExecutorFixture& f) { return C{C::SaveSpaceThemeData{storesamples::bytes("t2"), f.space}}; }, "space"},
        {"createPersonalSpace", [](ExecutorFixture&) { return C{C::CreatePersonalSpace{sampleSpace(UUID::random(), "New"), storesamples::bytes("t")}}; },
         "space"},
        {"createPersonalSpace taken", [](ExecutorFixture& f) { return C{C::CreatePersonalSpace{sampleSpace(f.space, "Again"), {}}}; },
         unavailable},
        {"saveSpaceThemeCommand", [](ExecutorFixture& f) { return C{C::SaveSpaceThemeCommand{std::nullopt, f.space}}; }, "theme"},
        {"deleteSpace default", [](ExecutorFixture&) { return C{C::DeleteSpace{Space::defaultID}}; },
         "failed/space: " + std::string(E(E::Case::defaultSpaceCannotBeDeleted).what())},
        {"deleteSpace not made here", [](ExecutorFixture& f) { return C{C::DeleteSpace{f.elsewhere}}; },
         "failed/space: " + std::string(E(E::Case::sharedSpaceRequiresSharingWorkflow).what())},
        {"deletePersonalSpace", [](ExecutorFixture& f) { return C{C::DeletePersonalSpace{f.doomed}}; }, "spaces"},
        {"deleteSpace", [](ExecutorFixture&) {
             const UUID id = UUID::random();
             return C{C::DeleteSpace{id}};
         },
         unavailable},
        {"reorderSpacePreferences wrong list", [](ExecutorFixture& f) { return C{C::ReorderSpacePreferences{{f.space}}}; },
         "failed/space: " + std::string(E(E::Case::invalidSpaceOrder).what())},
        {"ensureDefaultSpace", [](ExecutorFixture&) { return C{C::EnsureDefaultSpace{}}; }, "done"},
        {"ensureDefaultSpace refused",
         [](ExecutorFixture& f) {
             f.workspace.allow("INSERT", "spacePreferenceRecords");
             f.workspace.pool->write([](Database& db) { Query<SpacePreferenceRecord>().deleteAll(db); });
             f.workspace.refuse("INSERT", "spacePreferenceRecords");
             return C{C::EnsureDefaultSpace{}};
         },
         "failed/other: SQLite error 1811: refused by the test"},
        {"normalizeWorkspaceSortOrders", [](ExecutorFixture&) { return C{C::NormalizeWorkspaceSortOrders{}}; }, "done"},
        {"normalizeWorkspaceSortOrders refused: still done", [](ExecutorFixture&) { return C{C::NormalizeWorkspaceSortOrders{}}; },
         "done", refuse("INSERT", "spacePreferenceRecords")},
        {"prepareRuleOrder", [](ExecutorFixture&) { return C{C::PrepareRuleOrder{}}; }, "done"},

        // rule folders
        {"createRuleFolder", [](ExecutorFixture& f) { return C{C::CreateRuleFolder{f.folder, "Mocks", std::nullopt, false, f.space}}; }, "done"},
        {"createRuleFolder agent", [](ExecutorFixture& f) {
             return C{C::CreateRuleFolder{f.agentFolder, "Agent changes", std::nullopt, true, f.space}};
         },
         "done"},
        {"createRuleFolder in read-only Space", [](ExecutorFixture& f) {
             return C{C::CreateRuleFolder{UUID::random(), "x", std::nullopt, false, f.elsewhere}};
         },
         readOnly},
        {"moveRuleTreeItem", [](ExecutorFixture& f) { return C{C::MoveRuleTreeItem{RuleTree::Item::folder(f.folder), std::nullopt, 0, f.space}}; },
         "done"},
        {"moveRuleTreeItem agent folder", [](ExecutorFixture& f) {
             return C{C::MoveRuleTreeItem{RuleTree::Item::folder(f.agentFolder), std::nullopt, 0, f.space}};
         },
         "failed/rule: " + std::string(RulePersistenceError(RulePersistenceError::Case::agentFolderIsFixed).what())},
        {"placeRules none", [](ExecutorFixture& f) { return C{C::PlaceRules{{}, f.elsewhere}}; }, "done"},
        {"renameRuleFolder", [](ExecutorFixture& f) { return C{C::RenameRuleFolder{f.folder, "Mocks 2", f.space}}; }, "done"},
        {"renameRuleFolder unknown", [](ExecutorFixture& f) { return C{C::RenameRuleFolder{UUID::random(), "x", f.space}}; },
         "failed/rule: " + std::string(RulePersistenceError(RulePersistenceError::Case::ruleFolderUnavailable).what())},
        {"setRuleFolderEnabled", [](ExecutorFixture& f) { return C{C::SetRuleFolderEnabled{f.agentFolder, false, f.space}}; }, "done"},

        // rules
        {"replaceBreakpointRules", [](ExecutorFixture& f) { return C{C::ReplaceBreakpointRules{{f.breakpoint}, f.space}}; }, "breakpointRules"},
        {"replaceBreakpointRules duplicate", [](ExecutorFixture& f) {
             return C{C::ReplaceBreakpointRules{{f.breakpoint, f.breakpoint}, f.space}};
         },
         "failed/rule: " + std::string(RulePersistenceError(RulePersistenceError::Case::duplicateRuleIdentifier).what())},
        {"saveBreakpointRules duplicate: still done", [](ExecutorFixture& f) {
             return C{C::SaveBreakpointRules{{f.breakpoint, f.breakpoint}, f.space}};
         },
         "done"},
        {"replaceMapLocalRules", [](ExecutorFixture& f) { return C{C::ReplaceMapLocalRules{{f.mapLocal}, f.space}}; }, "mapLocalRules"},
        {"setMapLocalFileBinding", [](ExecutorFixture& f) { return C{C::SetMapLocalFileBinding{"/tmp/a.json", f.mapLocal.id, f.space}}; },
         "mapLocalRule"},
        {"setMapLocalSchemas", [](ExecutorFixture& f) {
             return C{C::SetMapLocalSchemas{{{f.mapLocal.id, storesamples::bytes("openapi: 3.1")}}, f.space}};
         },
         "done"},
        {"saveMapLocalRules", [](ExecutorFixture& f) { return C{C::SaveMapLocalRules{{f.mapLocal}, f.space}}; }, "done"},
        {"replaceRewriteRules", [](ExecutorFixture& f) { return C{C::ReplaceRewriteRules{{f.rewrite}, f.space}}; }, "rewriteRules"},
        {"saveRewriteRules", [](ExecutorFixture& f) { return C{C::SaveRewriteRules{{f.rewrite}, f.space}}; }, "done"},
        {"placeRules", [](ExecutorFixture& f) { return C{C::PlaceRules{{{f.rewrite.id, f.folder}}, f.space}}; }, "done"},
        {"deleteRuleFolder", [](ExecutorFixture& f) { return C{C::DeleteRuleFolder{f.folder, f.space}}; }, "done"},

        // muted hosts
        {"saveMutedHosts", [](ExecutorFixture& f) { return C{C::SaveMutedHosts{{"ads.test"}, f.space}}; }, "done"},
        {"saveMutedHosts refused: still done", [](ExecutorFixture& f) { return C{C::SaveMutedHosts{{"b.test"}, f.space}}; }, "done",
         refuse("INSERT", "privateMutedHostRecords")},
        {"persistMutedHosts", [](ExecutorFixture& f) { return C{C::PersistMutedHosts{{"c.test"}, f.space}}; }, "done"},
        {"persistMutedHosts refused", [](ExecutorFixture& f) { return C{C::PersistMutedHosts{{"d.test"}, f.space}}; },
         "failed/other: SQLite error 1811: refused by the test", refuse("INSERT", "privateMutedHostRecords")},

        // capture runs and traffic
        {"captureSaveRun", [](ExecutorFixture& f) { return C{C::CaptureSaveRun{f.run}}; }, "done"},
        {"captureSaveTransaction", [](ExecutorFixture& f) { return C{C::CaptureSaveTransaction{f.transaction}}; }, "done"},
        {"captureUpdateResponse", [](ExecutorFixture& f) {
             return C{C::CaptureUpdateResponse{f.transaction.id, 200, "OK", {{"A", "1"}}, 2, ContentType::Kind::json, std::nullopt, Date{1001}}};
         },
         "done"},
        {"captureSaveBody", [](ExecutorFixture& f) {
             return C{C::CaptureSaveBody{f.transaction.id, f.run.id, HTTPBodyPhase::response, storesamples::bytes("{}"),
                                        std::nullopt, std::nullopt, std::nullopt}};
         },
         "done"},
        {"captureSaveWebSocketMessage", [](ExecutorFixture& f) {
             return C{C::CaptureSaveWebSocketMessage{f.transaction.id, f.run.id, test::message("hi"), 0, std::nullopt, std::nullopt,
                                                    std::nullopt}};
         },
         "done"},
        {"captureMarkWebSocketUpgrade", [](ExecutorFixture& f) { return C{C::CaptureMarkWebSocketUpgrade{f.transaction.id}}; }, "done"},
        {"captureMarkTransactionFailed", [](ExecutorFixture& f) { return C{C::CaptureMarkTransactionFailed{f.transaction.id, Date{1002}}}; }, "done"},
        {"captureUpdateRunMetadata", [](ExecutorFixture& f) {
             return C{C::CaptureUpdateRunMetadata{f.run.id, "Named", {"a"}, std::nullopt, std::nullopt, std::nullopt}};
         },
         "done"},
        {"captureMarkRunCompleted", [](ExecutorFixture& f) { return C{C::CaptureMarkRunCompleted{f.run.id, Date{1003}, std::nullopt}}; }, "done"},
        {"captureFinalizeDanglingRuns", [](ExecutorFixture&) { return C{C::CaptureFinalizeDanglingRuns{Date{1004}}}; }, "done"},
        {"captureSetPinned", [](ExecutorFixture& f) { return C{C::CaptureSetPinned{f.run.id, true}}; }, "done"},
        {"captureSetArchived", [](ExecutorFixture& f) { return C{C::CaptureSetArchived{f.run.id, Date{1005}}}; }, "done"},
        {"capturePurgeArchivedRuns", [](ExecutorFixture&) { return C{C::CapturePurgeArchivedRuns{Date{1006}}}; }, "count"},
        {"captureDeleteRun", [](ExecutorFixture& f) { return C{C::CaptureDeleteRun{f.run.id}}; }, "done"},
        {"captureStageSnapshot", [](ExecutorFixture&) { return C{C::CaptureStageSnapshot{storesamples::kRun, {storesamples::sampleBodies()}}}; },
         "done"},
        {"captureSaveSnapshot short", [](ExecutorFixture&) {
             return C{C::CaptureSaveSnapshot{storesamples::sampleRun(), {}, std::nullopt, 2}};
         },
         "failed/other: " + std::string(StoreUnavailable::incompleteCapture)},
        {"captureSaveSnapshot", [](ExecutorFixture& f) {
             CaptureRunRecord run = storesamples::sampleRun();
             run.spaceId = f.space;
             return C{C::CaptureSaveSnapshot{run, {storesamples::sampleBodies()}, std::nullopt, 0}};
         },
         "done"},

        // workspace
        {"workspace", [](ExecutorFixture& f) {
             return C{C::Workspace{{WorkspaceWrite::CreateCollection{f.collection, "Auth", std::nullopt, f.space, 1}}}};
         },
         "workspace"},
        {"workspace unknown collection", [](ExecutorFixture& f) {
             return C{C::Workspace{{WorkspaceWrite::RenameCollection{f.collection, "Theirs", f.elsewhere}}}};
         },
         "failed/workspace: " + std::string(WorkspaceWriteError::errorDescription)},
        {"workspace store error", [](ExecutorFixture& f) {
             return C{C::Workspace{{WorkspaceWrite::DeleteCollection{UUID::random(), f.space}}}};
         },
         "failed/other: " + std::string(CollectionsError(CollectionsError::Kind::collectionUnavailable).what())},
    };

    ExecutorFixture f;
    std::set<std::string> covered;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.prepare) row.prepare(f);
        const StoreCommand command = row.command(f);
        EXPECT_EQ(describe(f.executor.reply(command)), row.reply);
        covered.insert(std::string(wire::caseName(command)));
        for (const char* table : {"configurationRecords", "spacePreferenceRecords", "privateMutedHostRecords"}) {
            f.workspace.allow("INSERT", table);
            f.workspace.allow("UPDATE", table);
        }
    }
    EXPECT_EQ(covered.size(), std::variant_size_v<StoreCommand::Case>);
}

TEST(StoreExecutor, ExecuteThrowsTheStoresOwnErrors) {
    ExecutorFixture f;
    EXPECT_THROW(f.executor.execute({C::DeletePersonalSpace{Space::defaultID}}), SpacePersistenceError);
    EXPECT_THROW(f.executor.execute({C::RenameRuleFolder{UUID::random(), "x", Space::defaultID}}), RulePersistenceError);
    EXPECT_THROW(f.executor.execute({C::Workspace{{WorkspaceWrite::RenameCollection{UUID::random(), "x", Space::defaultID}}}}),
                 WorkspaceWriteError);
    f.workspace.refuse("INSERT", "configurationRecords");
    EXPECT_THROW(f.executor.execute({C::PersistActiveSpaceId{f.doomed}}), DatabaseError);
}

TEST(StoreExecutor, TheSpaceSavesThatFailAreLoggedAndReported) {
    ExecutorFixture f;
    LogCapture log;
    f.executor.reply({C::SaveSpace{sampleSpace(f.elsewhere, "x")}});
    f.executor.reply({C::SaveSpaceTheme{std::nullopt, f.space}});
    f.executor.reply({C::DeleteSpace{Space::defaultID}});
    EXPECT_TRUE(log.contains("Failed to save space: This shared Space is read-only."));
    EXPECT_TRUE(log.contains("Failed to save space theme: The Space is no longer available."));
    EXPECT_TRUE(log.contains("Failed to delete space 00000000-0000-0000-0000-000000000000: The Default Space cannot be deleted."));
}

TEST(StoreExecutor, OrderUpkeepGoesOnWhenTheSpaceOrderFails) {
    ExecutorFixture f;
    const UUID collectionSpace = f.workspace.addSpace(UUID::random());
    f.workspace.pool->write([&](Database& db) {
        insertRecord(db, SavedRequestCollection{UUID::random(), collectionSpace, std::nullopt, "A", 7, 0});
        Query<SpacePreferenceRecord>().deleteAll(db);
    });
    f.workspace.refuse("INSERT", "spacePreferenceRecords");
    LogCapture log;
    EXPECT_EQ(describe(f.executor.reply({C::NormalizeWorkspaceSortOrders{}})), "done");
    EXPECT_TRUE(log.contains("Failed to normalize Space sort order: "));
    EXPECT_EQ(f.workspace.rows<SavedRequestCollection>().at(0).sortOrder, 0);
}

TEST(StoreExecutor, ResponseHeaderListsThatAreNotPairsAreDropped) {
    ExecutorFixture f;
    f.workspace.addSpace(f.space);
    f.executor.execute({C::CaptureSaveRun{f.run}});
    f.executor.execute({C::CaptureSaveTransaction{f.transaction}});
    f.executor.execute({C::CaptureUpdateResponse{f.transaction.id, 200, "OK",
                                                 {{"A", "1"}, {"lonely"}, {"x", "y", "z"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}},
                                                 0, ContentType::Kind::json, std::nullopt, Date{1001}}});
    const auto stored = f.workspace.pool->read([&](Database& db) { return findRecord<HttpTransactionRecord>(db, f.transaction.id); });
    EXPECT_EQ(HttpTransactionRecord::decodeHeaders(stored->responseHeadersData->view()),
              (HeaderPairs{{"A", "1"}, {"Set-Cookie", "a"}, {"Set-Cookie", "b"}}));
}

TEST(StoreExecutor, AnEmptyPlacementListOpensNoTransaction) {
    ExecutorFixture f;
    f.workspace.pool->writeWithoutTransaction([](Database& db) { db.execute("PRAGMA query_only = ON"); });
    EXPECT_EQ(describe(f.executor.reply({C::PlaceRules{{}, f.doomed}})), "done");
    f.workspace.pool->writeWithoutTransaction([](Database& db) { db.execute("PRAGMA query_only = OFF"); });
}

TEST(WorkspaceWriter, WritesLocallyOrThroughTheRoutesHandler) {
    WorkspaceDatabase workspace;
    const UUID space = workspace.addSpace(UUID::random());
    auto route = std::make_shared<StoreRoute>();
    const auto writer = workspaceWriter(workspace.pool, route);
    const WorkspaceWrite create{WorkspaceWrite::CreateCollection{UUID::random(), "Local", std::nullopt, space, 1}};
    EXPECT_EQ(testing::runOnMain(writer(create)), WorkspaceWriteResult{WorkspaceWriteResult::Done{}});
    EXPECT_EQ(workspace.count<SavedRequestCollection>(), 1);

    struct Row {
        const char* name;
        StoreReply reply;
        std::function<void(std::exception_ptr)> check;
    };
    const UUID missing = UUID::random();
    const std::vector<Row> rows = {
        {"workspace", {R::Workspace{{WorkspaceWriteResult::SavedInCollection{missing}}}}, nullptr},
        {"done", R::done(),
         [](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const StoreUnavailable& unavailable) {
                 EXPECT_EQ(unavailable.message(), StoreUnavailable::unexpectedReply);
             }
         }},
        {"failed workspace", {R::Failed{StoreFailure(StoreFailure::Workspace{WorkspaceWriteError::unknownRequest(missing)})}},
         [&](std::exception_ptr error) {
             try {
                 std::rethrow_exception(error);
             } catch (const WorkspaceWriteError& failure) {
                 EXPECT_EQ(failure, WorkspaceWriteError::unknownRequest(missing));
             }
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> sent;
        route->setRemote([&](const StoreCommand& command) {
            sent.push_back(encodeJSON(command));
            return row.reply;
        });
        std::exception_ptr error;
        try {
            EXPECT_EQ(testing::runOnMain(writer(create)), (WorkspaceWriteResult{WorkspaceWriteResult::SavedInCollection{missing}}));
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(sent, std::vector<std::string>{encodeJSON(StoreCommand{C::Workspace{create}})});
        if (row.check) {
            ASSERT_TRUE(error);
            row.check(error);
        } else {
            EXPECT_FALSE(error);
        }
    }
    EXPECT_EQ(workspace.count<SavedRequestCollection>(), 1);  // nothing more written here
}

}  // namespace
}  // namespace vyre
