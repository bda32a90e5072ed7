#include "ProxyEngine/Proxy/ServerRelayHandler.hpp"

#include <utility>

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ChannelClosing.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ConnectionRecord.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"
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

[[noreturn]] void refuseOrder(const char* what) {
    throw ChannelError(ChannelError::Code::inappropriateOperationForState, what);
}

}  // namespace

void RelayedResponse::headRelayed(int statusCode, bool keepAlive, ExchangePtr exchange) {
    if (phase_ != Phase::idle) refuseOrder("a response head before the end of the one in flight");
    exchange_ = std::move(exchange);
    if (statusCode == 101) {
        phase_ = Phase::switching;
    } else if (statusCode < 200) {
        phase_ = Phase::interim;
    } else {
        phase_ = keepAlive ? Phase::final : Phase::closing;
    }
}

void RelayedResponse::bodyRelayed() const {
    if (!isAnswering()) refuseOrder("a response body with no head in flight");
}

RelayedResponse::Next RelayedResponse::endRelayed(bool webSocket) {
    switch (phase_) {
        case Phase::interim: phase_ = Phase::idle; return Next::awaitAnswer;
        case Phase::final: phase_ = Phase::idle; return Next::keepAlive;
        case Phase::closing: phase_ = Phase::clientClosing; return Next::closeClient;
        case Phase::switching:
            // A 101 to another protocol leaves the HTTP handlers in place.
            phase_ = webSocket ? Phase::handedOver : Phase::idle;
            return webSocket ? Next::handOver : Next::keepAlive;
        case Phase::idle:
        case Phase::clientClosing:
        case Phase::handedOver:
        case Phase::ended: break;
    }
    refuseOrder("a response end with no head in flight");
}

bool RelayedResponse::isAnswering() const {
    return phase_ == Phase::interim || phase_ == Phase::final || phase_ == Phase::closing ||
           phase_ == Phase::switching;
}

std::optional<RelayedResponse::Termination> RelayedResponse::originEnded() {
    if (phase_ == Phase::ended) return std::nullopt;
    const Termination found{phase_ == Phase::final || phase_ == Phase::closing || phase_ == Phase::switching,
                            phase_ == Phase::clientClosing};
    phase_ = Phase::ended;
    return found;
}

ServerRelayHandler::ServerRelayHandler(ChannelPtr clientChannel, std::shared_ptr<ConnectionRecord> connection,
                                       std::shared_ptr<ConnectionCapture> capture, std::size_t maxCaptureSize)
    : clientChannel_(std::move(clientChannel)),
      connection_(std::move(connection)),
      capture_(std::move(capture)),
      maxCaptureSize_(maxCaptureSize) {}

void ServerRelayHandler::handlerAdded(ChannelHandlerContext& context) {
    context_ = context.shared_from_this();
    if (!connection_) return;
    // The reader of the connection's current origin.
    const std::weak_ptr<ServerRelayHandler> self = std::dynamic_pointer_cast<ServerRelayHandler>(context.handlerPtr());
    connection_->serverRelay = self;
    connection_->origin.reads.whenReleased([self] {
        if (auto relay = self.lock()) relay->resumeReads();
    });
}

bool ServerRelayHandler::mustHoldReads() const {
    // Between answers nothing waits on the client (a new origin connection's
    // TLS handshake is read even while the last answer drains).
    return (response_.isAnswering() && !clientChannel_->isWritable()) || (connection_ && connection_->origin.reads.isHeld());
}

void ServerRelayHandler::read(ChannelHandlerContext& context) {
    if (mustHoldReads()) {
        readPending_ = true;
        return;
    }
    context.read();
}

void ServerRelayHandler::resumeReads() {
    if (!readPending_ || mustHoldReads()) return;
    auto context = context_.lock();
    if (!context || context->isRemoved()) return;
    readPending_ = false;
    // Reading switched off meanwhile (a WebSocket hand-over) asks for nothing.
    if (context->channel().options().autoRead) context->read();
}

void ServerRelayHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto part = data.take<HTTPClientResponsePart>();
    try {
        if (part.isHead()) {
            auto relay = connection_ ? connection_->relay.lock() : nullptr;
            auto& head = part.head();
            response_.headRelayed(head.status.code, head.isKeepAlive(), relay ? relay->exchangeAwaitingAnswer() : nullptr);
            // The client side's handlers know the answer by its exchange.
            head.attachment = response_.exchange();
            clientChannel_->write(HTTPServerResponsePart(std::move(head)));
        } else if (part.isBody()) {
            response_.bodyRelayed();
            clientChannel_->write(HTTPServerResponsePart(std::move(part.body())));
        } else {
            relayEnd(context, std::move(part.end()));
        }
    } catch (const ChannelError&) {
        // Out of order: the origin connection is ended as a broken one.
        errorCaught(context, std::current_exception());
    }
}

void ServerRelayHandler::relayEnd(ChannelHandlerContext& context, HTTPEnd end) {
    const auto& exchange = response_.exchange();
    const auto next = response_.endRelayed(exchange && exchange->webSocketUpgrade);
    if (next == RelayedResponse::Next::handOver) {
        context.channel().setAutoRead(false);
        clientChannel_->setAutoRead(false);
    }
    // Counted down before the end goes out: writing it may release the next
    // pipelined request to the relay at once.
    if (next != RelayedResponse::Next::awaitAnswer && connection_) {
        if (auto relay = connection_->relay.lock()) relay->upstreamResponseCompleted(context.channel());
    }
    Promise<void> written;
    if (next == RelayedResponse::Next::closeClient) {
        written = clientChannel_->eventLoop().makePromise<void>();
        written.future().whenComplete([client = clientChannel_](const Result<void>&) { client->close(); });
    } else if (next == RelayedResponse::Next::handOver) {
        written = clientChannel_->eventLoop().makePromise<void>();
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
    clientChannel_->writeAndFlush(HTTPServerResponsePart(std::move(end)), written);
}

void ServerRelayHandler::channelReadComplete(ChannelHandlerContext& context) {
    // Bytes came: the origin is answering, however slowly.
    if (connection_) {
        if (auto relay = connection_->relay.lock()) relay->upstreamBytesArrived(context.channel());
    }
    clientChannel_->flush();
    context.fireChannelReadComplete();
}

void ServerRelayHandler::channelWritabilityChanged(ChannelHandlerContext& context) {
    if (connection_) {
        if (auto relay = connection_->relay.lock()) relay->upstreamWritabilityChanged(context.channel());
    }
    context.fireChannelWritabilityChanged();
}

bool ServerRelayHandler::handleUpstreamTermination(Channel& upstream, const std::exception_ptr& brokenResponse) {
    const auto ended = response_.originEnded();
    if (!ended) return false;
    bool closes = true;
    if (connection_) {
        auto relay = connection_->relay.lock();
        closes = relay && relay->upstreamChannelTerminated(upstream, ended->answerBegun, brokenResponse);
    }
    // A close already follows the last answer.
    return closes && !ended->clientClosing;
}

void ServerRelayHandler::channelInactive(ChannelHandlerContext& context) {
    // What the client was already sent of a response still reaches it.
    if (handleUpstreamTermination(context.channel())) closeWhenWritten(clientChannel_);
    context.fireChannelInactive();
}

void ServerRelayHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    if (proxyServerLogger().isEnabled(LogLevel::debug)) proxyServerLogger().debug("ServerRelayHandler error: " + describeError(error));
    // Its channel has ended: the decoder ends a body delimited by the close
    // first (or reports a cut one), then the end of the channel is handled.
    if (errorHasCode<TLSError>(error, TLSError::Code::uncleanShutdown)) return;
    const bool broken = errorHasType<HTTPParserError>(error);
    if (handleUpstreamTermination(context.channel(), broken ? error : nullptr)) closeWhenWritten(clientChannel_);
    context.close();
}

void ServerRelayHandler::upgradeToWebSocket(const ChannelPtr& serverChannel) {
    const auto& exchange = response_.exchange();
    WebSocketRecording recording{exchange ? exchange->transactionId : std::nullopt, capture_, maxCaptureSize_,
                                 exchange && exchange->webSocketUpgrade
                                     ? WebSocketDeflate::negotiated(exchange->webSocketUpgrade->extensions)
                                     : std::nullopt};
    if (recording.transactionId && capture_) capture_->markWebSocket(*recording.transactionId);
    proxyServerLogger().info("WebSocket upgrade detected, replacing pipelines");
    WebSocketLegs legs{clientChannel_, serverChannel,
                       connection_ ? firstOf<HTTPRequestDecoder>(connection_->client.httpHandlers) : nullptr,
                       connection_ ? firstOf<HTTPResponseDecoder>(connection_->origin.httpHandlers) : nullptr};
    std::vector<Future<void>> removals;
    if (connection_) {
        removeAllBut(*serverChannel, connection_->origin.httpHandlers, legs.responseDecoder.get(), removals);
        removeAllBut(*clientChannel_, connection_->client.httpHandlers, legs.requestDecoder.get(), removals);
    }
    WebSocketRelayLimits relayLimits;
    if (connection_) relayLimits.closeAnswer = connection_->timeLimits.webSocketClose;
    whenAllSucceed(removals, serverChannel->eventLoop())
        .whenComplete([legs = std::move(legs), recording = std::move(recording), relayLimits](const Result<void>& removed) {
            if (!removed.isSuccess()) {
                proxyServerLogger().error("Failed to remove HTTP handlers for WebSocket upgrade: " + describeError(removed.error()));
                legs.client->close();
                legs.origin->close();
                return;
            }
            installWebSocketPipelines(legs, recording, relayLimits);
        });
}

}  // namespace vyre
