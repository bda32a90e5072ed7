#pragma once

#include <cstddef>
#include <memory>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"

namespace vyre {

class ConnectionCapture;
struct DeferredUpstreamRelayLifecycle;
struct TransactionTracker;

// The last handler of every upstream pipeline: HTTPClientResponsePart in. It
// writes each response part to the client channel (flushed at the end and per
// upstream read batch), closes the client after a response that is not
// keep-alive, tells the relay when a response completed its request, when
// the upstream channel's writability changed (the relay reads the client
// only while it can take more) and when the upstream channel ended, and
// after a 101 to WebSocket replaces the HTTP
// handlers of both channels by the WebSocket relay.
class ServerRelayHandler final : public ChannelInboundHandler {
public:
    ServerRelayHandler(ChannelPtr clientChannel, std::shared_ptr<TransactionTracker> tracker,
                       std::shared_ptr<ConnectionCapture> capture,
                       std::shared_ptr<DeferredUpstreamRelayLifecycle> upstreamLifecycle,
                       std::size_t maxCaptureSize = 0);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelReadComplete(ChannelHandlerContext& context) override;
    void channelWritabilityChanged(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;

private:
    // Whether the client must be closed because the upstream channel ended.
    bool handleUpstreamTermination(Channel& upstream);
    void upgradeToWebSocket(const ChannelPtr& serverChannel);

    ChannelPtr clientChannel_;
    std::shared_ptr<TransactionTracker> tracker_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::shared_ptr<DeferredUpstreamRelayLifecycle> upstreamLifecycle_;
    std::size_t maxCaptureSize_;  // of WebSocket payloads
    bool didHandleUpstreamTermination_ = false;
    bool currentResponseCompletesRequest_ = true;
    bool currentResponseRequiresClientClose_ = false;
    bool didScheduleClientCloseAfterResponse_ = false;
};

}  // namespace vyre
