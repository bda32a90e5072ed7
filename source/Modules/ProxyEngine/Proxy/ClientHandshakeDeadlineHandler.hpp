#pragma once

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"

namespace vyre {

// Sits right behind the TLS server handler of an intercepted client
// connection, holding the timer that MITMHandler started at the CONNECT's
// answer (it closes the connection: a handshake that never finishes holds it
// for ever otherwise). The handshake's completion stops the timer and the
// handler leaves; every event passes on.
class ClientHandshakeDeadlineHandler final : public ChannelInboundHandler {
public:
    explicit ClientHandshakeDeadlineHandler(ScheduledTask deadline) : deadline_(std::move(deadline)) {}

    void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override;
    void channelInactive(ChannelHandlerContext& context) override;

private:
    ScheduledTask deadline_;
};

}  // namespace vyre
