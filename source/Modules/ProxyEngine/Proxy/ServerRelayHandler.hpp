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
// A response streams: the origin is not read while the client's channel
// cannot take more, nor while a handler on the client's side holds the
// response (ResponseReads), so a slow client leaves a few reads queued.
// An end of an origin's TLS without close_notify is the end of its
// connection, not an error: a body delimited by the close ends with it.
class ServerRelayHandler final : public ChannelDuplexHandler {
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
    void read(ChannelHandlerContext& context) override;
    void handlerAdded(ChannelHandlerContext& context) override;

    // A read held for the client or a hold goes on once neither is left.
    void resumeReads();

private:
    bool mustHoldReads() const;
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
    // The head of a final response went to the client, its end not yet.
    bool finalResponseInProgress_ = false;
    // The head of a response (interim ones too) went to the client, its end not yet.
    bool responseInProgress_ = false;
    bool readHeld_ = false;
    std::weak_ptr<ChannelHandlerContext> context_;
};

}  // namespace vyre
