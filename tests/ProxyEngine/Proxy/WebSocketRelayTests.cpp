#include <gtest/gtest.h>

#include <zlib.h>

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

    explicit WebSocketRig(std::size_t captureLimit = 1 << 20, bool recorded = true,
                          std::optional<WebSocketDeflate> deflate = std::nullopt, WebSocketRelayLimits limits = {}) {
        mainExecutor();
        vyre::testing::capture(store, id, "https://chat.example/socket");
        drainMain();
        installWebSocketPipelines({.client = client, .origin = origin},
                                  {recorded ? std::optional<UUID>(id) : std::nullopt, capture, captureLimit, deflate},
                                  limits);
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

// The status code of a close frame.
int closeCode(const WebSocketFrame& frame) {
    if (frame.opcode != WebSocketOpcode::connectionClose || frame.data.readableBytes() < 2) return -1;
    const auto bytes = frame.data.readableView();
    return std::uint8_t(bytes[0]) << 8 | std::uint8_t(bytes[1]);
}

// A frame head announcing `length` payload bytes (a 64-bit length).
std::string bigFrameHead(std::uint64_t length, bool masked) {
    std::string head = masked ? std::string("\x82\xff") : std::string("\x82\x7f");
    for (int shift = 56; shift >= 0; shift -= 8) head += char((length >> shift) & 0xff);
    if (masked) head += std::string("\x11\x22\x33\x44");
    return head;
}

// Whatever the relay will not carry, its sender is told why with a close
// frame, never a bare close, and the other leg that the conversation ends.
TEST(WebSocketRelayTest, AFrameTheRelayDoesNotCarryIsRefusedWithACloseFrameAndBothLegsEnd) {
    struct Case {
        std::string label;
        bool fromClient;
        std::string bytes;
        int code;
    };
    const std::vector<Case> cases = {
        {"one byte over the frame limit, from the origin", false, bigFrameHead(kWebSocketMaximumFrameSize + 1, false),
         1009},
        {"one byte over the frame limit, from the client", true, bigFrameHead(kWebSocketMaximumFrameSize + 1, true), 1009},
        {"a fragmented ping", false, std::string("\x09\x00", 2), 1002},
        {"a control frame of 126 bytes", true, std::string("\x89\xfe\x00\x7e", 4), 1002},
    };
    for (const auto& [label, fromClient, bytes, code] : cases) {
        SCOPED_TRACE(label);
        WebSocketRig rig;
        auto& from = fromClient ? *rig.client : *rig.origin;
        auto& to = fromClient ? *rig.origin : *rig.client;
        // A frame that passed before is relayed as ever.
        from.writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::text, "before"}}, fromClient)));
        from.writeInbound(ByteBuffer(bytes));
        rig.loop->runPending();
        const auto answer = frames(sentBytes(from));
        ASSERT_EQ(answer.size(), 1u);
        EXPECT_EQ(closeCode(answer[0]), code);
        EXPECT_EQ(answer[0].maskKey.has_value(), !fromClient);  // masked towards the origin only
        const auto relayed = frames(sentBytes(to));
        ASSERT_EQ(relayed.size(), 2u);
        EXPECT_EQ(relayed[0].data.toString(), "before");
        EXPECT_EQ(closeCode(relayed[1]), 1001);
        EXPECT_EQ(relayed[1].maskKey.has_value(), fromClient);
        EXPECT_FALSE(rig.origin->isOpen());
        EXPECT_FALSE(rig.client->isOpen());
    }
}

// A frame larger than a read passes as its bytes arrive: the relay never
// needs it whole. Its capture keeps what the limit lets it keep.
TEST(WebSocketRelayTest, AFrameTooLargeToHoldWholeIsRelayedAsItsBytesArrive) {
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
    WebSocketRig rig(1000);
    const auto bytes = wire({{true, WebSocketOpcode::binary, payload}}, true);
    std::string relayedBytes;
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
        rig.client->writeInbound(ByteBuffer(bytes.substr(at, kPiece)));
        const auto sent = sentBytes(*rig.origin);
        // Each piece goes on at once.
        EXPECT_GE(sent.size(), std::min(kPiece, bytes.size() - at) - 14) << at;
        relayedBytes += sent;
    }
    const auto relayed = frames(relayedBytes);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_TRUE(relayed[0].maskKey.has_value());
    EXPECT_EQ(relayed[0].data.toString(), payload);
    EXPECT_EQ(recorded(rig.messages()), (std::vector<Recorded>{{Direction::sent, Opcode::binary, payload.substr(0, 1000)}}));
}

// A close frame may only go between frames: a leg refused while a frame is
// on its way to it gets the rest of that frame first.
TEST(WebSocketRelayTest, ARefusedSenderGetsItsCloseOnceTheFrameOnItsWayToItHasEnded) {
    const std::string payload(200'000, 'p');
    WebSocketRig rig;
    const auto bytes = wire({{true, WebSocketOpcode::binary, payload}}, false);
    rig.origin->writeInbound(ByteBuffer(bytes.substr(0, 100'000)));
    std::string toClient = sentBytes(*rig.client);
    rig.client->writeInbound(ByteBuffer(bigFrameHead(kWebSocketMaximumFrameSize + 1, true)));
    rig.loop->runPending();
    // The origin is told at once; the client waits for the rest of its frame.
    const auto toOrigin = frames(sentBytes(*rig.origin));
    ASSERT_EQ(toOrigin.size(), 1u);
    EXPECT_EQ(closeCode(toOrigin[0]), 1001);
    EXPECT_TRUE(rig.client->isOpen());
    rig.origin->writeInbound(ByteBuffer(bytes.substr(100'000)));
    rig.loop->runPending();
    toClient += sentBytes(*rig.client);
    const auto received = frames(toClient);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].data.toString(), payload);
    EXPECT_EQ(closeCode(received[1]), 1009);
    EXPECT_FALSE(rig.origin->isOpen());
    EXPECT_FALSE(rig.client->isOpen());
}

// Past the budget of one conversation its frames are relayed as ever, not
// kept, and counted in the transaction's notice; what was reserved for the
// messages goes back with them.
TEST(WebSocketRelayTest, PastItsBudgetAConversationsFramesAreRelayedAndCountedButNotKept) {
    constexpr std::uint64_t kCharge = TrafficStore::webSocketMessageCharge;
    WebSocketRelayLimits limits;
    limits.connectionBudget = 3 * (kCharge + 100) + kCharge + 36;
    WebSocketRig rig(1 << 20, true, std::nullopt, limits);
    std::vector<Frame> sent;
    for (char c = 'a'; c < 'g'; ++c) sent.push_back({true, WebSocketOpcode::text, std::string(100, c)});
    rig.client->writeInbound(ByteBuffer(wire(sent, true)));
    rig.client->fireReadComplete();  // where a read's count is reported
    EXPECT_EQ(frames(sentBytes(*rig.origin)).size(), 6u);
    const auto messages = recorded(rig.messages());
    const std::vector<Recorded> expected = {{Direction::sent, Opcode::text, std::string(100, 'a')},
                                            {Direction::sent, Opcode::text, std::string(100, 'b')},
                                            {Direction::sent, Opcode::text, std::string(100, 'c')},
                                            {Direction::sent, Opcode::text, std::string(36, 'd')}};
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(rig.store.reservedWebSocketBytes(), std::int64_t(limits.connectionBudget));
    const auto t = rig.store.transaction(rig.id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->notices(), (std::vector<std::string>{
                                "Vyre kept 592 bytes of this WebSocket connection's messages, the most it keeps of one "
                                "connection; 2 frames (200 bytes) after that were relayed but not kept."}));
    // The origin's side counts in the same notice.
    rig.origin->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::text, "late"}}, false)));
    rig.origin->fireReadComplete();
    EXPECT_EQ(frames(sentBytes(*rig.client)).size(), 1u);
    drainMain();
    EXPECT_EQ(rig.store.transaction(rig.id)->notices().back(),
              "Vyre kept 592 bytes of this WebSocket connection's messages, the most it keeps of one connection; 3 "
              "frames (204 bytes) after that were relayed but not kept.");
    rig.store.clear();
    drainMain();
    EXPECT_EQ(rig.store.reservedWebSocketBytes(), 0);
}

// All conversations together keep no more than the live capture's memory
// budget, whatever each may keep.
TEST(WebSocketRelayTest, ConversationsTogetherKeepNoMoreThanTheCapturesMemoryBudget) {
    constexpr std::uint64_t kCharge = TrafficStore::webSocketMessageCharge;
    WebSocketRig first;
    first.store.setCaptureMemoryBudget(1000);
    // A second conversation on the same store.
    const UUID second = UUID::random();
    vyre::testing::capture(first.store, second, "https://chat.example/other");
    drainMain();
    auto client = EmbeddedChannel::make(first.loop, {});
    auto origin = EmbeddedChannel::make(first.loop, {});
    installWebSocketPipelines({.client = client, .origin = origin},
                              {.transactionId = second, .capture = first.capture, .maxCaptureSize = 1 << 20});
    first.loop->runPending();

    first.client->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::text, std::string(200, 'a')},
                                                {true, WebSocketOpcode::text, std::string(200, 'b')}},
                                               true)));
    client->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::text, std::string(200, 'c')},
                                          {true, WebSocketOpcode::text, std::string(200, 'd')},
                                          {true, WebSocketOpcode::text, std::string(200, 'e')}},
                                         true)));
    client->fireReadComplete();
    EXPECT_EQ(frames(sentBytes(*origin)).size(), 3u);
    EXPECT_EQ(first.messages().size(), 2u);
    const auto t = first.store.transaction(second);
    ASSERT_TRUE(t);
    const auto messages = recorded(t->webSocketMessages());
    const std::size_t cut = 1000 - 4 * kCharge - 3 * 200;
    EXPECT_EQ(messages, (std::vector<Recorded>{{Direction::sent, Opcode::text, std::string(200, 'c')},
                                               {Direction::sent, Opcode::text, std::string(cut, 'd')}}));
    EXPECT_EQ(t->notices(), (std::vector<std::string>{
                                "The live capture's WebSocket messages reached its memory budget (1000 bytes, "
                                "VYRE_CAPTURE_MEMORY_MIB), so 1 frame (200 bytes) of this connection after that were "
                                "relayed but not kept."}));
    EXPECT_EQ(first.store.reservedWebSocketBytes(), 1000);
    client->finish();
    origin->finish();
}

TEST(WebSocketRelayTest, WhenOneLegEndsTheOtherIsClosedAfterWhatWasQueuedForIt) {
    WebSocketRig rig;
    rig.origin->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::text, "last words"}}, false)));
    rig.origin->finish();
    rig.loop->runPending();
    EXPECT_EQ(frames(sentBytes(*rig.client)).size(), 1u);
    EXPECT_FALSE(rig.client->isOpen());
}

// RFC 6455 7.1.1: a close is answered and the server then ends the
// connection; a side that does neither does not hold both connections.
TEST(WebSocketRelayTest, ACloseThatIsNotAnsweredInTimeEndsBothLegsAndOneAnsweredEndsAsTheServerCloses) {
    WebSocketRelayLimits limits;
    limits.closeAnswer = std::chrono::milliseconds(100);
    {
        SCOPED_TRACE("unanswered");
        WebSocketRig rig(1 << 20, true, std::nullopt, limits);
        rig.client->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::connectionClose, "\x03\xe8" "bye"}}, true)));
        const auto relayed = frames(sentBytes(*rig.origin));
        ASSERT_EQ(relayed.size(), 1u);
        EXPECT_EQ(closeCode(relayed[0]), 1000);
        // The other side has its time to answer.
        EXPECT_TRUE(rig.client->isOpen());
        EXPECT_TRUE(rig.loop->runUntil([&] { return !rig.client->isOpen() && !rig.origin->isOpen(); },
                                       std::chrono::seconds(10)));
    }
    {
        SCOPED_TRACE("answered, the server ends it");
        WebSocketRig rig(1 << 20, true, std::nullopt, limits);
        rig.origin->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::connectionClose, "\x03\xe8"}}, false)));
        rig.client->writeInbound(ByteBuffer(wire({{true, WebSocketOpcode::connectionClose, "\x03\xe8"}}, true)));
        EXPECT_EQ(frames(sentBytes(*rig.client)).size(), 1u);
        EXPECT_EQ(frames(sentBytes(*rig.origin)).size(), 1u);
        rig.origin->finish();
        rig.loop->runPending();
        EXPECT_FALSE(rig.client->isOpen());
    }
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

namespace {

// A permessage-deflate sender: raw deflate, each message flushed and its
// empty block's tail taken off; its window kept across messages unless told
// to start afresh.
class Compressor {
public:
    explicit Compressor(bool afresh = false) : afresh_(afresh) {
        deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    }
    ~Compressor() { deflateEnd(&stream_); }
    std::string operator()(const std::string& message) {
        if (afresh_) deflateReset(&stream_);
        std::string out(message.size() + 64, '\0');
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
        stream_.avail_in = static_cast<uInt>(message.size());
        stream_.next_out = reinterpret_cast<Bytef*>(out.data());
        stream_.avail_out = static_cast<uInt>(out.size());
        deflate(&stream_, Z_SYNC_FLUSH);
        out.resize(out.size() - stream_.avail_out);
        EXPECT_TRUE(out.ends_with(std::string_view("\x00\x00\xff\xff", 4)));
        out.resize(out.size() - 4);
        return out;
    }

private:
    z_stream stream_{};
    bool afresh_;
};

}  // namespace

TEST(WebSocketRelayTest, TheCompressionA101AgreedOnIsReadFromItsExtensions) {
    const std::vector<std::pair<std::string, std::optional<WebSocketDeflate>>> cases = {
        {"", std::nullopt},
        {"x-webkit-deflate-frame", std::nullopt},
        {"permessage-deflate", WebSocketDeflate{}},
        {"Permessage-Deflate ; Client_Max_Window_Bits=10", WebSocketDeflate{}},
        {"permessage-deflate; server_no_context_takeover", WebSocketDeflate{false, true}},
        {"permessage-deflate;client_no_context_takeover; server_max_window_bits=12", WebSocketDeflate{true, false}},
        {"x-custom; client_no_context_takeover, permessage-deflate; server_no_context_takeover",
         WebSocketDeflate{false, true}},
        {"permessage-deflate-x", std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(WebSocketDeflate::negotiated(header), expected);
    }
}

// Browsers compress their messages (permessage-deflate) wherever the origin
// agrees: the relay passes the compressed frames, the capture shows what
// was written.
TEST(WebSocketRelayTest, CompressedMessagesAreRecordedInflatedWhileTheRelayPassesThemCompressed) {
    const std::string text = "hello through vyre, hello through vyre";
    Compressor client;
    Compressor origin;
    WebSocketRig rig(1 << 20, true, WebSocketDeflate{});
    // The second message of each side refers back to the first: the window
    // carries over.
    const auto first = client(text);
    const auto second = client(text);
    ASSERT_LT(second.size(), first.size());
    const auto answer = origin(text);
    // One message in two frames, a ping between them.
    const auto split = origin("fragmented " + text);
    const std::vector<Frame> fromClient = {{true, WebSocketOpcode::text, first, true},
                                           {true, WebSocketOpcode::text, second, true},
                                           {true, WebSocketOpcode::binary, "plain", false}};
    const std::vector<Frame> fromOrigin = {{true, WebSocketOpcode::text, answer, true},
                                           {false, WebSocketOpcode::text, split.substr(0, 5), true},
                                           {true, WebSocketOpcode::ping, "p", false},
                                           {true, WebSocketOpcode::continuation, split.substr(5), false}};
    rig.client->writeInbound(ByteBuffer(wire(fromClient, true)));
    rig.origin->writeInbound(ByteBuffer(wire(fromOrigin, false)));
    const auto relayed = frames(sentBytes(*rig.origin));
    ASSERT_EQ(relayed.size(), 2u + 1u);
    EXPECT_TRUE(relayed[1].rsv1);
    EXPECT_EQ(relayed[1].data.toString(), second);
    const auto messages = recorded(rig.messages());
    ASSERT_EQ(messages.size(), 3u + 5u);
    const std::vector<Recorded> sent(messages.begin(), messages.begin() + 3);
    const std::vector<Recorded> expectedSent = {{Direction::sent, Opcode::text, text},
                                                {Direction::sent, Opcode::text, text},
                                                {Direction::sent, Opcode::binary, "plain"}};
    EXPECT_EQ(sent, expectedSent);
    const std::vector<Recorded> received(messages.begin() + 3, messages.end());
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(received[0], (Recorded{Direction::received, Opcode::text, text}));
    EXPECT_EQ(received[2], (Recorded{Direction::received, Opcode::ping, "p"}));
    EXPECT_EQ(received[1].payload + received[3].payload, "fragmented " + text);
    EXPECT_EQ(received[4], (Recorded{Direction::received, Opcode::text, "fragmented " + text}));
}

// A message that does not inflate, or whose text passes the capture limit,
// costs the sender's later messages their text where its window carries
// over (they are recorded as they came), and nothing where it starts afresh.
TEST(WebSocketRelayTest, ACompressedMessageThatCannotBeShownWholeLeavesLaterOnesAsTheyCameOnlyWhereTheWindowCarriesOver) {
    const std::string big(100, 'a');
    struct Case {
        std::string label;
        bool afresh;
        bool corrupt;  // else: over the limit
    };
    for (const auto& [label, afresh, corrupt] : std::vector<Case>{{"over the limit, window kept", false, false},
                                                                  {"over the limit, afresh", true, false},
                                                                  {"corrupt, window kept", false, true},
                                                                  {"corrupt, afresh", true, true}}) {
        SCOPED_TRACE(label);
        Compressor client(afresh);
        WebSocketRig rig(10, true, WebSocketDeflate{afresh, false});
        const auto first = corrupt ? std::string("\xff\xff\xff") : client(big);
        const auto later = client("later");
        rig.client->writeInbound(
            ByteBuffer(wire({{true, WebSocketOpcode::text, first, true}, {true, WebSocketOpcode::text, later, true}}, true)));
        EXPECT_EQ(frames(sentBytes(*rig.origin)).size(), 2u);  // the relay is untouched
        const auto messages = recorded(rig.messages());
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].payload, corrupt ? first : big.substr(0, 10));
        EXPECT_EQ(messages[1].payload, afresh ? "later" : later);
    }
}

// A message that inflates to far more than is kept is inflated only that
// far (a deflate bomb costs no memory past the bound), and the sender's next
// message, compressed afresh, is shown as written.
TEST(WebSocketRelayTest, ACompressedMessageIsInflatedOnlyAsFarAsItIsKept) {
    Compressor origin(true);
    const auto bomb = origin(std::string(8 << 20, '\0'));
    ASSERT_LT(bomb.size(), 16u * 1024);
    WebSocketRig rig(1000, true, WebSocketDeflate{false, true});
    rig.origin->writeInbound(
        ByteBuffer(wire({{true, WebSocketOpcode::binary, bomb, true}, {true, WebSocketOpcode::text, origin("after"), true}},
                        false)));
    const auto relayed = frames(sentBytes(*rig.client));
    ASSERT_EQ(relayed.size(), 2u);
    EXPECT_EQ(relayed[0].data.toString(), bomb);
    EXPECT_EQ(recorded(rig.messages()), (std::vector<Recorded>{{Direction::received, Opcode::binary, std::string(1000, '\0')},
                                                                {Direction::received, Opcode::text, "after"}}));
    EXPECT_EQ(rig.store.reservedWebSocketBytes(), std::int64_t(2 * TrafficStore::webSocketMessageCharge + 1000 + 5));
}
