#pragma once

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"

namespace vyre {

// The last handler of each leg of a WebSocket conversation: every frame read
// is written, and flushed, to the other leg as a frame of its own with the
// same FIN bit, RSV bits (extensions such as permessage-deflate stay intact:
// the proxy does not inflate) and opcode and the same payload; masked with a
// fresh random key towards the origin, unmasked towards the client. A leg
// stops reading while its partner cannot take more. When one leg ends, the
// other is closed once what was queued towards it has gone; a decoding error
// (a frame over the limit, a malformed frame) closes both.
class WebSocketRelayHandler final : public ChannelDuplexHandler {
public:
    enum class RelayDirection { toServer, toClient };

    WebSocketRelayHandler(ChannelPtr partnerChannel, RelayDirection directionToPartner)
        : partnerChannel_(std::move(partnerChannel)), directionToPartner_(directionToPartner) {}

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelReadComplete(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void channelWritabilityChanged(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;
    void read(ChannelHandlerContext& context) override;

private:
    ChannelPtr partnerChannel_;
    RelayDirection directionToPartner_;
};

}  // namespace vyre
