#include "ProxyEngine/Proxy/WebSocketRelayHandler.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ChannelClosing.hpp"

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
    partnerChannel_->writeAndFlush(std::move(relayed));
}

void WebSocketRelayHandler::channelReadComplete(ChannelHandlerContext& context) {
    partnerChannel_->flush();
    context.fireChannelReadComplete();
}

void WebSocketRelayHandler::channelInactive(ChannelHandlerContext& context) {
    closeWhenWritten(partnerChannel_);
    context.fireChannelInactive();
}

void WebSocketRelayHandler::channelWritabilityChanged(ChannelHandlerContext& context) {
    if (context.channel().isWritable()) partnerChannel_->read();
    context.fireChannelWritabilityChanged();
}

void WebSocketRelayHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    const auto& logger = proxyServerLogger();
    if (logger.isEnabled(LogLevel::debug)) logger.debug("WebSocketRelayHandler error: " + describeError(error));
    closeWhenWritten(partnerChannel_);
    context.close();
}

void WebSocketRelayHandler::read(ChannelHandlerContext& context) {
    if (partnerChannel_->isWritable()) context.read();
}

}  // namespace vyre
