#include "ProxyEngine/Proxy/MITMHandler.hpp"

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/TLS/TLSHandler.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ClientHandshakeDeadlineHandler.hpp"
#include "ProxyEngine/Proxy/ClientPipeline.hpp"
#include "ProxyEngine/Proxy/InterceptionTLSContexts.hpp"
#include "ProxyEngine/Proxy/RequestHeadDeadlineHandler.hpp"

namespace vyre {

namespace {


// The leaf and the root of one host, or why there are none.
struct Credentials {
    std::shared_ptr<LeafCredentials> leaf;
    std::shared_ptr<bssl::UniquePtr<CRYPTO_BUFFER>> root;
};

}  // namespace

MITMHandler::MITMHandler(InterceptedTunnel tunnel, std::shared_ptr<InterceptionTLSContexts> contexts)
    : tunnel_(std::move(tunnel)), contexts_(std::move(contexts)) {}

InterceptionHandOver MITMHandler::handOver(std::shared_ptr<InterceptionTLSContexts> contexts) {
    return [contexts = std::move(contexts)](const InterceptedTunnel& tunnel) -> std::shared_ptr<ChannelHandler> {
        return std::make_shared<MITMHandler>(tunnel, contexts);
    };
}

void MITMHandler::handlerAdded(ChannelHandlerContext& context) {
    if (!tunnel_.services) return;
    const auto limit = tunnel_.services->timeLimits.clientHandshake;
    handshakeDeadline_ = context.eventLoop().scheduleTask(
        limit, [weak = std::weak_ptr<Channel>(context.channelPtr()), host = tunnel_.host, limit] {
            auto channel = weak.lock();
            if (!channel || !channel->isOpen()) return;
            proxyServerLogger().info("The TLS handshake of a client of " + host + " was not done within " +
                                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                     " s; closing the connection");
            channel->close();
        });
}

void MITMHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto* bytes = data.getIf<ByteBuffer>();
    if (!bytes) return;
    pendingData_.push_back(std::move(*bytes));
    const auto first = pendingData_.back().readableView();
    if (decided_ || first.empty()) return;
    decided_ = true;
    constexpr char handshakeRecord = 0x16;
    if (first.front() == handshakeRecord) {
        beginMITM(context);
    } else {
        setUpPlainPipeline(context);
    }
}

void MITMHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    proxyServerLogger().warning("MITMHandler error during setup for " + tunnel_.host + ": " + describeError(error));
    context.close();
}

void MITMHandler::beginMITM(ChannelHandlerContext& context) {
    auto& loop = context.eventLoop();
    auto promise = loop.makePromise<Credentials>();
    auto store = tunnel_.services ? tunnel_.services->certificateStore : nullptr;
    // A cached leaf answers on this loop; a new one is minted off it.
    spawn(loop.executor(), [store, host = tunnel_.host, promise]() -> Task<void> {
        try {
            if (!store) throw std::logic_error("no certificate store");
            auto leaf = co_await store->certificateAsync(host);
            auto root = store->caCertificate();
            promise.succeed(Credentials{std::make_shared<LeafCredentials>(std::move(leaf)),
                                        std::make_shared<bssl::UniquePtr<CRYPTO_BUFFER>>(std::move(root))});
        } catch (...) {
            promise.fail(std::current_exception());
        }
    });
    auto self = std::dynamic_pointer_cast<MITMHandler>(context.handlerPtr());
    promise.future().whenComplete([self, context = context.shared_from_this()](const Result<Credentials>& result) {
        const auto& tunnel = self->tunnel_;
        if (!result.isSuccess()) {
            proxyServerLogger().error("MITM client TLS setup failed for " + tunnel.host + ":" + std::to_string(tunnel.port) + ": " +
                                      describeError(result.error()));
            context->channel().close();
            return;
        }
        if (!context->channel().isActive()) {
            if (proxyServerLogger().isEnabled(LogLevel::debug)) {
                proxyServerLogger().debug("Client channel already closed for " + tunnel.host + ", aborting MITM setup");
            }
            return;
        }
        std::shared_ptr<TLSContext> serverContext;
        try {
            const auto& credentials = result.value();
            serverContext = self->contexts_->serverContext(tunnel.host, *credentials.leaf, credentials.root->get());
        } catch (...) {
            proxyServerLogger().error("Failed to create SSL server context: " + describeError(std::current_exception()));
            context->channel().close();
            return;
        }
        self->setUpClientTLSPipeline(*context, serverContext);
    });
}

void MITMHandler::setUpClientTLSPipeline(ChannelHandlerContext& context, const std::shared_ptr<TLSContext>& serverContext) {
    auto tls = std::make_shared<TLSServerHandler>(serverContext);
    auto client = context.channelPtr();
    auto self = std::dynamic_pointer_cast<MITMHandler>(context.handlerPtr());
    // Leaving completes at once on the loop, and the install follows in the
    // same turn: no client byte can arrive in between.
    client->pipeline().removeHandler(context.shared_from_this()).whenComplete([self, client, tls](const Result<void>&) {
        self->install(client, tls);
    });
}

void MITMHandler::setUpPlainPipeline(ChannelHandlerContext& context) {
    if (proxyServerLogger().isEnabled(LogLevel::debug)) {
        proxyServerLogger().debug("Plain HTTP inside the tunnel to " + tunnel_.host + ":" + std::to_string(tunnel_.port));
    }
    auto client = context.channelPtr();
    auto self = std::dynamic_pointer_cast<MITMHandler>(context.handlerPtr());
    client->pipeline().removeHandler(context.shared_from_this()).whenComplete([self, client](const Result<void>&) {
        self->install(client, nullptr);
    });
}

void MITMHandler::install(const ChannelPtr& client, const std::shared_ptr<ChannelHandler>& tls) {
    if (!client->isActive()) return;
    auto& pipeline = client->pipeline();
    if (tls) {
        try {
            pipeline.addHandlerSync(tls);
            pipeline.addHandlerSync(std::make_shared<ClientHandshakeDeadlineHandler>(handshakeDeadline_));
        } catch (...) {
            proxyServerLogger().error("Failed to add SSL server handler: " + describeError(std::current_exception()));
            client->close();
            return;
        }
    }
    try {
        const auto& services = *tunnel_.services;
        // The decoder hands what it still holds to the next handler when it
        // leaves: after a switch to WebSocket, those are the first frames.
        std::vector<std::shared_ptr<ChannelHandler>> codec = {
            std::make_shared<HTTPResponseEncoder>(),
            std::make_shared<HTTPRequestDecoder>(ByteToMessageHandler::LeftoverStrategy::forward),
            std::make_shared<RequestHeadDeadlineHandler>(services.timeLimits.requestHead)};
        const auto target = tls ? ClientPipelineTarget::intercepted(tunnel_.host, tunnel_.port)
                                : ClientPipelineTarget::plainTunnel(tunnel_.host, tunnel_.port);
        auto pipelineHandlers =
            makeClientPipeline(services, tunnel_.capture, target, tunnel_.maxBodyCaptureSize,
                               [](std::string_view) { return true; }, tunnel_.fromOwnClient, codec);
        pipeline.addHandlersSync(codec);
        pipeline.addHandlersSync(pipelineHandlers.handlers);
    } catch (...) {
        proxyServerLogger().error("Failed to install HTTP pipeline: " + describeError(std::current_exception()));
        client->close();
        return;
    }
    // Plain HTTP has no handshake: its heads are timed instead.
    if (!tls) handshakeDeadline_.cancel();
    for (auto& bytes : pendingData_) pipeline.fireChannelRead(std::move(bytes));
}

}  // namespace vyre
