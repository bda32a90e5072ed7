// The read tools over a saved session read a part at a time answer as the
// same tools over the whole session in memory, whatever size the batches
// come in, and read only what the answer needs.

#include <gtest/gtest.h>

#include "ListedSession.hpp"
#include "TrafficTestSupport.hpp"
#include "VyreMCPServer/Traffic/HARExport.hpp"
#include "VyreMCPServer/Traffic/SessionReads.hpp"
#include "VyreMCPServer/Traffic/TrafficTools.hpp"

namespace vyre {
namespace {

using namespace testing;

// Forty exchanges of every kind the tools tell apart.
std::vector<TransactionSnapshot> mixedTraffic() {
    std::vector<TransactionSnapshot> all;
    const UUID run = id(900);
    for (int n = 1; n <= 40; ++n) {
        const std::string host = n % 3 == 0 ? "cdn.example.com" : n % 3 == 1 ? "api.example.com" : "café.example.com";
        TransactionSnapshot t = exchange(n, "https://" + host + "/v1/items/" + std::to_string(n % 7),
                                         n % 5 == 0 ? 500 : n % 4 == 0 ? 404 : 200);
        t.host = host;
        if (n % 6 == 0) {
            t.method = "POST";
            t.requestBody = bytes("order=" + std::to_string(n) + (n % 12 == 0 ? "&note=needle" : ""));
        }
        if (n % 8 == 0) t.responseBody = bytes(R"({"error":"needle in the response"})");
        if (n % 9 == 0) {
            t.connectionState = ConnectionState::failed;
            t.statusCode = std::nullopt;
            t.responseHeaders = std::optional<HeaderPairs>();
            t.responseBody = std::nullopt;
        }
        if (n % 10 == 0) t.connectionState = ConnectionState::requestSent;
        if (n >= 20 && n < 26) {
            t.nPlusOneGroup = run;
            if (n > 20) t.duplicateOf = id(20);
        }
        if (n == 30) {
            t.isWebSocket = true;
            t.connectionState = ConnectionState::webSocket;
            std::vector<WebSocketMessage> messages;
            for (int m = 0; m < 7; ++m) {
                messages.push_back({id(1000 + m), at(n + m), m % 2 ? WebSocketMessage::Direction::received
                                                                    : WebSocketMessage::Direction::sent,
                                    WebSocketMessage::Opcode::text, bytes("frame " + std::to_string(m))});
            }
            t.webSocketMessages = std::move(messages);
        }
        if (n == 33) {
            t.modifiedResponse = ModifiedResponse{203, "Mocked", HeaderPairs{{"Content-Type", "text/plain"}}, bytes("mock")};
            t.appliedRules = std::vector<AppliedRule>{{id(77), "Mock", AppliedRule::Kind::mapLocal, AppliedRule::Phase::response}};
        }
        all.push_back(std::move(t));
    }
    return all;
}

struct ReadCase {
    std::string tool;
    std::string arguments;
};

std::vector<ReadCase> readCases() {
    const std::string i21 = idText(21), i30 = idText(30), i33 = idText(33), i12 = idText(12), i35 = idText(35);
    return {
        {"list_transactions", "{}"},
        {"list_transactions", R"({"limit":3})"},
        {"list_transactions", R"({"limit":4,"before":")" + i35 + R"("})"},
        {"list_transactions", R"({"after":")" + i12 + R"(","before":")" + i35 + R"(","limit":5})"},
        {"list_transactions", R"({"after":")" + i35 + R"(","before":")" + i12 + R"("})"},
        {"list_transactions", R"({"filter":"status>=400","limit":4})"},
        {"list_transactions", R"({"filter":"method:POST OR is-ws"})"},
        {"list_transactions", R"({"filter":"url=~/items/[0-3]$","limit":2})"},
        {"list_transactions", R"({"contains":"needle"})"},
        {"list_transactions", R"({"filter":"resp-body~needle","limit":1})"},
        {"list_transactions", R"({"before":")" + idText(999) + R"("})"},
        {"get_transaction", R"({"id":")" + i21 + R"("})"},
        {"get_transaction", R"({"id":")" + i30 + R"(","body":"none"})"},
        {"get_transaction", R"({"id":")" + i33 + R"("})"},
        {"get_transaction", R"({"id":")" + idText(999) + R"("})"},
        {"get_websocket_messages", R"({"id":")" + i30 + R"(","after_index":1,"limit":3})"},
        {"get_websocket_messages", R"({"id":")" + i30 + R"(","after_index":40})"},
        {"get_websocket_messages", R"({"id":")" + i21 + R"("})"},
        {"export_curl", R"({"id":")" + idText(12) + R"("})"},
        {"summarize_traffic", "{}"},
        {"summarize_traffic", R"({"group_by":"path","limit":3})"},
        {"summarize_traffic", R"({"group_by":"status","filter":"host~example"})"},
        {"summarize_traffic", R"({"contains":"needle","group_by":"method"})"},
        {"summarize_traffic", R"({"after":")" + i21 + R"(","group_by":"content_type"})"},
        {"export_session_har", R"({"max_body_bytes":12})"},
    };
}

TEST(SessionReads, EveryToolAnswersAsOverTheWholeSessionInAnyBatchSize) {
    const TrafficSnapshot whole = snapshotOf(mixedTraffic());
    const UUID session = id(500);
    for (const std::size_t batchRows : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        for (const auto& c : readCases()) {
            const auto arguments = ToolArguments::of(parsed(c.arguments));
            ToolResult expected = *TrafficTools::snapshotTool(c.tool, arguments, whole);
            ListedSession stored(whole.transactions, batchRows);
            const ToolResult answered =
                *TrafficTools::sessionTool(c.tool, arguments, whole.status, whole.redaction, stored, session);
            if (c.tool == "export_session_har") {
                // The summary names the session instead of the live capture.
                expected.texts[0] = HARExport::summary(40, 12, whole.redaction, session);
            }
            EXPECT_EQ(answered, expected) << c.tool << " " << c.arguments << " in batches of " << batchRows;
        }
    }
}

TEST(SessionReads, AnAnswerReadsOnlyTheRowsItNeeds) {
    std::vector<TransactionSnapshot> rows;
    for (int n = 1; n <= 5000; ++n) rows.push_back(exchange(n));
    const TrafficSnapshot whole = snapshotOf(rows);
    struct Read {
        std::string tool, arguments;
        std::size_t batches;  // the most it may ask for
    };
    const std::vector<Read> reads = {
        {"list_transactions", "{}", 1},
        {"list_transactions", R"({"limit":200,"before":")" + idText(4000) + R"("})", 1},
        {"get_transaction", R"({"id":")" + idText(17) + R"("})", 0},
        {"export_curl", R"({"id":")" + idText(17) + R"("})", 0},
        {"summarize_traffic", R"({"after":")" + idText(4990) + R"("})", 1},
    };
    for (const auto& read : reads) {
        ListedSession stored(whole.transactions);
        const auto answer = TrafficTools::sessionTool(read.tool, ToolArguments::of(parsed(read.arguments)), whole.status,
                                                      whole.redaction, stored, id(500));
        ASSERT_TRUE(answer && !answer->isError) << read.tool;
        EXPECT_LE(stored.batches, read.batches) << read.tool << " " << read.arguments;
    }
    // A walk over everything goes in batches, never the whole session at once.
    ListedSession stored(whole.transactions);
    TrafficTools::sessionTool("summarize_traffic", ToolArguments::of(parsed("{}")), whole.status, whole.redaction, stored,
                              id(500));
    EXPECT_GE(stored.batches, 10u);
    EXPECT_LE(stored.largestBatch, 512u);
}

}  // namespace
}  // namespace vyre
