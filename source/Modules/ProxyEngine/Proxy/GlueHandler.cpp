#include "ProxyEngine/Proxy/GlueHandler.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/SocketChannel.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ChannelClosing.hpp"

namespace vyre {

Future<void> GlueHandler::join(const ChannelPtr& a, const ChannelPtr& b) {
    auto first = a->pipeline().addHandler(std::make_shared<GlueHandler>(b));
    auto second = b->pipeline().addHandler(std::make_shared<GlueHandler>(a));
    return whenAllSucceed({first, second}, a->eventLoop()).map([a, b] {
        // Two sockets: their bytes move from socket to socket in the kernel.
        auto socketA = std::dynamic_pointer_cast<SocketChannel>(a);
        auto socketB = std::dynamic_pointer_cast<SocketChannel>(b);
        if (socketA && socketB) SocketChannel::splice(socketA, socketB);
    });
}

void GlueHandler::channelRead(ChannelHandlerContext&, AnyMessage data) { partner()->write(std::move(data)); }

void PartnerRelayHandler::channelReadComplete(ChannelHandlerContext& context) {
    partner_->flush();
    context.fireChannelReadComplete();
}

void PartnerRelayHandler::channelInactive(ChannelHandlerContext& context) {
    closeWhenWritten(partner_);
    context.fireChannelInactive();
}

void PartnerRelayHandler::channelWritabilityChanged(ChannelHandlerContext& context) {
    if (context.channel().isWritable()) partner_->read();
    context.fireChannelWritabilityChanged();
}

void PartnerRelayHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    const auto& logger = proxyServerLogger();
    if (logger.isEnabled(LogLevel::debug)) logger.debug(std::string(name_) + " error: " + describeError(error));
    closeWhenWritten(partner_);
    context.close();
}

void PartnerRelayHandler::read(ChannelHandlerContext& context) {
    if (partner_->isWritable()) context.read();
}

}  // namespace vyre
