#include "ProxyEngine/Proxy/WebSocketHandOver.hpp"

#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/WebSocketCaptureHandler.hpp"
#include "ProxyEngine/Proxy/WebSocketRelayHandler.hpp"

namespace vyre {

namespace {

// What both legs share: the relays' conversation and the capture's account.
struct BothLegs {
    std::shared_ptr<WebSocketConversation> conversation;
    std::shared_ptr<WebSocketCaptureAccount> account;
};

std::vector<std::shared_ptr<ChannelHandler>> webSocketHandlers(const ChannelPtr& partner,
                                                               WebSocketRelayHandler::RelayDirection direction,
                                                               const WebSocketRecording& recording,
                                                               const WebSocketRelayLimits& limits,
                                                               const BothLegs& shared) {
    const auto recorded = direction == WebSocketRelayHandler::RelayDirection::toServer
                              ? WebSocketMessage::Direction::sent
                              : WebSocketMessage::Direction::received;
    return {std::make_shared<WebSocketFrameEncoder>(),
            std::make_shared<WebSocketFrameDecoder>(limits.maximumFrameSize, ByteToMessageHandler::LeftoverStrategy::drop,
                                                    limits.wholeFrameSize),
            std::make_shared<WebSocketCaptureHandler>(recorded, recording.transactionId, recording.capture,
                                                      recording.maxCaptureSize, recording.deflate, shared.account),
            std::make_shared<WebSocketRelayHandler>(partner, direction, shared.conversation)};
}

}  // namespace

void installWebSocketPipelines(const WebSocketLegs& legs, const WebSocketRecording& recording,
                               WebSocketRelayLimits limits) {
    const auto& clientChannel = legs.client;
    const auto& serverChannel = legs.origin;
    const auto& logger = proxyServerLogger();
    const auto liveBudget = recording.capture ? recording.capture->ingest().captureMemoryBudget() : std::nullopt;
    auto conversation = std::make_shared<WebSocketConversation>();
    conversation->closeAnswer = limits.closeAnswer;
    const BothLegs shared{std::move(conversation),
                        std::make_shared<WebSocketCaptureAccount>(
                            std::min(limits.connectionBudget, liveBudget.value_or(UINT64_MAX)))};
    auto closeBoth = [clientChannel, serverChannel] {
        clientChannel->close();
        serverChannel->close();
    };
    try {
        clientChannel->pipeline().addHandlersSync(
            webSocketHandlers(serverChannel, WebSocketRelayHandler::RelayDirection::toServer, recording, limits, shared));
        serverChannel->pipeline().addHandlersSync(
            webSocketHandlers(clientChannel, WebSocketRelayHandler::RelayDirection::toClient, recording, limits, shared));
    } catch (...) {
        logger.error("Failed to install WebSocket pipeline: " + describeError(std::current_exception()));
        closeBoth();
        return;
    }
    std::vector<Future<void>> removals;
    if (legs.responseDecoder) removals.push_back(serverChannel->pipeline().removeHandler(*legs.responseDecoder));
    if (legs.requestDecoder) removals.push_back(clientChannel->pipeline().removeHandler(*legs.requestDecoder));
    whenAllSucceed(removals, clientChannel->eventLoop())
        .whenComplete([&logger, clientChannel, serverChannel, closeBoth](const Result<void>& removed) {
            if (!removed.isSuccess()) {
                logger.error("Failed to remove the HTTP decoders for WebSocket upgrade: " +
                             describeError(removed.error()));
                closeBoth();
                return;
            }
            serverChannel->setAutoRead(true);
            clientChannel->setAutoRead(true);
            if (logger.isEnabled(LogLevel::debug)) logger.debug("WebSocket pipeline installed successfully");
        });
}

}  // namespace vyre
