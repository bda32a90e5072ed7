#include "ProxyEngine/Proxy/WebSocketRelayHandler.hpp"

#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"

namespace vyre {

void WebSocketRelayHandler::channelRead(ChannelHandlerContext&, AnyMessage data) {
    auto* frame = data.getIf<WebSocketFrame>();
    if (!frame) return;
    WebSocketFrame relayed;
    relayed.fin = frame->fin;
    relayed.rsv1 = frame->rsv1;
    relayed.rsv2 = frame->rsv2;
    relayed.rsv3 = frame->rsv3;
    relayed.opcode = frame->opcode;
    relayed.data = std::move(frame->data);
    if (directionToPartner_ == RelayDirection::toServer) relayed.maskKey = WebSocketFrame::randomMaskKey();
    partner()->writeAndFlush(std::move(relayed));
}

}  // namespace vyre
