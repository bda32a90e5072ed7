#include <gtest/gtest.h>

#include "WireMessages.hpp"

namespace vyre::testing {
namespace {

std::string requestJSON(CoreRequest request) {
    return frameOf(CoreEnvelope::makeRequest(1, std::move(request))).header;
}
std::string replyJSON(CoreReply reply) { return frameOf(CoreEnvelope::makeReply(1, std::move(reply))).header; }
std::string eventJSON(CoreEvent event) { return frameOf(CoreEnvelope::makeEvent(1, std::move(event))).header; }

// The header of a request envelope with id 1 holding `request`.
std::string inRequest(std::string_view request) { return R"({"type":"core.request","id":1,"request":)" + std::string(request) + "}"; }
std::string inReply(std::string_view reply) { return R"({"type":"core.reply","id":1,"reply":)" + std::string(reply) + "}"; }
std::string inEvent(std::string_view event) { return R"({"type":"core.event","id":1,"event":)" + std::string(event) + "}"; }

TEST(CoreWireEncoding, CasesTakeTheirKeysLabelsAndPositions) {
    const std::string rule = kRule.uuidString();
    const std::string space = kSpace.uuidString();
    const std::string transaction = kTransaction.uuidString();
    struct Case {
        std::string written;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {requestJSON({CoreRequest::Hello{13}}), inRequest(R"({"hello":{"revision":13}})")},
        {requestJSON({CoreRequest::StopProxy{}}), inRequest(R"({"stopProxy":{}})")},
        {requestJSON({CoreRequest::SetHighlightColor{std::nullopt, kTransaction}}),
         inRequest(R"({"setHighlightColor":{"transaction":")" + transaction + R"("}})")},
        {requestJSON({CoreRequest::SetHighlightColor{HighlightColor::gray, kTransaction}}),
         inRequest(R"({"setHighlightColor":{"_0":"gray","transaction":")" + transaction + R"("}})")},
        {requestJSON({CoreRequest::ToolResult{9, CoreToolAnswer{{"a", "b"}, true}}}),
         inRequest(R"({"toolResult":{"call":9,"_1":{"texts":["a","b"],"isError":true}}})")},
        {requestJSON({CoreRequest::Unsubscribe{5}}), inRequest(R"({"unsubscribe":{"_0":5}})")},
        {requestJSON({CoreRequest::CapturePage{CoreProtocol::firstCapturePageCursor}}),
         inRequest(R"({"capturePage":{"after":-9223372036854775808}})")},
        {requestJSON({CoreRequest::Sync{{CoreSyncCommand::SetEnabled{true}}}}), inRequest(R"({"sync":{"_0":{"setEnabled":{"_0":true}}}})")},
        {requestJSON({CoreRequest::Sync{{CoreSyncCommand::SyncNow{}}}}), inRequest(R"({"sync":{"_0":{"syncNow":{}}}})")},
        {requestJSON({CoreRequest::Sharing{{CoreSharingCommand::Context{kSpace}}}}),
         inRequest(R"({"sharing":{"_0":{"context":{"space":")" + space + R"("}}}})")},
        {requestJSON({CoreRequest::Sharing{{CoreSharingCommand::ExistingShare{kSpace}}}}),
         inRequest(R"({"sharing":{"_0":{"existingShare":{"space":")" + space + R"("}}}})")},
        {replyJSON({CoreReply::Hello{13}}), inReply(R"({"hello":{"revision":13}})")},
        {replyJSON({CoreReply::Bodies{}}), inReply(R"({"bodies":{}})")},
        {replyJSON({CoreReply::SearchMatches{}}), inReply(R"({"searchMatches":{}})")},
        {replyJSON({CoreReply::SendResult{}}), inReply(R"({"sendResult":{}})")},
        {replyJSON({CoreReply::SharingContext{}}), inReply(R"({"sharingContext":{}})")},
        {replyJSON({CoreReply::Share{}}), inReply(R"({"share":{}})")},
        {replyJSON({CoreReply::CapturePage{{}, std::nullopt}}), inReply(R"({"capturePage":{"_0":[]}})")},
        {replyJSON({CoreReply::Flag{false}}), inReply(R"({"flag":{"_0":false}})")},
        {replyJSON({CoreReply::MapLocalMatchCounts{}}), inReply(R"({"mapLocalMatchCounts":{"_0":[]}})")},
        {replyJSON({CoreReply::MapLocalMatchCounts{{{kRule, {2, 5}}}}}),
         inReply(R"({"mapLocalMatchCounts":{"_0":[")" + rule + R"(",{"used":2,"limit":5}]}})")},
        {replyJSON({CoreReply::Failed{CoreFailure("A\n\nB", "E: A", true, false)}}),
         inReply(R"({"failed":{"_0":{"message":"A\n\nB","description":"E: A","isCancellation":true,"isExplained":false}}})")},
        {eventJSON({CoreEvent::ToolCall{CoreToolCall{2, "list_rules", JSONValue(), std::nullopt}}}),
         inEvent(R"({"toolCall":{"_0":{"call":2,"tool":"list_rules","arguments":null}}})")},
        {eventJSON({CoreEvent::MCPActivity{}}), inEvent(R"({"mcpActivity":{"_0":[]}})")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(CoreWireEncoding, AMapOfTwoRulesIsFourAlternatingElements) {
    const WireFrame frame = frameOf(CoreEnvelope::makeEvent(1, {CoreEvent::MapLocalMatchCounts{{{kRule, {2, 5}}, {kSpace, {0, 1}}}}}));
    const JSONValue header = JSONValue::parse(frame.header);
    const JSONValue* values = (*(*header["event"])["mapLocalMatchCounts"])["_0"];
    ASSERT_TRUE(values && values->arrayValue());
    ASSERT_EQ(values->arrayValue()->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*values)[static_cast<std::int64_t>(i)]->kind(), i % 2 == 0 ? JSONValue::Kind::string : JSONValue::Kind::object);
}

TEST(CoreWireEncoding, ReadingFollowsTheRulesForOptionalAndRequiredMembers) {
    const std::string transaction = kTransaction.uuidString();
    struct Case {
        std::string header;
        bool reads;
    };
    const std::vector<Case> cases = {
        {inRequest(R"({"setHighlightColor":{"transaction":")" + transaction + R"("}})"), true},
        {inRequest(R"({"setHighlightColor":{"_0":null,"transaction":")" + transaction + R"("}})"), true},
        {inRequest(R"({"setHighlightColor":{"_0":"teal","transaction":")" + transaction + R"("}})"), false},
        {inRequest(R"({"setHighlightColor":{"_0":"red"}})"), false},
        {inRequest(R"({"toolResult":{"call":1,"_0":{"texts":[],"isError":false}}})"), false},
        {inRequest(R"({"toolResult":{"call":1,"_1":{"texts":[]}}})"), false},
        {inRequest(R"({"hello":{"revision":"13"}})"), false},
        {inRequest(R"({"unsubscribe":{}})"), false},
        {inReply(R"({"capturePage":{"_0":[],"next":null}})"), true},
        {inReply(R"({"failed":{"_0":{"message":"m","description":"d","isCancellation":false}}})"), false},
        {inReply(R"({"flag":{}})"), false},
        {inReply(R"({"mapLocalMatchCounts":{"_0":[")" + transaction + R"("]}})"), false},
        {inReply(R"({"mapLocalMatchCounts":{"_0":[1,{"used":1,"limit":2}]}})"), false},
        {inReply(R"({"mapLocalMatchCounts":{"_0":{}}})"), false},
        {inEvent(R"({"toolCall":{"_0":{"call":1,"tool":"t","arguments":{"a":[1]}}}})"), true},
        {inEvent(R"({"toolCall":{"_0":{"call":1,"tool":"t","arguments":{},"client":null}}})"), true},
        {inEvent(R"({"toolCall":{"_0":{"call":1,"tool":"t"}}})"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        if (c.reads) {
            EXPECT_NO_THROW(decoded(rawFrame(c.header)));
        } else {
            EXPECT_THROW(PayloadFrameCoder::decodeCoreEnvelope(rawFrame(c.header)), JSONDecodeError);
        }
    }
}

TEST(CoreWireEncoding, EveryRequiredMemberOfARealMessageIsNeeded) {
    // sendRequest without transactionID, failed without isExplained, a
    // sharing context without its projection: each fails as a whole.
    struct Case {
        CoreEnvelope envelope;
        std::string key;
    };
    const auto all = allRequests();
    const auto replies = allReplies();
    const std::vector<Case> cases = {
        {all[20].envelope, R"("transactionID")"},
        {all[20].envelope, R"("appliesRules")"},
        {replies[4].envelope, R"("isExplained")"},
        {replies[13].envelope, R"("projection")"},
    };
    for (const auto& c : cases) {
        WireFrame frame = frameOf(c.envelope);
        SCOPED_TRACE(c.key + " in " + frame.header);
        const auto at = frame.header.find(c.key);
        ASSERT_NE(at, std::string::npos);
        frame.header.replace(at, c.key.size(), R"("renamed")");
        EXPECT_THROW(PayloadFrameCoder::decodeCoreEnvelope(frame), JSONDecodeError);
    }
}

}  // namespace
}  // namespace vyre::testing
