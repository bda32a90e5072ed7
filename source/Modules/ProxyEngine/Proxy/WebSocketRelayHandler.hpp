#pragma once

#include "ProxyEngine/Proxy/GlueHandler.hpp"

namespace vyre {

// The last handler of each leg of a WebSocket conversation: every frame read
// is written, and flushed, to the other leg as a frame of its own with the
// same FIN bit, RSV bits (extensions such as permessage-deflate stay intact:
// the proxy does not inflate) and opcode and the same payload; masked with a
// fresh random key towards the origin, unmasked towards the client. A leg
// stops reading while its partner cannot take more. When one leg ends, the
// other is closed once what was queued towards it has gone; a decoding error
// (a frame over the limit, a malformed frame) closes both.
class WebSocketRelayHandler final : public PartnerRelayHandler {
public:
    enum class RelayDirection { toServer, toClient };

    WebSocketRelayHandler(ChannelPtr partnerChannel, RelayDirection directionToPartner)
        : PartnerRelayHandler(std::move(partnerChannel), "WebSocketRelayHandler"),
          directionToPartner_(directionToPartner) {}

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;

private:
    RelayDirection directionToPartner_;
};

}  // namespace vyre
