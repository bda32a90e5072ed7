#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "WireSamples.hpp"

namespace vyre::testing {
namespace {

CoreEnvelope bodiesReply(std::optional<SharedBytes> request, std::optional<SharedBytes> response,
                         std::optional<SharedBytes> modified) {
    TrafficBodies bodies = sampleBodies();
    bodies.requestBody = std::move(request);
    bodies.responseBody = std::move(response);
    bodies.modifiedResponseBody = std::move(modified);
    bodies.webSocketMessages.clear();
    return CoreEnvelope::makeReply(3, {CoreReply::Bodies{bodies}});
}

TEST(PayloadFrameCoder, BytesLeaveTheJSONAndFollowOneAnotherInWritingOrder) {
    struct Case {
        std::string name;
        std::optional<SharedBytes> request, response, modified;
        std::string references;  // as they appear in the header
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"two bodies", wireBytes("hello"), wireBytes("abc"), std::nullopt, R"("requestBody":[0,5],"responseBody":[5,3])",
         "helloabc"},
        {"empty between", wireBytes("abc"), wireBytes(""), wireBytes("12345"),
         R"("requestBody":[0,3],"responseBody":[3,0],"modifiedResponseBody":[3,5])", "abc12345"},
        {"empty first", wireBytes(""), wireBytes("xyz"), std::nullopt, R"("requestBody":[0,0],"responseBody":[0,3])", "xyz"},
        {"after 12 bytes", wireBytes("twelve bytes"), wireBytes(""), std::nullopt,
         R"("requestBody":[0,12],"responseBody":[12,0])", "twelve bytes"},
        {"absent", std::nullopt, std::nullopt, std::nullopt, R"("webSocketMessages":[])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WireFrame frame = frameOf(bodiesReply(c.request, c.response, c.modified));
        EXPECT_NE(frame.header.find(c.references), std::string::npos) << frame.header;
        EXPECT_EQ(frame.payload, c.payload);
        const CoreEnvelope envelope = decoded(frame);
        const auto* back = std::get_if<CoreReply::Bodies>(&envelope.reply->value);
        ASSERT_TRUE(back && back->bodies);
        EXPECT_EQ(back->bodies->requestBody, c.request);
        EXPECT_EQ(back->bodies->responseBody, c.response);
        EXPECT_EQ(back->bodies->modifiedResponseBody, c.modified);
    }
}

TEST(PayloadFrameCoder, AMessageWithoutBytesHasAnEmptyPayloadAndCompactEscapedJSON) {
    const WireFrame frame = frameOf(CoreEnvelope::makeRequest(1, {CoreRequest::SetInspectedHosts{{"a/b", "c d"}}}));
    EXPECT_EQ(frame.header, R"({"type":"core.request","id":1,"request":{"setInspectedHosts":{"_0":["a\/b","c d"]}}})");
    EXPECT_TRUE(frame.payload.empty());
    EXPECT_EQ(WireFraming::encode(frame).size(), 8 + frame.header.size());
}

TEST(PayloadFrameCoder, AValueMetTwiceIsCarriedTwice) {
    const SharedBytes body = wireBytes("same");
    const WireFrame frame = frameOf(bodiesReply(body, body, std::nullopt));
    EXPECT_EQ(frame.payload, "samesame");
}

// A reply whose request body is the given reference into `payload`.
WireFrame withReference(std::string_view reference, std::string payload) {
    WireFrame frame = frameOf(bodiesReply(wireBytes("#"), std::nullopt, std::nullopt));
    const auto at = frame.header.find("[0,1]");
    frame.header.replace(at, 5, reference);
    frame.payload = std::move(payload);
    return frame;
}

TEST(PayloadFrameCoder, ReferencesAreCheckedAgainstThePayload) {
    enum class Outcome { bytes, malformed, readerError };
    struct Case {
        std::string reference;
        std::string payload;
        Outcome outcome;
        std::string expected = {};
    };
    const auto max = std::to_string(std::numeric_limits<std::int64_t>::max());
    const std::vector<Case> cases = {
        {"[5,0]", "12345", Outcome::bytes, ""},
        {"[0,0]", "", Outcome::bytes, ""},
        {"[3,2]", "12345", Outcome::bytes, "45"},
        {"[1,2]", "12345", Outcome::bytes, "23"},
        {"[2.0,1]", "12345", Outcome::bytes, "3"},
        {"[6,0]", "12345", Outcome::malformed},
        {"[4,2]", "12345", Outcome::malformed},
        {"[1]", "12345", Outcome::malformed},
        {"[]", "12345", Outcome::malformed},
        {"[1,2,3]", "12345", Outcome::malformed},
        {"[-1,2]", "12345", Outcome::malformed},
        {"[2,-1]", "12345", Outcome::malformed},
        {"[" + max + "," + max + "]", "12345", Outcome::malformed},
        {"[1," + max + "]", "12345", Outcome::malformed},
        {R"("MTIz")", "12345", Outcome::readerError},
        {R"(["1",2])", "12345", Outcome::readerError},
        {"[1.5,2]", "12345", Outcome::readerError},
        {"[1e30,2]", "12345", Outcome::readerError},
        {R"({"offset":0})", "12345", Outcome::readerError},
        {"[null,1]", "12345", Outcome::readerError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        const WireFrame frame = withReference(c.reference, c.payload);
        switch (c.outcome) {
            case Outcome::bytes: {
                const CoreEnvelope envelope = decoded(frame);
        const auto* back = std::get_if<CoreReply::Bodies>(&envelope.reply->value);
                ASSERT_TRUE(back && back->bodies && back->bodies->requestBody);
                EXPECT_EQ(back->bodies->requestBody->view(), c.expected);
                break;
            }
            case Outcome::malformed:
                EXPECT_THROW(PayloadFrameCoder::decodeCoreEnvelope(frame), PayloadFrameCoder::Malformed);
                break;
            case Outcome::readerError:
                EXPECT_THROW(PayloadFrameCoder::decodeCoreEnvelope(frame), JSONDecodeError);
                break;
        }
    }
}

TEST(PayloadFrameCoder, OnlyCoreTypesAreCoreMessages) {
    struct Case {
        std::string header;
        bool isCore;
    };
    const std::vector<Case> cases = {
        {R"({"type":"core.request","id":2,"request":{"stopProxy":{}}})", true},
        {R"({"type":"core.whatever","id":2})", true},
        {R"({"type":"core.","reply":{"done":{}}})", true},
        {R"({"type":"hello","wire":4,"role":"app"})", false},
        {R"({"type":"access","control":true,"fullTools":false})", false},
        {R"({"type":"Core.request","id":2,"request":{"stopProxy":{}}})", false},
        {R"({"type":"core","id":2})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(PayloadFrameCoder::decodeCoreEnvelope(rawFrame(c.header)).has_value(), c.isCore);
    }
}

TEST(PayloadFrameCoder, TheSocketsOwnMessagesReadAsEnvelopesWithoutTheirPrefix) {
    const WireFrame call = MCPWire::Message(MCPWire::Call{7, "list_rules", JSONObject{}}).frame();
    EXPECT_EQ(PayloadFrameCoder::decodeCoreEnvelope(call), std::nullopt);
    const CoreEnvelope asEnvelope = PayloadFrameCoder::decodeMessage<CoreEnvelope>(call);
    EXPECT_EQ(asEnvelope.type, "call");
    EXPECT_EQ(asEnvelope.id, 7);
}

TEST(PayloadFrameCoder, EnvelopeMembersAreReadIndependentlyAndStrictlyTyped) {
    const auto envelope = decoded(rawFrame(R"({"type":"core.reply","id":null,"reply":null,"extra":[1,2],"event":null})"));
    EXPECT_EQ(envelope.id, std::nullopt);
    EXPECT_FALSE(envelope.reply);
    EXPECT_FALSE(envelope.event);
    EXPECT_EQ(envelope.type, "core.reply");

    struct Case {
        std::string header;
        JSONDecodeError::Kind kind;
    };
    const std::vector<Case> failures = {
        {R"({"id":1,"request":{"stopProxy":{}}})", JSONDecodeError::Kind::keyNotFound},
        {R"({"hello":{"revision":13}})", JSONDecodeError::Kind::keyNotFound},  // a storage envelope
        {R"({"type":7})", JSONDecodeError::Kind::typeMismatch},
        {R"({"type":null})", JSONDecodeError::Kind::valueNotFound},
        {R"({"type":"core.request","id":"1"})", JSONDecodeError::Kind::typeMismatch},
        {R"({"type":"core.request","id":1.5})", JSONDecodeError::Kind::dataCorrupted},
        {R"({"type":"core.request","request":{"sendRequest":{"_0":{}}}})", JSONDecodeError::Kind::keyNotFound},
        {R"([1,2])", JSONDecodeError::Kind::typeMismatch},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.header);
        try {
            PayloadFrameCoder::decodeCoreEnvelope(rawFrame(c.header));
            ADD_FAILURE() << "decoded";
        } catch (const JSONDecodeError& error) {
            EXPECT_EQ(error.kind(), c.kind) << error.what();
        }
    }
    EXPECT_THROW(PayloadFrameCoder::decodeCoreEnvelope(rawFrame("{\"type\":")), JSONParseError);
    EXPECT_THROW(PayloadFrameCoder::decodeCoreEnvelope(rawFrame("")), JSONParseError);
}

TEST(PayloadFrameCoder, EnumerationsNeedExactlyOneCaseKeyHoldingAnObject) {
    const std::string wrongCount(kInvalidNumberOfKeysDescription);
    struct Case {
        std::string request;  // the value of "request"
        std::string failure;  // empty: it reads
    };
    const std::vector<Case> cases = {
        {R"({"stopProxy":{},"unknown":{}})", ""},
        {R"({"stopProxy":{"ignored":1}})", ""},
        {R"({"stopProxy":{},"clearTraffic":{}})", wrongCount},
        {R"({})", wrongCount},
        {R"({"stopproxy":{}})", wrongCount},
        {R"({"stopProxy":"x"})", "Expected object but found string."},
        {R"({"stopProxy":1})", "Expected object but found integer."},
        {R"({"stopProxy":[]})", "Expected object but found array."},
        {R"({"sync":{"_0":{"syncNow":{},"dismissError":{}}}})", wrongCount},
        {R"({"sharing":{"_0":{"share":{}}}})", wrongCount},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto frame = rawFrame(R"({"type":"core.request","id":1,"request":)" + c.request + "}");
        if (c.failure.empty()) {
            EXPECT_TRUE(decoded(frame).request);
            continue;
        }
        try {
            PayloadFrameCoder::decodeCoreEnvelope(frame);
            ADD_FAILURE() << "decoded";
        } catch (const JSONDecodeError& error) {
            EXPECT_EQ(error.description(), c.failure);
            EXPECT_EQ(error.kind(), JSONDecodeError::Kind::typeMismatch);
        }
    }
}

TEST(PayloadFrameCoder, ANonFiniteNumberMakesNoFrame) {
    const CoreEnvelope envelope =
        CoreEnvelope::makeEvent(1, {CoreEvent::ToolCall{CoreToolCall{1, "send_request", JSONObject{{"timeout", 1.0 / 0.0}}, {}}}});
    EXPECT_THROW(PayloadFrameCoder::encode(envelope), JSONEncodeError);
    TrafficRow row = sampleRow();
    row.startTime = Date{std::numeric_limits<double>::quiet_NaN()};
    EXPECT_THROW(PayloadFrameCoder::encode(CoreEnvelope::makeEvent(1, {CoreEvent::Probe{row}})), JSONEncodeError);
}

}  // namespace
}  // namespace vyre::testing

namespace vyre::testing {
namespace {

TEST(PayloadFrameCoder, OverlappingReferencesCopyOnlyUpToTheLimit) {
    TrafficBodies bodies = sampleBodies();
    bodies.requestBody = bodies.responseBody = bodies.modifiedResponseBody = std::nullopt;
    bodies.webSocketMessages.assign(8, bodies.webSocketMessages[0]);
    WireFrame frame = frameOf(CoreEnvelope::makeReply(1, {CoreReply::Bodies{bodies}}));
    // Every message names the same 3 bytes.
    for (std::size_t at; (at = frame.header.find("\"payload\":[")) != std::string::npos;)
        frame.header.replace(at, frame.header.find(']', at) + 1 - at, "\"Payload\":[0,3]");
    for (std::size_t at; (at = frame.header.find("\"Payload\"")) != std::string::npos;) frame.header.replace(at, 9, "\"payload\"");

    const auto back = PayloadFrameCoder::decodeMessage<CoreEnvelope>(frame, 24);
    const auto& messages = std::get_if<CoreReply::Bodies>(&back.reply->value)->bodies->webSocketMessages;
    ASSERT_EQ(messages.size(), 8u);
    for (const auto& message : messages) EXPECT_EQ(message.payload.view(), std::string_view("\x00\x01\xff", 3));
    EXPECT_THROW(PayloadFrameCoder::decodeMessage<CoreEnvelope>(frame, 23), PayloadFrameCoder::Malformed);
}

}  // namespace
}  // namespace vyre::testing
