#include <gtest/gtest.h>

#include <set>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/WebSocketCaptureHandler.hpp"
#include "ProxyEngine/Proxy/WebSocketHandOver.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

using Direction = WebSocketMessage::Direction;
using Opcode = WebSocketMessage::Opcode;

// A frame as a test writes it: flags, opcode, payload.
struct Frame {
    bool fin = true;
    std::uint8_t opcode = WebSocketOpcode::text;
    std::string payload;
    bool rsv1 = false;
};

// The bytes of frames as their sender puts them on the wire.
std::string wire(const std::vector<Frame>& frames, bool masked) {
    auto encoder = EmbeddedChannel::make({std::make_shared<WebSocketFrameEncoder>()});
    for (const auto& f : frames) {
        WebSocketFrame frame;
        frame.fin = f.fin;
        frame.rsv1 = f.rsv1;
        frame.opcode = f.opcode;
        frame.data = ByteBuffer(f.payload);
        if (masked) frame.maskKey = WebSocketFrame::randomMaskKey();
        encoder->writeOutbound(std::move(frame));
    }
    std::string bytes;
    while (auto buffer = encoder->readOutbound<ByteBuffer>()) bytes += buffer->toString();
    encoder->finish();
    return bytes;
}

// The frames in bytes a leg sent out.
std::vector<WebSocketFrame> frames(const std::string& bytes) {
    auto decoder = EmbeddedChannel::make({std::make_shared<WebSocketFrameDecoder>(kWebSocketMaximumFrameSize)});
    decoder->writeInbound(ByteBuffer(bytes));
    std::vector<WebSocketFrame> result;
    while (auto frame = decoder->readInbound<WebSocketFrame>()) result.push_back(std::move(*frame));
    decoder->finish();
    return result;
}

std::string sentBytes(EmbeddedChannel& channel) {
    std::string bytes;
    while (auto buffer = channel.readOutbound<ByteBuffer>()) bytes += buffer->toString();
    return bytes;
}

// Both legs of a WebSocket conversation on one manual loop, with the
// transaction the messages belong to in the store.
struct WebSocketRig {
    std::shared_ptr<EventLoop> loop = EventLoop::makeManual();
    TrafficStore store;
    UUID id = UUID::random();
    std::shared_ptr<ConnectionCapture> capture = std::make_shared<ConnectionCapture>(store.ingest(), nullptr, loop);
    std::shared_ptr<EmbeddedChannel> client = EmbeddedChannel::make(loop, {});
    std::shared_ptr<EmbeddedChannel> origin = EmbeddedChannel::make(loop, {});

    explicit WebSocketRig(std::size_t captureLimit = 1 << 20, bool recorded = true) {
        mainExecutor();
        vyre::testing::capture(store, id, "https://chat.example/socket");
        drainMain();
        installWebSocketPipelines(client, origin, nullptr, nullptr, recorded ? std::optional<UUID>(id) : std::nullopt,
                                  capture, captureLimit);
        loop->runPending();
    }
    ~WebSocketRig() {
        client->finish();
        origin->finish();
        drainMain();
    }
    std::vector<WebSocketMessage> messages() {
        drainMain();
        const auto t = store.transaction(id);
        return t ? t->webSocketMessages() : std::vector<WebSocketMessage>{};
    }
};

struct Recorded {
    Direction direction;
    Opcode opcode;
    std::string payload;
    friend bool operator==(const Recorded&, const Recorded&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Recorded& r) {
        return out << rawValue(r.direction) << " " << rawValue(r.opcode) << " \"" << r.payload << "\"";
    }
};

std::vector<Recorded> recorded(const std::vector<WebSocketMessage>& messages) {
    std::vector<Recorded> result;
    for (const auto& m : messages) result.push_back({m.direction, m.opcode, std::string(m.payload.view())});
    return result;
}

}  // namespace

TEST(WebSocketRelayTest, FramesAreRelayedOneByOneUnchangedAndRecordedWithTheirReassembledMessages) {
    const std::string big(70000, 'z');  // a 64-bit length
    struct Case {
        std::string label;
        bool fromClient;
        std::vector<Frame> frames;
        std::vector<Recorded> expected;
    };
    const std::vector<Case> cases = {
        {"a text message from the client", true, {{true, WebSocketOpcode::text, "hello"}},
         {{Direction::sent, Opcode::text, "hello"}}},
        {"a binary message in three frames from the origin", false,
         {{false, WebSocketOpcode::binary, "ab"}, {false, WebSocketOpcode::continuation, "cd"},
          {true, WebSocketOpcode::continuation, "ef"}},
         {{Direction::received, Opcode::binary, "ab"},
          {Direction::received, Opcode::continuation, "cd"},
          {Direction::received, Opcode::continuation, "ef"},
          {Direction::received, Opcode::binary, "abcdef"}}},
        {"a ping between two fragments", true,
         {{false, WebSocketOpcode::text, "he"}, {true, WebSocketOpcode::ping, "p"},
          {true, WebSocketOpcode::continuation, "llo"}},
         {{Direction::sent, Opcode::text, "he"},
          {Direction::sent, Opcode::ping, "p"},
          {Direction::sent, Opcode::continuation, "llo"},
          {Direction::sent, Opcode::text, "hello"}}},
        {"continuations without a first fragment, then a message", false,
         {{false, WebSocketOpcode::continuation, "x"}, {true, WebSocketOpcode::continuation, "y"},
          {false, WebSocketOpcode::text, "a"}, {true, WebSocketOpcode::continuation, "b"}},
         {{Direction::received, Opcode::continuation, "x"},
          {Direction::received, Opcode::continuation, "y"},
          {Direction::received, Opcode::text, "a"},
          {Direction::received, Opcode::continuation, "b"},
          {Direction::received, Opcode::text, "ab"}}},
        {"a compressed frame keeps RSV1 and its bytes", true, {{true, WebSocketOpcode::text, "\xf2H\xcd\xc9\xc9\x07\x00", true}},
         {{Direction::sent, Opcode::text, "\xf2H\xcd\xc9\xc9\x07\x00"}}},
        {"reserved opcodes, close and pong", false,
         {{true, 0x3, "r"}, {true, WebSocketOpcode::pong, ""}, {true, WebSocketOpcode::connectionClose, "\x03\xe8"}},
         {{Direction::received, Opcode::binary, "r"},
          {Direction::received, Opcode::pong, ""},
          {Direction::received, Opcode::close, "\x03\xe8"}}},
        {"a large frame", true, {{true, WebSocketOpcode::binary, big}}, {{Direction::sent, Opcode::binary, big}}},
    };
    for (const auto& [label, fromClient, sent, expected] : cases) {
        SCOPED_TRACE(label);
        WebSocketRig rig;
        auto& from = fromClient ? *rig.client : *rig.origin;
        auto& to = fromClient ? *rig.origin : *rig.client;
        // The frames arrive in pieces that cut through their heads.
        const auto bytes = wire(sent, fromClient);
        for (std::size_t at = 0; at < bytes.size(); at += 3) from.writeInbound(ByteBuffer(bytes.substr(at, 3)));
        const auto relayed = frames(sentBytes(to));
        ASSERT_EQ(relayed.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(relayed[i].fin, sent[i].fin);
            EXPECT_EQ(relayed[i].rsv1, sent[i].rsv1);
            EXPECT_EQ(relayed[i].opcode, sent[i].opcode);
            EXPECT_EQ(relayed[i].data.toString(), sent[i].payload);
            // Masked towards the origin only, each frame with a key of its own.
            EXPECT_EQ(relayed[i].maskKey.has_value(), fromClient);
        }
        EXPECT_EQ(recorded(rig.messages()), expected);
    }
}

TEST(WebSocketRelayTest, MaskKeysAreFreshForEveryFrameTowardsTheOrigin) {
    WebSocketRig rig;
    std::vector<Frame> sent(8, Frame{true, WebSocketOpcode::text, "same"});
    rig.client->writeInbound(ByteBuffer(wire(sent, true)));
    const auto relayed = frames(sentBytes(*rig.origin));
    ASSERT_EQ(relayed.size(), 8u);
    std::set<WebSocketMaskKey> keys;
    for (const auto& frame : relayed) keys.insert(*frame.maskKey);
    EXPECT_GE(keys.size(), 7u);
}

TEST(WebSocketRelayTest, CaptureStopsAtItsLimitWhileTheRelayPassesEveryByte) {
    WebSocketRig rig(4);
    rig.origin->writeInbound(ByteBuffer(wire({{false, WebSocketOpcode::binary, "abc"},
                                              {true, WebSocketOpcode::continuation, "defgh"},
                                              {true, WebSocketOpcode::text, "0123456789"}},
                                             false)));
    const auto relayed = frames(sentBytes(*rig.client));
    ASSERT_EQ(relayed.size(), 3u);
    EXPECT_EQ(relayed[2].data.toString(), "0123456789");
    const std::vector<Recorded> expected = {{Direction::received, Opcode::binary, "abc"},
                                            {Direction::received, Opcode::continuation, "defg"},
                                            {Direction::received, Opcode::binary, "abcd"},
                                            {Direction::received, Opcode::text, "0123"}};
    EXPECT_EQ(recorded(rig.messages()), expected);
}

TEST(WebSocketRelayTest, WithoutATransactionFramesAreRelayedAndNothingIsRecorded) {
    WebSocketRig rig(1 << 20, false);
    rig.client->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::text, "hi"}}, true)));
    EXPECT_EQ(frames(sentBytes(*rig.origin)).size(), 1u);
    EXPECT_TRUE(rig.messages().empty());
}

TEST(WebSocketRelayTest, AFrameOverTheLimitOrABrokenFrameClosesBothLegs) {
    struct Case {
        std::string label;
        std::string bytes;
    };
    std::string tooLarge = "\x82\x7f";
    for (int shift = 56; shift >= 0; shift -= 8) tooLarge += char(((kWebSocketMaximumFrameSize + 1) >> shift) & 0xff);
    const std::vector<Case> cases = {
        {"one byte over the frame limit", tooLarge},
        {"a fragmented ping", std::string("\x09\x00", 2)},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        WebSocketRig rig;
        rig.origin->writeInbound(ByteBuffer(bytes));
        rig.loop->runPending();
        EXPECT_FALSE(rig.origin->isOpen());
        EXPECT_FALSE(rig.client->isOpen());
    }
}

TEST(WebSocketRelayTest, WhenOneLegEndsTheOtherIsClosedAfterWhatWasQueuedForIt) {
    WebSocketRig rig;
    rig.origin->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::text, "last words"}}, false)));
    rig.origin->finish();
    rig.loop->runPending();
    EXPECT_EQ(frames(sentBytes(*rig.client)).size(), 1u);
    EXPECT_FALSE(rig.client->isOpen());
}

TEST(WebSocketRelayTest, ALegStopsReadingWhileItsPartnerCannotTakeMore) {
    WebSocketRig rig;
    const auto before = rig.client->readRequests();
    rig.origin->simulateWritability(false);
    rig.client->read();
    EXPECT_EQ(rig.client->readRequests(), before);
    rig.origin->simulateWritability(true);
    EXPECT_EQ(rig.client->readRequests(), before + 1);
}
