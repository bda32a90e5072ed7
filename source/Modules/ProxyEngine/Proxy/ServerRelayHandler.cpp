#include "ProxyEngine/Proxy/ServerRelayHandler.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ChannelClosing.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"
#include "ProxyEngine/Proxy/TransactionTracker.hpp"
#include "ProxyEngine/Proxy/WebSocketCaptureHandler.hpp"
#include "ProxyEngine/Proxy/WebSocketHandOver.hpp"

namespace vyre {

namespace {


// Removes each handler of `handlers` from its pipeline except `keep`.
void removeAllBut(Channel& channel, const std::vector<std::weak_ptr<ChannelHandler>>& handlers,
                  const ChannelHandler* keep, std::vector<Future<void>>& removals) {
    for (const auto& weak : handlers) {
        auto handler = weak.lock();
        if (!handler || handler.get() == keep) continue;
        if (auto context = channel.pipeline().context(*handler)) removals.push_back(channel.pipeline().removeHandler(context));
    }
}

template <class T>
std::shared_ptr<T> firstOf(const std::vector<std::weak_ptr<ChannelHandler>>& handlers) {
    for (const auto& weak : handlers) {
        if (auto handler = std::dynamic_pointer_cast<T>(weak.lock())) return handler;
    }
    return nullptr;
}

}  // namespace

ServerRelayHandler::ServerRelayHandler(ChannelPtr clientChannel, std::shared_ptr<TransactionTracker> tracker,
                                       std::shared_ptr<ConnectionCapture> capture,
                                       std::shared_ptr<DeferredUpstreamRelayLifecycle> upstreamLifecycle,
                                       std::size_t maxCaptureSize)
    : clientChannel_(std::move(clientChannel)),
      tracker_(std::move(tracker)),
      capture_(std::move(capture)),
      upstreamLifecycle_(std::move(upstreamLifecycle)),
      maxCaptureSize_(maxCaptureSize) {}

void ResponseReads::hold(TransactionTracker& tracker) { ++tracker.responseReadHolds; }

void ResponseReads::release(TransactionTracker& tracker) {
    if (tracker.responseReadHolds > 0 && --tracker.responseReadHolds == 0) resume(tracker);
}

void ResponseReads::resume(const TransactionTracker& tracker) {
    if (auto relay = tracker.serverRelay.lock()) relay->resumeReads();
}

void ServerRelayHandler::handlerAdded(ChannelHandlerContext& context) { context_ = context.shared_from_this(); }

bool ServerRelayHandler::mustHoldReads() const {
    // Between responses nothing waits on the client (a new origin connection's
    // TLS handshake is read even while the last answer drains).
    return (responseInProgress_ && !clientChannel_->isWritable()) || (tracker_ && tracker_->responseReadHolds > 0);
}

void ServerRelayHandler::read(ChannelHandlerContext& context) {
    if (mustHoldReads()) {
        readHeld_ = true;
        return;
    }
    context.read();
}

void ServerRelayHandler::resumeReads() {
    if (!readHeld_ || mustHoldReads()) return;
    auto context = context_.lock();
    if (!context || context->isRemoved()) return;
    readHeld_ = false;
    // Reading switched off meanwhile (a WebSocket hand-over) asks for nothing.
    if (context->channel().options().autoRead) context->read();
}

void ServerRelayHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto part = data.take<HTTPClientResponsePart>();
    if (part.isHead()) {
        const auto& head = part.head();
        const int code = head.status.code;
        currentResponseCompletesRequest_ = code >= 200 || code == 101;
        currentResponseRequiresClientClose_ = code >= 200 && !head.isKeepAlive();
        finalResponseInProgress_ = currentResponseCompletesRequest_;
        responseInProgress_ = true;
        clientChannel_->write(HTTPServerResponsePart(std::move(part.head())));
        return;
    }
    if (part.isBody()) {
        clientChannel_->write(HTTPServerResponsePart(std::move(part.body())));
        return;
    }
    const bool requiresClose = currentResponseRequiresClientClose_;
    const bool upgrade = tracker_ && tracker_->webSocketUpgradeDetected;
    if (tracker_) tracker_->webSocketUpgradeDetected = false;
    if (upgrade) {
        context.channel().setAutoRead(false);
        clientChannel_->setAutoRead(false);
    }
    // Counted down before the end goes out: writing it may release the next
    // pipelined request to the relay at once.
    if (currentResponseCompletesRequest_ && upstreamLifecycle_) {
        if (auto relay = upstreamLifecycle_->relay.lock()) relay->upstreamResponseCompleted(context.channel());
    }
    currentResponseCompletesRequest_ = true;
    currentResponseRequiresClientClose_ = false;
    finalResponseInProgress_ = false;
    responseInProgress_ = false;
    Promise<void> written;
    if (upgrade || requiresClose) written = clientChannel_->eventLoop().makePromise<void>();
    if (requiresClose && written) {
        didScheduleClientCloseAfterResponse_ = true;
        written.future().whenComplete([client = clientChannel_](const Result<void>&) { client->close(); });
    }
    if (upgrade && written) {
        auto server = context.channelPtr();
        auto self = std::dynamic_pointer_cast<ServerRelayHandler>(context.handlerPtr());
        written.future().whenComplete([self, server](const Result<void>& result) {
            if (!result.isSuccess()) {
                if (proxyServerLogger().isEnabled(LogLevel::debug)) {
                    proxyServerLogger().debug("WebSocket 101 didn't reach the client: " + describeError(result.error()));
                }
                self->clientChannel_->close();
                server->close();
                return;
            }
            self->upgradeToWebSocket(server);
        });
    }
    clientChannel_->writeAndFlush(HTTPServerResponsePart(std::move(part.end())), written);
}

void ServerRelayHandler::channelReadComplete(ChannelHandlerContext& context) {
    clientChannel_->flush();
    context.fireChannelReadComplete();
}

void ServerRelayHandler::channelWritabilityChanged(ChannelHandlerContext& context) {
    if (upstreamLifecycle_) {
        if (auto relay = upstreamLifecycle_->relay.lock()) relay->upstreamWritabilityChanged(context.channel());
    }
    context.fireChannelWritabilityChanged();
}

bool ServerRelayHandler::handleUpstreamTermination(Channel& upstream) {
    if (didHandleUpstreamTermination_) return false;
    didHandleUpstreamTermination_ = true;
    if (!upstreamLifecycle_) return true;
    auto relay = upstreamLifecycle_->relay.lock();
    if (!relay) return false;
    return relay->upstreamChannelTerminated(upstream, finalResponseInProgress_);
}

void ServerRelayHandler::channelInactive(ChannelHandlerContext& context) {
    // What the client was already sent of a response still reaches it.
    if (handleUpstreamTermination(context.channel()) && !didScheduleClientCloseAfterResponse_) {
        closeWhenWritten(clientChannel_);
    }
    context.fireChannelInactive();
}

void ServerRelayHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    if (proxyServerLogger().isEnabled(LogLevel::debug)) proxyServerLogger().debug("ServerRelayHandler error: " + describeError(error));
    // Its channel has ended: the decoder ends a body delimited by the close
    // first (or reports a cut one), then the end of the channel is handled.
    if (errorHasCode<TLSError>(error, TLSError::Code::uncleanShutdown)) return;
    if (handleUpstreamTermination(context.channel()) && !didScheduleClientCloseAfterResponse_) {
        closeWhenWritten(clientChannel_);
    }
    context.close();
}

void ServerRelayHandler::upgradeToWebSocket(const ChannelPtr& serverChannel) {
    const auto transactionId = tracker_ ? tracker_->currentTransactionId : std::nullopt;
    if (transactionId && capture_) capture_->markWebSocket(*transactionId);
    proxyServerLogger().info("WebSocket upgrade detected, replacing pipelines");
    auto responseDecoder = tracker_ ? firstOf<HTTPResponseDecoder>(tracker_->serverHTTPHandlers) : nullptr;
    auto requestDecoder = tracker_ ? firstOf<HTTPRequestDecoder>(tracker_->clientHTTPHandlers) : nullptr;
    std::vector<Future<void>> removals;
    if (tracker_) {
        removeAllBut(*serverChannel, tracker_->serverHTTPHandlers, responseDecoder.get(), removals);
        removeAllBut(*clientChannel_, tracker_->clientHTTPHandlers, requestDecoder.get(), removals);
    }
    auto client = clientChannel_;
    auto capture = capture_;
    const auto limit = maxCaptureSize_;
    const auto deflate = tracker_ ? WebSocketDeflate::negotiated(tracker_->webSocketExtensions) : std::nullopt;
    whenAllSucceed(removals, serverChannel->eventLoop())
        .whenComplete([client, serverChannel, responseDecoder, requestDecoder, transactionId, capture, limit,
                       deflate](const Result<void>& removed) {
            if (!removed.isSuccess()) {
                proxyServerLogger().error("Failed to remove HTTP handlers for WebSocket upgrade: " + describeError(removed.error()));
                client->close();
                serverChannel->close();
                return;
            }
            installWebSocketPipelines(client, serverChannel, responseDecoder, requestDecoder, transactionId, capture,
                                      limit, deflate);
        });
}

}  // namespace vyre
