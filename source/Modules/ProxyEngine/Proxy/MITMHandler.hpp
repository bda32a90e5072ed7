#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"
#include "ProxyEngine/Proxy/ProxyServices.hpp"

namespace vyre {

class InterceptionTLSContexts;

// Turns an answered CONNECT into an intercepted connection. Added as the
// only handler of the client pipeline once the tunnel's 200 has gone out and
// the HTTP handlers have left, it holds the client's bytes, and the first of
// them decides. A TLS handshake record: the host's leaf comes from the
// certificate store, then the handler leaves and puts in its place a TLS
// server presenting the leaf and the root, the HTTP/1 codec and the client
// pipeline (capture, rule stage, relay to the origin over TLS). Anything else
// is plain HTTP (browsers tunnel ws:// this way): the codec and the client
// pipeline go in at once, relaying to the tunnel's host and port without TLS.
// Either way the held bytes are replayed into them. It never writes to the
// client: every failure closes the connection, and so does a TLS handshake
// not done within the listener's limit of the handler's arrival (a client
// that never finishes its ClientHello, or sends nothing).
class MITMHandler final : public ChannelInboundHandler {
public:
    MITMHandler(InterceptedTunnel tunnel, std::shared_ptr<InterceptionTLSContexts> contexts);

    // The hand-over that ProxyServices::interception holds.
    static InterceptionHandOver handOver(std::shared_ptr<InterceptionTLSContexts> contexts);

    void handlerAdded(ChannelHandlerContext& context) override;
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;

private:
    void beginMITM(ChannelHandlerContext& context);
    void setUpClientTLSPipeline(ChannelHandlerContext& context, const std::shared_ptr<TLSContext>& serverContext);
    void setUpPlainPipeline(ChannelHandlerContext& context);
    // `tls` absent: plain HTTP.
    void install(const ChannelPtr& client, const std::shared_ptr<ChannelHandler>& tls);

    InterceptedTunnel tunnel_;
    std::shared_ptr<InterceptionTLSContexts> contexts_;
    std::vector<ByteBuffer> pendingData_;
    bool decided_ = false;  // the first byte has arrived
    ScheduledTask handshakeDeadline_;
};

}  // namespace vyre
