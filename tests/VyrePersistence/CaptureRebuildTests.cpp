#include <gtest/gtest.h>

#include "CaptureFixture.hpp"

namespace vyre {
namespace {

using test::bytesOf;
using test::CaptureDatabase;
using test::recordedRun;
using test::requestRow;

class CaptureRebuild : public ::testing::Test {
protected:
    CaptureDatabase workspace;
    CaptureRunRecord run = recordedRun(workspace.space);

    void SetUp() override { workspace.store.saveRun(run); }

    HttpTransactionRecord store(HttpTransactionRecord record) {
        workspace.pool->write([&](Database& db) { upsertRecord(db, record); });
        return record;
    }
    void storeMessages(const UUID& transaction, int count, std::string_view direction = "sent",
                       std::string_view opcode = "binary", bool withPayload = true) {
        workspace.pool->write([&](Database& db) {
            for (int i = 0; i < count; ++i) {
                WebSocketMessageRecord message{UUID::random(), run.id, transaction, i, 3000.0 + i,
                                               std::string(direction), std::string(opcode), 1, 1, false};
                upsertRecord(db, message);
                if (withPayload)
                    upsertRecord(db, WebSocketPayloadRecord{message.id, run.id, message.id, std::nullopt, std::nullopt,
                                                            Blob(std::to_string(i % 10))});
            }
        });
    }
    std::vector<std::shared_ptr<HttpTransaction>> rebuilt() { return workspace.store.reconstructTransactions(run.id); }
};

TEST_F(CaptureRebuild, StoredRowsComeBackAsTransactionsInSequenceOrder) {
    EXPECT_TRUE(rebuilt().empty());

    auto answered = requestRow(run.id, 2);
    answered.statusCode = 201;
    answered.statusMessage = "Created";
    answered.responseHeadersData = HttpTransactionRecord::encodeHeaders(
        {{"X-Trace", "1"}, {"content-TYPE", "application/json"}, {"Content-Type", "text/html"}});
    answered.responseSize = 12;
    answered.requestSentTimeInterval = 1002.25;
    answered.completionTimeInterval = 1003;
    answered.connectionStateRawValue = "halfOpen";  // no such state
    answered.highlightColorRawValue = "magenta";    // no such colour
    answered.clientAppName = "Safari";
    answered.clientAppPath = "/Applications/Safari.app";
    answered.modifiedResponseHeadersData = HttpTransactionRecord::encodeHeaders({{"X-Mocked", "yes"}});
    answered.modifiedStatusMessage = "Mocked";
    store(answered);
    auto unparsable = requestRow(run.id, 1);
    unparsable.urlString = "http://[::1";
    store(unparsable);
    auto highlighted = requestRow(run.id, 3);
    highlighted.highlightColorRawValue = "purple";
    highlighted.connectionStateRawValue = "failed";
    highlighted.clientAppName = "orphan";  // a name without a path is no app
    store(highlighted);
    workspace.store.saveBody(answered.id, run.id, HTTPBodyPhase::request, bytesOf("query"));
    workspace.store.saveBody(answered.id, run.id, HTTPBodyPhase::response, bytesOf(R"({"id":"o-1"})"));
    workspace.store.saveBody(answered.id, run.id, HTTPBodyPhase::modifiedResponse, bytesOf("mock"));

    const auto transactions = rebuilt();
    ASSERT_EQ(transactions.size(), 2u);
    const HttpTransaction& first = *transactions[0];
    EXPECT_EQ(first.id(), answered.id);
    EXPECT_EQ(first.url().absoluteString(), answered.urlString);
    EXPECT_EQ(first.connectionState(), ConnectionState::completed);
    EXPECT_EQ(first.highlightColor(), std::nullopt);
    EXPECT_EQ(first.statusCode(), 201);
    EXPECT_EQ(first.statusMessage(), "Created");
    EXPECT_EQ(first.contentType(), ContentType(ContentType::Kind::json));  // the first such header, any case
    EXPECT_EQ(first.requestSentTime(), Date{1002.25});
    EXPECT_EQ(first.firstByteTime(), std::nullopt);
    EXPECT_EQ(first.clientApp()->name, "Safari");
    EXPECT_EQ(first.requestBody(), bytesOf("query"));
    EXPECT_TRUE(first.hasRequestBody());  // follows the stored body
    EXPECT_EQ(first.responseBody(), bytesOf(R"({"id":"o-1"})"));
    EXPECT_TRUE(first.hasResponseBody());
    ASSERT_TRUE(first.modifiedResponse());
    EXPECT_EQ(first.modifiedResponse()->statusCode, 201);  // no modified status: the response's
    EXPECT_EQ(first.modifiedResponse()->statusMessage, "Mocked");
    EXPECT_EQ(first.modifiedResponse()->headers, (HeaderPairs{{"X-Mocked", "yes"}}));
    EXPECT_EQ(first.modifiedResponse()->body, bytesOf("mock"));

    const HttpTransaction& second = *transactions[1];
    EXPECT_EQ(second.highlightColor(), HighlightColor::purple);
    EXPECT_EQ(second.connectionState(), ConnectionState::failed);
    EXPECT_EQ(second.clientApp(), std::nullopt);
    EXPECT_FALSE(second.hasRequestBody());
    EXPECT_FALSE(second.hasResponseBody());
    EXPECT_EQ(second.responseBody(), std::nullopt);
    EXPECT_EQ(second.modifiedResponse(), std::nullopt);
    EXPECT_EQ(second.contentType(), ContentType(ContentType::Kind::unknown));
}

TEST_F(CaptureRebuild, AModifiedResponseWithoutAnyStatusGetsZero) {
    auto row = requestRow(run.id, 1);
    row.modifiedResponseHeadersData = HttpTransactionRecord::encodeHeaders({});
    store(row);
    const auto transactions = rebuilt();
    ASSERT_EQ(transactions.size(), 1u);
    ASSERT_TRUE(transactions[0]->modifiedResponse());
    EXPECT_EQ(transactions[0]->modifiedResponse()->statusCode, 0);
    EXPECT_EQ(transactions[0]->modifiedResponse()->body, std::nullopt);
}

TEST_F(CaptureRebuild, WebSocketMessagesLoadUpToTheLargerOfTheCountAnd200) {
    struct Case {
        std::int64_t storedCount;
        int rows;
        std::size_t loaded;
    };
    for (const Case& c : {Case{350, 350, 350}, Case{0, 350, 200}, Case{3, 3, 3}}) {
        SCOPED_TRACE(c.storedCount);
        run = recordedRun(workspace.space);
        workspace.store.saveRun(run);
        auto row = requestRow(run.id, 1);
        row.isWebSocket = true;
        row.webSocketMessageCount = c.storedCount;
        store(row);
        storeMessages(row.id, c.rows);
        const auto transactions = rebuilt();
        ASSERT_EQ(transactions.size(), 1u);
        const auto& messages = transactions[0]->webSocketMessages();
        ASSERT_EQ(messages.size(), c.loaded);
        EXPECT_EQ(messages[1].timestamp, Date{3001});
        EXPECT_EQ(messages[1].payload, bytesOf("1"));
        EXPECT_EQ(messages[1].opcode, WebSocketMessage::Opcode::binary);
    }
}

TEST_F(CaptureRebuild, UnknownMessageTextsFallBackAndAMissingPayloadIsEmpty) {
    auto row = requestRow(run.id, 1);
    row.isWebSocket = true;
    store(row);
    storeMessages(row.id, 1, "upstream", "frame", false);
    const auto transactions = rebuilt();
    ASSERT_EQ(transactions[0]->webSocketMessages().size(), 1u);
    const WebSocketMessage& message = transactions[0]->webSocketMessages()[0];
    EXPECT_EQ(message.direction, WebSocketMessage::Direction::received);
    EXPECT_EQ(message.opcode, WebSocketMessage::Opcode::text);
    EXPECT_EQ(message.payload, bytesOf(""));
    // A message without its payload row has no stored payload.
    EXPECT_EQ(workspace.store.webSocketPayload(message.id), std::nullopt);
}

}  // namespace
}  // namespace vyre
