#pragma once

#include <chrono>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/Future.hpp"

namespace vyre {

// Behind the TLS client handler of an upstream channel until the origin's
// handshake is done: its promise succeeds then (and the handler leaves), or
// fails with the handshake's error, MITMSetupError originClosedBeforeTLSHandshake
// when the origin closes first, or originTLSHandshakeTimedOut after
// `timeout`; a failure closes the upstream channel.
class OriginTLSHandshakeCompletionHandler final : public ChannelInboundHandler {
public:
    static constexpr auto timeout = std::chrono::seconds(10);

    explicit OriginTLSHandshakeCompletionHandler(Promise<void> promise) : promise_(std::move(promise)) {}

    void handlerAdded(ChannelHandlerContext& context) override;
    void handlerRemoved(ChannelHandlerContext& context) override;
    void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;

private:
    enum class State { pending, succeeded, failed };
    void fail(ChannelHandlerContext& context, std::exception_ptr error);

    Promise<void> promise_;
    State state_ = State::pending;
    ScheduledTask timeoutTask_;
};

}  // namespace vyre
