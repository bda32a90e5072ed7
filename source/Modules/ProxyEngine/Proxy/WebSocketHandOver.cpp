#include "ProxyEngine/Proxy/WebSocketHandOver.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/GlueHandler.hpp"

namespace vyre {

void installWebSocketPipelines(const ChannelPtr& clientChannel, const ChannelPtr& serverChannel,
                               const std::shared_ptr<HTTPResponseDecoder>& responseDecoder,
                               const std::shared_ptr<HTTPRequestDecoder>& requestDecoder, std::optional<UUID>,
                               const std::shared_ptr<ConnectionCapture>&) {
    const auto& logger = proxyServerLogger();
    auto closeBoth = [clientChannel, serverChannel] {
        clientChannel->close();
        serverChannel->close();
    };
    GlueHandler::join(clientChannel, serverChannel)
        .flatMap([clientChannel, serverChannel, responseDecoder, requestDecoder] {
            std::vector<Future<void>> removals;
            if (responseDecoder) removals.push_back(serverChannel->pipeline().removeHandler(*responseDecoder));
            if (requestDecoder) removals.push_back(clientChannel->pipeline().removeHandler(*requestDecoder));
            return whenAllSucceed(removals, clientChannel->eventLoop());
        })
        .whenComplete([&logger, clientChannel, serverChannel, closeBoth](const Result<void>& installed) {
            if (!installed.isSuccess()) {
                logger.error("Failed to install WebSocket pipeline: " + describeError(installed.error()));
                closeBoth();
                return;
            }
            serverChannel->setAutoRead(true);
            clientChannel->setAutoRead(true);
            if (logger.isEnabled(LogLevel::debug)) logger.debug("WebSocket pipeline installed successfully");
        });
}

}  // namespace vyre
