#include "ProxyEngine/Proxy/UpstreamConnector.hpp"

#include <system_error>

#include "Platform/Channels/Core/Bootstrap.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "Platform/Channels/TLS/TLSHandler.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Proxy/OriginTLSHandshakeCompletionHandler.hpp"
#include "ProxyEngine/Proxy/ResponseCaptureHandler.hpp"
#include "ProxyEngine/Proxy/ServerRelayHandler.hpp"
#include "ProxyEngine/Proxy/ConnectionRecord.hpp"

namespace vyre {

std::string_view MITMSetupError::name(Case value) {
    switch (value) {
        case Case::unavailableSSLClientContext: return "unavailableSSLClientContext";
        case Case::clientClosedDuringOriginSetup: return "clientClosedDuringOriginSetup";
        case Case::originClosedBeforeTLSHandshake: return "originClosedBeforeTLSHandshake";
        case Case::originTLSHandshakeTimedOut: return "originTLSHandshakeTimedOut";
    }
    return "unavailableSSLClientContext";
}

std::shared_ptr<TLSContext> defaultUpstreamTLSContext() {
    static const std::shared_ptr<TLSContext> context = []() -> std::shared_ptr<TLSContext> {
        try {
            auto configuration = TLSConfiguration::clientDefault();
            configuration.cachesClientSessions = true;  // a later connection to an origin resumes
            return TLSContext::makeClient(configuration);
        } catch (...) {
            proxyServerLogger().error("No TLS client context for origins: " + describeError(std::current_exception()));
            return nullptr;
        }
    }();
    return context;
}

UpstreamConnector makeUpstreamConnector(UpstreamDefaults defaults) {
    return [defaults = std::move(defaults)](const ChannelPtr& client,
                                            const std::shared_ptr<DeferredUpstreamConnectionAttempt>& attempt,
                                            const std::optional<HTTPRequestHead>& head) -> Future<ChannelPtr> {
        std::optional<URL> url;
        if (head) {
            url = URL::parse(head->uri);
            if (url && (!url->host() || url->host()->empty())) url.reset();
        }
        std::string host = url ? *url->host() : defaults.host;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        const bool isHTTPS = url ? (url->scheme() && lowercased(*url->scheme()) == "https") : defaults.isHTTPS;
        const std::int64_t port = url ? (url->port() ? *url->port() : isHTTPS ? 443 : 80) : defaults.port;
        auto tls = defaults.tlsContext ? defaults.tlsContext : (isHTTPS ? defaultUpstreamTLSContext() : nullptr);
        if (isHTTPS && !tls) {
            return client->eventLoop().makeFailedFuture<ChannelPtr>(
                std::make_exception_ptr(MITMSetupError(MITMSetupError::Case::unavailableSSLClientContext)));
        }
        return connectUpstream(client, attempt, host, port, isHTTPS, defaults.maxBodyCaptureSize, tls, defaults.capture,
                               defaults.connection);
    };
}

void addUpstreamHTTPHandlers(const ChannelPtr& upstream, const ChannelPtr& clientChannel,
                             std::int64_t maxBodyCaptureSize, const std::shared_ptr<ConnectionCapture>& capture,
                             const std::shared_ptr<ConnectionRecord>& connection) {
    const std::int64_t captureLimit = std::max<std::int64_t>(maxBodyCaptureSize, 0);
    // Interim answers (100 Continue) go on to the client: the origin decides
    // whether a body that waits for one is sent.
    auto relay =
        std::make_shared<ServerRelayHandler>(clientChannel, connection, capture, std::size_t(captureLimit));
    std::vector<std::shared_ptr<ChannelHandler>> handlers = {
        std::make_shared<HTTPRequestEncoder>(),
        std::make_shared<HTTPResponseDecoder>(ByteToMessageHandler::LeftoverStrategy::forward,
                                              HTTPResponseDecoder::InformationalResponseStrategy::forward),
        std::make_shared<ResponseCaptureHandler>(capture, captureLimit, connection),
        std::make_shared<HTTPRequestHeaderValidator>(), relay};
    upstream->pipeline().addHandlersSync(handlers);
    if (connection) connection->origin.httpHandlers.assign(handlers.begin(), handlers.end());
}

Future<ChannelPtr> connectUpstream(const ChannelPtr& clientChannel,
                                   const std::shared_ptr<DeferredUpstreamConnectionAttempt>& attempt,
                                   const std::string& host, std::int64_t port, bool isHTTPS,
                                   std::int64_t maxBodyCaptureSize, const std::shared_ptr<TLSContext>& tlsContext,
                                   const std::shared_ptr<ConnectionCapture>& capture,
                                   const std::shared_ptr<ConnectionRecord>& connection) {
    auto& loop = clientChannel->eventLoop();
    if (port < 0 || port > 65535) {
        return loop.makeFailedFuture<ChannelPtr>(
            std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::invalid_argument), "port")));
    }
    auto handshake = loop.makePromise<void>();
    const bool secure = isHTTPS && tlsContext;
    ClientBootstrap bootstrap(loop);
    bootstrap.tcpNoDelay(true).reuseAddress(true).connectTimeout(kUpstreamConnectTimeout);
    // The handlers go in before the first read, so nothing the origin sends
    // early is lost.
    bootstrap.channelInitializer([=](const ChannelPtr& upstream) {
        if (attempt->isCancelled()) throw MITMSetupError(MITMSetupError::Case::clientClosedDuringOriginSetup);
        attempt->channel = upstream;
        if (secure) {
            auto tls = TLSClientHandler::forHost(tlsContext, host);
            tls->resumeSessionsUnder(host + ":" + std::to_string(port));
            upstream->pipeline().addHandlersSync({tls, std::make_shared<OriginTLSHandshakeCompletionHandler>(handshake)});
        }
        addUpstreamHTTPHandlers(upstream, clientChannel, maxBodyCaptureSize, capture, connection);
    });
    const std::string where = host + ":" + std::to_string(port);
    return bootstrap.connect(host, std::uint16_t(port)).flatMap([secure, handshake, where](const ChannelPtr& upstream) {
        auto ready = secure ? handshake.future() : upstream->eventLoop().makeSucceededFuture();
        return ready.map([upstream, where] {
            const auto& logger = proxyServerLogger();
            if (logger.isEnabled(LogLevel::debug)) logger.debug("Deferred upstream pipeline installed for " + where);
            return upstream;
        });
    });
}

}  // namespace vyre
