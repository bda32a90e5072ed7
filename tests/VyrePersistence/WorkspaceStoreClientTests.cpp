#include <gtest/gtest.h>

#include "Clients/WorkspaceStoreClient/Sources/WorkspaceStoreClient.hpp"
#include "VyreDatabase/Records/RequestVariableRecord.hpp"
#include "VyreDatabase/Records/SavedRequestRecords.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "WorkspaceContent.hpp"

namespace vyre {
namespace {

using test::LogCapture;
using test::WorkspaceDatabase;
using testing::runOnMain;
using W = WorkspaceWrite;

UUID fixedID(char digit) { return UUID::parse(std::string(8, digit) + "-0000-4000-8000-000000000000").value(); }

// The writes a client was asked for, answered `done`.
struct RecordingClient {
    std::vector<W> writes;
    WorkspaceStoreClient client{[this](W write) -> Task<WorkspaceWriteResult> {
        writes.push_back(std::move(write));
        co_return WorkspaceWriteResult{WorkspaceWriteResult::Done{}};
    }};
};

WorkspaceStoreClient::MakeID idsInOrder(std::vector<UUID> ids) {
    return [ids = std::move(ids), next = std::size_t{0}]() mutable { return ids.at(next++); };
}

TEST(WorkspaceStoreClient, LiveWritesCommitWholeOrNotAtAll) {
    WorkspaceDatabase workspace;
    const UUID space = workspace.addSpace(UUID::random());
    const auto client = WorkspaceStoreClient::live(workspace.pool);
    SaveRequestWrite save{test::sampleRequest(), "Login", {SaveRequestWrite::Destination::New{"Auth"}}, space,
                          UUID::random(), UUID::random(), 700000000, false};

    workspace.refuse("INSERT", "savedRequests");  // the second step
    EXPECT_THROW(runOnMain(client.write({W::SaveRequest{save}})), DatabaseError);
    EXPECT_EQ(workspace.count<SavedRequestCollection>(), 0);

    workspace.allow("INSERT", "savedRequests");
    EXPECT_EQ(runOnMain(client.write({W::SaveRequest{save}})),
              (WorkspaceWriteResult{WorkspaceWriteResult::SavedInCollection{save.newCollectionID}}));
    EXPECT_EQ(workspace.count<SavedRequest>(), 1);
}

TEST(WorkspaceStoreClient, TwoClientsOverOneDatabaseWriteOneAfterTheOther) {
    WorkspaceDatabase workspace;
    const UUID space = workspace.addSpace(UUID::random());
    const auto first = WorkspaceStoreClient::live(workspace.pool);
    const auto second = WorkspaceStoreClient::live(workspace.pool);
    int finished = 0;
    const auto create = [&](WorkspaceStoreClient client) -> Task<void> {
        for (int i = 0; i < 20; ++i) {
            W write{W::CreateCollection{UUID::random(), "C", std::nullopt, space, 1}};
            co_await client.write(std::move(write));
        }
        ++finished;
    };
    MainExecutor::shared().adoptCurrentThread();
    spawnOnMain([&] { return create(first); });
    spawnOnMain([&] { return create(second); });
    EXPECT_TRUE(MainExecutor::shared().runUntil([&] { return finished == 2; }));
    std::set<std::int64_t> orders;
    for (const auto& row : workspace.rows<SavedRequestCollection>()) orders.insert(row.sortOrder);
    EXPECT_EQ(orders.size(), 40u);  // each saw the other's rows: no order taken twice
    EXPECT_EQ(*orders.rbegin(), 39);
}

TEST(WorkspaceStoreClient, ThePlaceholderFailsEveryCall) {
    const WorkspaceStoreClient placeholder;
    for (int call = 0; call < 2; ++call) {
        LogCapture log;
        try {
            runOnMain(placeholder.write({W::DeleteCaptureRun{UUID::random()}}));
            ADD_FAILURE() << "no error";
        } catch (const UnimplementedOperation& error) {
            EXPECT_EQ(error.name(), "WorkspaceStoreClient.write");
        }
        EXPECT_TRUE(log.contains("Unimplemented: 'WorkspaceStoreClient.write'"));
    }
}

TEST(WorkspaceStoreClient, CapturedValuesAreStoredAsOneWriteWithIDsInNameOrder) {
    VariableSend::Outcome outcome;
    outcome.found = {{"token", "t"}, {"id", "7"}, {"Zed", "z"}};
    const UUID space = UUID::random();

    RecordingClient nothing;
    EXPECT_EQ(runOnMain(nothing.client.storeCapturedVariables(outcome, "Login", std::nullopt, 1, idsInOrder({}))), std::nullopt);
    EXPECT_EQ(runOnMain(nothing.client.storeCapturedVariables({}, "Login", space, 1, idsInOrder({}))), std::nullopt);
    EXPECT_TRUE(nothing.writes.empty());

    RecordingClient recording;
    EXPECT_EQ(runOnMain(recording.client.storeCapturedVariables(outcome, "Login", space, 2,
                                                                idsInOrder({fixedID('A'), fixedID('B'), fixedID('C')}))),
              std::nullopt);
    ASSERT_EQ(recording.writes.size(), 1u);
    const auto& captured = std::get<W::StoreCapturedVariables>(recording.writes[0].value).write;
    EXPECT_EQ(captured, (CapturedVariablesWrite{{{"Zed", "z"}, {"id", "7"}, {"token", "t"}},
                                                "Login",
                                                space,
                                                2,
                                                {{"Zed", fixedID('A')}, {"id", fixedID('B')}, {"token", fixedID('C')}}}));
}

TEST(WorkspaceStoreClient, AFailedStoreAnswersItsText) {
    const WorkspaceStoreClient failing([](W) -> Task<WorkspaceWriteResult> {
        throw RequestVariableError::invalidName("to ken");
        co_return WorkspaceWriteResult{};
    });
    VariableSend::Outcome outcome;
    outcome.found = {{"token", "t"}};
    const auto text = runOnMain(failing.storeCapturedVariables(outcome, "Login", UUID::random(), 1, [] { return UUID::random(); }));
    EXPECT_EQ(text, RequestVariableError::invalidName("to ken").errorDescription());
}

TEST(WorkspaceStoreClient, SendingWithVariablesFillsThemInAndStoresWhatTheCapturesFound) {
    WorkspaceDatabase workspace;
    const UUID space = workspace.addSpace(UUID::random());
    workspace.pool->write([&](Database& db) { RequestVariableStore::upsert(UUID::random(), "host", "api.test", false, 1, space, db); });
    const auto client = WorkspaceStoreClient::live(workspace.pool);

    RepeatableRequest request = test::sampleRequest("Login");
    request.urlString = "https://{{host}}/login";
    std::string sentURL;
    const VariableSend::Send send = [&](RepeatableRequest filled) -> Task<std::optional<std::string>> {
        sentURL = filled.urlString;
        co_return std::nullopt;
    };
    const VariableSend::Response response = []() -> Task<std::optional<CapturedResponse>> {
        co_return CapturedResponse{200, {}, SharedBytes::copying(R"({"token":"secret"})")};
    };
    const auto outcome = runOnMain(client.sendCapturingVariables(request, space, 800000000, workspace.pool,
                                                                 [] { return UUID::random(); }, send, response));
    EXPECT_EQ(sentURL, "https://api.test/login");
    EXPECT_EQ(outcome.found, (RequestVariableValues{{"token", "secret"}}));
    EXPECT_EQ(outcome.storeFailure, std::nullopt);
    const auto values = workspace.pool->read([&](Database& db) { return RequestVariableStore::values(space, db); });
    EXPECT_EQ(values.at("token"), "secret");
}

TEST(WorkspaceStoreClient, VariablesOfNoSpaceOrOfAnUnreadableDatabaseAreNone) {
    WorkspaceDatabase workspace;
    const UUID space = workspace.addSpace(UUID::random());
    workspace.pool->write([&](Database& db) { RequestVariableStore::upsert(UUID::random(), "a", "1", false, 1, space, db); });
    EXPECT_EQ(runOnMain(loadRequestVariables(space, workspace.pool)), (RequestVariableValues{{"a", "1"}}));
    EXPECT_TRUE(runOnMain(loadRequestVariables(std::nullopt, nullptr)).empty());
    workspace.pool->writeWithoutTransaction(
        [](Database& db) { db.execute("ALTER TABLE \"requestVariableRecords\" RENAME TO \"lostVariables\""); });
    EXPECT_TRUE(runOnMain(loadRequestVariables(space, workspace.pool)).empty());
}

}  // namespace
}  // namespace vyre
