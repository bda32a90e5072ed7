#pragma once

#include <memory>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"

namespace vyre {

// Joins two connected channels of one event loop into an opaque byte relay
// (the tunnel of a CONNECT that is not intercepted). The last handler of
// each pipeline; byte buffers in, byte buffers out. What one side reads is
// written to its partner unchanged and flushed once per read batch; a side
// stops reading while its partner cannot take more. When one side ends, the
// partner is closed once what was already queued towards it has been sent;
// an error closes both. Holds its partner strongly: the cycle ends when the
// channels close.
class GlueHandler final : public ChannelDuplexHandler {
public:
    explicit GlueHandler(ChannelPtr partner) : partner_(std::move(partner)) {}

    // Adds a glue handler to each channel, each naming the other. On the
    // channels' loop; fails with the first addition that failed.
    static Future<void> join(const ChannelPtr& a, const ChannelPtr& b);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelReadComplete(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void channelWritabilityChanged(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;
    void read(ChannelHandlerContext& context) override;

private:
    ChannelPtr partner_;
};

}  // namespace vyre
