#include <gtest/gtest.h>

#include "ChannelTestSupport.hpp"
#include "Platform/Channels/Core/EmbeddedChannel.hpp"
#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

std::string unhex(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes += char(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return bytes;
}

WebSocketFrame frame(std::uint8_t opcode, std::string payload, bool fin = true,
                     std::optional<WebSocketMaskKey> key = std::nullopt) {
    WebSocketFrame result;
    result.fin = fin;
    result.opcode = opcode;
    result.maskKey = key;
    result.data = ByteBuffer(payload);
    return result;
}

std::string encoded(WebSocketFrame value) {
    auto channel = EmbeddedChannel::make({std::make_shared<WebSocketFrameEncoder>()});
    channel->writeOutbound(std::move(value));
    std::string bytes;
    while (auto buffer = channel->readOutbound<ByteBuffer>()) bytes.append(buffer->readableView());
    channel->finish();
    return bytes;
}

}  // namespace

TEST(WebSocketCodecTest, FramesEncodeAsTheRFCExamplesAndDecodeBack) {
    const WebSocketMaskKey key{0x37, 0xfa, 0x21, 0x3d};
    struct Case {
        WebSocketFrame frame;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {frame(WebSocketOpcode::text, "Hello"), "810548656c6c6f"},
        {frame(WebSocketOpcode::text, "Hello", true, key), "818537fa213d7f9f4d5158"},
        {frame(WebSocketOpcode::text, "Hel", false), "010348656c"},
        {frame(WebSocketOpcode::continuation, "lo"), "80026c6f"},
        {frame(WebSocketOpcode::ping, "Hello"), "890548656c6c6f"},
        {frame(WebSocketOpcode::pong, "Hello", true, key), "8a8537fa213d7f9f4d5158"},
        {frame(WebSocketOpcode::binary, std::string(256, 'x')), "827e0100" + hex(std::string(256, 'x'))},
        {frame(WebSocketOpcode::binary, std::string(65536, 'y')), "827f0000000000010000" + hex(std::string(65536, 'y'))},
    };
    for (const auto& [value, wire] : cases) {
        EXPECT_EQ(hex(encoded(value)), wire);
        // Decoded byte by byte, the same frame comes back, payload unmasked.
        auto channel = EmbeddedChannel::make({std::make_shared<WebSocketFrameDecoder>(1 << 20)});
        for (char c : unhex(wire)) channel->writeInbound(ByteBuffer(std::string_view(&c, 1)));
        auto decoded = channel->readInbound<WebSocketFrame>();
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, value);
        EXPECT_EQ(channel->inboundCount(), 0u);
        channel->finish();
    }
}

TEST(WebSocketCodecTest, RSVBitsAndUnknownOpcodesAreKeptAsReceived) {
    auto channel = EmbeddedChannel::make({std::make_shared<WebSocketFrameDecoder>()});
    channel->writeInbound(ByteBuffer(unhex("c30161" "bb00")));  // RSV1 with opcode 3; control opcode 11
    auto first = channel->readInbound<WebSocketFrame>();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->rsv1);
    EXPECT_FALSE(first->rsv2);
    EXPECT_EQ(first->opcode, 3);
    EXPECT_EQ(first->data.readableView(), "a");
    auto second = channel->readInbound<WebSocketFrame>();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->rsv2 && second->rsv3);
    EXPECT_EQ(second->opcode, 11);
    EXPECT_EQ(hex(encoded(*first)), "c30161");
    channel->finish();
}

TEST(WebSocketCodecTest, MalformedOrOversizedFramesAreRefusedFromTheirHeader) {
    struct Case {
        std::string wire;
        WebSocketError::Code code;
    };
    const std::vector<Case> cases = {
        {"827e4001", WebSocketError::Code::frameTooLarge},              // 16385 bytes announced, none sent
        {"0900", WebSocketError::Code::fragmentedControlFrame},
        {"897e0080", WebSocketError::Code::controlFrameTooLong},
        {"827f8000000000000001", WebSocketError::Code::invalidLength},
    };
    for (const auto& [wire, code] : cases) {
        SCOPED_TRACE(wire);
        auto channel = EmbeddedChannel::make({std::make_shared<WebSocketFrameDecoder>(16384)});
        channel->writeInbound(ByteBuffer(unhex(wire)));
        ASSERT_EQ(channel->errors().size(), 1u);
        try {
            std::rethrow_exception(channel->errors()[0]);
        } catch (const WebSocketError& e) {
            EXPECT_EQ(e.code(), code);
        }
        channel->writeInbound(ByteBuffer(unhex("810161")));
        EXPECT_EQ(channel->inboundCount(), 0u);
        channel->finish();
    }
    // Exactly the limit passes.
    auto channel = EmbeddedChannel::make({std::make_shared<WebSocketFrameDecoder>(16384)});
    channel->writeInbound(ByteBuffer(unhex("827e4000") + std::string(16384, 'z')));
    EXPECT_EQ(channel->readInbound<WebSocketFrame>()->data.readableBytes(), 16384u);
    channel->finish();
}

// A frame larger than the decoder reads whole comes in parts as its bytes
// arrive, each saying where it starts, and the encoder, given those parts
// with the frame's key, writes the bytes of the whole frame.
TEST(WebSocketCodecTest, AFrameLargerThanTheWholeSizeComesInPartsThatEncodeToTheWholeFrame) {
    const WebSocketMaskKey key{0x37, 0xfa, 0x21, 0x3d};
    std::string payload(1000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
    const auto large = frame(WebSocketOpcode::binary, payload, false, key);
    const auto small = frame(WebSocketOpcode::text, std::string(40, 's'), true, key);
    const auto ping = frame(WebSocketOpcode::ping, std::string(100, 'p'));  // control frames come whole
    const std::string wire = encoded(large) + encoded(small) + encoded(ping);
    auto decoder = EmbeddedChannel::make(
        {std::make_shared<WebSocketFrameDecoder>(1 << 20, ByteToMessageHandler::LeftoverStrategy::drop, 64)});
    for (std::size_t at = 0; at < wire.size(); at += 97) decoder->writeInbound(ByteBuffer(wire.substr(at, 97)));
    std::vector<WebSocketFrame> parts;
    while (auto part = decoder->readInbound<WebSocketFrame>()) parts.push_back(std::move(*part));
    ASSERT_GE(parts.size(), 1000u / 97 + 2);
    std::string joined;
    std::string reencoded;
    auto encoder = EmbeddedChannel::make({std::make_shared<WebSocketFrameEncoder>()});
    std::size_t at = 0;
    for (; at < parts.size() && parts[at].payloadLength; ++at) {
        const auto& part = parts[at];
        EXPECT_EQ(*part.payloadLength, 1000u);
        EXPECT_EQ(part.payloadOffset, joined.size());
        EXPECT_FALSE(part.data.empty());
        EXPECT_EQ(part.startsFrame(), at == 0);
        EXPECT_FALSE(part.fin);
        EXPECT_EQ(part.maskKey, key);
        joined += part.data.toString();
        encoder->writeOutbound(part);
    }
    EXPECT_EQ(joined, payload);
    EXPECT_TRUE(parts[at - 1].endsFrame());
    while (auto bytes = encoder->readOutbound<ByteBuffer>()) reencoded += bytes->toString();
    EXPECT_EQ(hex(reencoded), hex(encoded(large)));
    encoder->finish();
    // Frames up to the whole size, and control frames, come whole.
    ASSERT_EQ(parts.size(), at + 2);
    EXPECT_EQ(parts[at], small);
    EXPECT_EQ(parts[at + 1], ping);
    decoder->finish();
}

TEST(WebSocketCodecTest, ACloseFrameCarriesItsStatusAndAReasonCutToWhatAControlFrameHolds) {
    EXPECT_EQ(hex(encoded(WebSocketFrame::close(WebSocketCloseCode::messageTooBig, "too big"))),
              "880903f1" + hex("too big"));
    const auto cut = WebSocketFrame::close(WebSocketCloseCode::goingAway, std::string(200, 'r'));
    EXPECT_EQ(cut.data.readableBytes(), 125u);
    EXPECT_EQ(WebSocketError(WebSocketError::Code::frameTooLarge).closeCode(), 1009);
    EXPECT_EQ(WebSocketError(WebSocketError::Code::fragmentedControlFrame).closeCode(), 1002);
}

namespace {

// Echoes data frames back unmasked and answers pings, as a server would.
class WebSocketEchoServer final : public ChannelInboundHandler {
public:
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        auto frame = data.take<WebSocketFrame>();
        frame.maskKey.reset();
        if (frame.opcode == WebSocketOpcode::ping) frame.opcode = WebSocketOpcode::pong;
        context.writeAndFlush(std::move(frame));
    }
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr) override { context.close(); }
};

class FrameCollector final : public ChannelInboundHandler {
public:
    struct State {
        Signal signal;
        std::vector<WebSocketFrame> frames;
        bool inactive = false;
    };
    explicit FrameCollector(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void channelRead(ChannelHandlerContext&, AnyMessage data) override {
        state_->signal.update([&] { state_->frames.push_back(data.take<WebSocketFrame>()); });
    }
    void channelInactive(ChannelHandlerContext& context) override {
        state_->signal.update([&] { state_->inactive = true; });
        context.fireChannelInactive();
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace

TEST(WebSocketLoopbackTest, FragmentedMessagesAndPingPongRoundTripOverTCP) {
    auto group = EventLoopGroup::make(2);
    ServerBootstrap serverBootstrap(*group);
    serverBootstrap.childChannelInitializer([](const ChannelPtr& channel) {
        channel->pipeline().addHandlersSync({std::make_shared<WebSocketFrameEncoder>(),
                                             std::make_shared<WebSocketFrameDecoder>(1 << 20),
                                             std::make_shared<WebSocketEchoServer>()});
    });
    auto server = waitFor(serverBootstrap.bind("127.0.0.1", 0));
    auto received = std::make_shared<FrameCollector::State>();
    ClientBootstrap clientBootstrap(*group);
    clientBootstrap.channelInitializer([received](const ChannelPtr& channel) {
        channel->pipeline().addHandlersSync({std::make_shared<WebSocketFrameEncoder>(),
                                             std::make_shared<WebSocketFrameDecoder>(1 << 20),
                                             std::make_shared<FrameCollector>(received)});
    });
    auto client = waitFor(clientBootstrap.connect("127.0.0.1", server->localAddress()->port()));

    // A client masks every frame with a fresh key; a ping sits between fragments.
    const auto big = patternBytes(200000, 9);
    std::vector<WebSocketFrame> sent = {
        frame(WebSocketOpcode::text, "Hello, ", false, WebSocketFrame::randomMaskKey()),
        frame(WebSocketOpcode::ping, "are you there", true, WebSocketFrame::randomMaskKey()),
        frame(WebSocketOpcode::continuation, "fragmented ", false, WebSocketFrame::randomMaskKey()),
        frame(WebSocketOpcode::continuation, "world", true, WebSocketFrame::randomMaskKey()),
        frame(WebSocketOpcode::binary, big, true, WebSocketFrame::randomMaskKey()),
        frame(WebSocketOpcode::connectionClose, unhex("03e8"), true, WebSocketFrame::randomMaskKey()),
    };
    for (const auto& value : sent) client->write(value);
    client->flush();
    ASSERT_TRUE(received->signal.waitUntil([&] { return received->frames.size() == sent.size(); }));
    {
        std::lock_guard lock(received->signal.mutex());
        std::string message;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const auto& back = received->frames[i];
            EXPECT_FALSE(back.maskKey);
            EXPECT_EQ(back.fin, sent[i].fin);
            EXPECT_EQ(back.opcode, sent[i].opcode == WebSocketOpcode::ping ? WebSocketOpcode::pong : sent[i].opcode);
            EXPECT_TRUE(back.data == sent[i].data);
            if (back.opcode == WebSocketOpcode::text || back.opcode == WebSocketOpcode::continuation) {
                message += back.data.toString();
            }
        }
        EXPECT_EQ(message, "Hello, fragmented world");
    }

    // A frame past the server's bound closes the connection.
    client->writeAndFlush(
        frame(WebSocketOpcode::binary, std::string((1 << 20) + 1, 'o'), true, WebSocketFrame::randomMaskKey()));
    EXPECT_TRUE(received->signal.waitUntil([&] { return received->inactive; }));
    server->close();
    group->syncShutdownGracefully();
}
