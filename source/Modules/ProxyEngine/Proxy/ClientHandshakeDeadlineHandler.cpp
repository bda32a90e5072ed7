#include "ProxyEngine/Proxy/ClientHandshakeDeadlineHandler.hpp"

#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/TLS/TLSHandler.hpp"

namespace vyre {

void ClientHandshakeDeadlineHandler::userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) {
    const bool completed = event.is<TLSHandshakeCompleted>();
    context.fireUserInboundEventTriggered(std::move(event));
    if (!completed) return;
    deadline_.cancel();
    if (!context.isRemoved()) context.pipeline().removeHandler(context.shared_from_this());
}

void ClientHandshakeDeadlineHandler::channelInactive(ChannelHandlerContext& context) {
    deadline_.cancel();
    context.fireChannelInactive();
}

}  // namespace vyre
