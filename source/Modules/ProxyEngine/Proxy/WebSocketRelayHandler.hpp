#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"
#include "ProxyEngine/Proxy/GlueHandler.hpp"

namespace vyre {

// What the two relays of one conversation share: whether a frame is part way
// towards each leg (a close frame may go only between frames) and the close
// owed to a leg once the frame on its way there has ended.
struct WebSocketConversation {
    struct Leg {
        bool frameOpen = false;
        std::optional<WebSocketFrame> owedClose;
    };
    Leg towardsServer;
    Leg towardsClient;
    bool ending = false;  // a leg sent what the proxy does not carry
    // How long both connections stay after the first close frame went
    // through, and that timer.
    std::chrono::steady_clock::duration closeAnswer = std::chrono::seconds(5);
    ScheduledTask closeDeadline;
};

// The last handler of each leg of a WebSocket conversation: every frame read
// (a whole frame, or each part of one too large to hold) is written, and
// flushed, to the other leg with the same FIN bit, RSV bits (extensions such
// as permessage-deflate stay intact: the proxy does not inflate), opcode and
// payload; masked with a fresh random key for each frame towards the origin,
// unmasked towards the client. A leg stops reading while its partner cannot
// take more. When one leg ends, the other is closed once what was queued
// towards it has gone.
// A frame the proxy does not carry (over the frame limit, or malformed) is
// refused with a close frame to its sender (1009 Message Too Big, 1002
// Protocol Error) and the other leg gets one too (1001 Going Away); once a
// frame already on its way to the sender has ended, both are closed.
// A close frame starts the conversation's close limit: the other side
// answers it and the server ends the connection (RFC 6455 7.1.1), and both
// connections are closed when that has not happened by then.
class WebSocketRelayHandler final : public PartnerRelayHandler {
public:
    enum class RelayDirection { toServer, toClient };

    WebSocketRelayHandler(ChannelPtr partnerChannel, RelayDirection directionToPartner,
                          std::shared_ptr<WebSocketConversation> conversation)
        : PartnerRelayHandler(std::move(partnerChannel), "WebSocketRelayHandler"),
          directionToPartner_(directionToPartner),
          conversation_(std::move(conversation)) {}

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;

private:
    WebSocketConversation::Leg& towardsPartner() const;
    WebSocketConversation::Leg& towardsSelf() const;
    // Both legs, once what was written to each has gone.
    void closeBoth(ChannelHandlerContext& context);
    void armCloseDeadline(ChannelHandlerContext& context);

    RelayDirection directionToPartner_;
    std::shared_ptr<WebSocketConversation> conversation_;
    std::optional<WebSocketMaskKey> frameKey_;  // the key of the frame part way towards the origin
};

}  // namespace vyre
