#pragma once

#include <memory>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"

namespace vyre {

// The last handler of one of two joined channels (a tunnel, a WebSocket
// conversation): what it reads goes to its partner, flushed once per read
// batch; it stops reading while the partner cannot take more. When its
// channel ends, the partner is closed once what was already queued towards
// it has been sent; an error closes both. Holds its partner strongly: the
// cycle ends when the channels close.
class PartnerRelayHandler : public ChannelDuplexHandler {
public:
    void channelReadComplete(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void channelWritabilityChanged(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;
    void read(ChannelHandlerContext& context) override;

protected:
    // `name` heads the debug line of an error.
    PartnerRelayHandler(ChannelPtr partner, const char* name) : partner_(std::move(partner)), name_(name) {}
    const ChannelPtr& partner() const { return partner_; }

private:
    ChannelPtr partner_;
    const char* name_;
};

// Joins two connected channels of one event loop into an opaque byte relay
// (the tunnel of a CONNECT that is not intercepted): byte buffers in, the
// same byte buffers out to the partner, unchanged. Two socket channels are
// spliced as well (SocketChannel::splice), so their bytes pass from socket to
// socket without entering the process; the glue then only flushes, closes
// and holds reads back as above.
class GlueHandler final : public PartnerRelayHandler {
public:
    explicit GlueHandler(ChannelPtr partner) : PartnerRelayHandler(std::move(partner), "GlueHandler") {}

    // Adds a glue handler to each channel, each naming the other, and splices
    // two socket channels. On the channels' loop; fails with the first
    // addition that failed.
    static Future<void> join(const ChannelPtr& a, const ChannelPtr& b);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
};

}  // namespace vyre
