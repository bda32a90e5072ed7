#include "ProxyEngine/Proxy/ConnectHandler.hpp"

#include "Platform/Channels/Core/Bootstrap.hpp"
#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/GlueHandler.hpp"

namespace vyre {

namespace {


}  // namespace

ConnectHandler::ConnectHandler(std::string targetHost, std::int64_t targetPort, UUID transactionId, bool shouldMITM,
                               std::shared_ptr<const ProxyServices> services, std::shared_ptr<ConnectionCapture> capture,
                               std::int64_t maxBodyCaptureSize, bool fromOwnClient)
    : targetHost_(std::move(targetHost)),
      targetPort_(targetPort),
      transactionId_(transactionId),
      shouldMITM_(shouldMITM),
      services_(std::move(services)),
      capture_(std::move(capture)),
      maxBodyCaptureSize_(maxBodyCaptureSize),
      fromOwnClient_(fromOwnClient) {}

void ConnectHandler::handlerAdded(ChannelHandlerContext& context) {
    const bool opaque = !shouldMITM_ || !services_->canIntercept();
    if (opaque) {
        auto paused = context.channel().setAutoRead(false);
        paused.whenFailure([](std::exception_ptr error) {
            proxyServerLogger().warning("Failed to pause tunnel reads: " + describeError(error));
        });
    }
    HTTPResponseHead head{HTTPVersion::http1_1(), HTTPResponseStatus(200), {{"Content-Length", "0"}}};
    context.write(HTTPServerResponsePart(std::move(head)));
    if (!shouldMITM_) {
        capture_->recordResponse(transactionId_, 200, "Connection Established", HeaderPairs{}, std::nullopt, std::nullopt, true);
    }
    auto written = context.eventLoop().makePromise<void>();
    auto self = std::dynamic_pointer_cast<ConnectHandler>(context.handlerPtr());
    written.future().whenComplete([self, context = context.shared_from_this()](const Result<void>&) {
        self->removeHTTPHandlersAndSetUpTunnel(*context);
    });
    context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}), written);
}

void ConnectHandler::removeHTTPHandlersAndSetUpTunnel(ChannelHandlerContext& context) {
    // A task of its own: the answer may have completed inside the decoder's read.
    auto self = std::dynamic_pointer_cast<ConnectHandler>(context.handlerPtr());
    context.eventLoop().execute([self, context = context.shared_from_this()] {
        auto& pipeline = context->pipeline();
        std::vector<Future<void>> removals;
        if (auto decoder = pipeline.contextOf<HTTPRequestDecoder>()) removals.push_back(pipeline.removeHandler(decoder));
        if (auto encoder = pipeline.contextOf<HTTPResponseEncoder>()) removals.push_back(pipeline.removeHandler(encoder));
        whenAllSucceed(removals, context->eventLoop()).whenComplete([self, context](const Result<void>&) {
            if (self->shouldMITM_ && self->services_->canIntercept()) {
                self->handOverToInterception(*context);
            } else {
                self->setUpOpaqueTunnel(*context);
            }
        });
    });
}

void ConnectHandler::handOverToInterception(ChannelHandlerContext& context) {
    auto interceptor = services_->interception(
        InterceptedTunnel{targetHost_, targetPort_, capture_, maxBodyCaptureSize_, services_, fromOwnClient_});
    auto channel = context.channelPtr();
    auto capture = capture_;
    const auto id = transactionId_;
    channel->pipeline().removeHandler(context.shared_from_this()).whenComplete([channel, interceptor, capture, id](const Result<void>&) {
        try {
            if (!interceptor) throw ChannelError(ChannelError::Code::handlerNotFound, "interception");
            channel->pipeline().addHandlerSync(interceptor);
        } catch (...) {
            proxyServerLogger().error("Failed to add MITMHandler: " + describeError(std::current_exception()));
            capture->markFailed(id);
            channel->close();
        }
    });
}

void ConnectHandler::setUpOpaqueTunnel(ChannelHandlerContext& context) {
    auto client = context.channelPtr();
    ClientBootstrap bootstrap(client->eventLoop());
    ChannelOptions options;
    options.reuseAddress = true;
    options.autoRead = false;  // nothing is read from the target before the glue is in place
    bootstrap.options(options).connectTimeout(connectTimeout);
    auto self = std::dynamic_pointer_cast<ConnectHandler>(context.handlerPtr());
    auto handlerContext = context.shared_from_this();
    bootstrap.connect(targetHost_, std::uint16_t(targetPort_))
        .whenComplete([self, client, handlerContext](const Result<ChannelPtr>& connected) {
            if (!connected.isSuccess()) {
                proxyServerLogger().error("Failed to connect to " + self->targetHost_ + ":" + std::to_string(self->targetPort_) +
                                          ": " + describeError(connected.error()));
                self->capture_->markFailed(self->transactionId_);
                client->close();
                return;
            }
            const ChannelPtr target = connected.value();
            client->pipeline().removeHandler(handlerContext).whenComplete([client, target](const Result<void>&) {
                if (!client->isActive()) {  // the client left meanwhile
                    target->close();
                    return;
                }
                GlueHandler::join(client, target)
                    .flatMap([client, target] {
                        target->setAutoRead(true);
                        return client->setAutoRead(true);
                    })
                    .whenFailure([client, target](std::exception_ptr error) {
                        proxyServerLogger().error("Failed to wire GlueHandlers: " + describeError(error));
                        client->close();
                        target->close();
                    });
            });
        });
}

}  // namespace vyre
