#include "ProxyEngine/Proxy/ProxyServer.hpp"

#include <cerrno>
#include <system_error>

#include "Platform/Channels/Core/Bootstrap.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/HTTPProxyHandler.hpp"
#include "ProxyEngine/Proxy/InterceptionTLSContexts.hpp"
#include "ProxyEngine/Proxy/MITMHandler.hpp"
#include "ProxyEngine/Proxy/RequestHeadDeadlineHandler.hpp"

namespace vyre {

namespace {


constexpr int kCertificateStoreCapacity = 200;

bool isAddressInUse(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == std::errc::address_in_use;
    } catch (...) {
        return false;
    }
}

}  // namespace

ProxyServerError ProxyServerError::noAvailablePort(std::int64_t startPort, std::int64_t endPort) {
    return ProxyServerError(Case::noAvailablePort, startPort, endPort,
                            "No available port found in range " + std::to_string(startPort) + "\u2013" +
                                std::to_string(endPort));
}

ProxyServerError ProxyServerError::boundEndpointUnavailable() {
    return ProxyServerError(Case::boundEndpointUnavailable, 0, 0, "The proxy started without a readable listening address");
}

ProxyServer::ProxyServer(ProxyConfiguration configuration, TrafficStore::Ingest traffic,
                         std::shared_ptr<const CertificateAuthority> certificateAuthority,
                         std::shared_ptr<TLSContext> upstreamTLSContext)
    : configuration_(std::move(configuration)),
      traffic_(std::move(traffic)),
      inspectedHosts_(std::make_shared<InspectedHosts>(configuration_.inspectedHosts)),
      providedCertificateAuthority_(std::move(certificateAuthority)),
      upstreamTLSContext_(std::move(upstreamTLSContext)),
      clientResolver_(ClientProcessResolver::shared()),
      group_(EventLoopGroup::make()) {}

ProxyServer::~ProxyServer() {
    // Handlers still running on the loops reach the traffic store and this
    // server's services: they end first.
    if (!group_->currentLoop()) group_->syncShutdownGracefully();
}

Task<void> ProxyServer::start() {
    auto services = std::make_shared<ProxyServices>();
    services->traffic = traffic_;
    services->clientResolver = clientResolver_;
    services->inspectedHosts = inspectedHosts_;
    services->rules = rules_;
    services->upstreamTLSContext = upstreamTLSContext_;
    services->ruleBodyLimit = RuleBodyLimit::fromEnvironment();
    services->timeLimits = timeLimits_;
    if (configuration_.mitmEnabled) {
        // Loading or making the root reads files and may mint a key: a loop
        // of the group does it before anything is bound.
        auto loadOrCreate = [provided = providedCertificateAuthority_]() -> std::shared_ptr<const CertificateAuthority> {
            if (provided) return provided;
            return std::make_shared<const CertificateAuthority>();
        };
        auto loading = group_->next().submit(std::move(loadOrCreate));
        auto authority = co_await loading.get();
        services->certificateAuthority = authority;
        services->certificateStore = std::make_shared<CertificateStore>(authority, kCertificateStoreCapacity);
        services->interception =
            MITMHandler::handOver(std::make_shared<InterceptionTLSContexts>(kCertificateStoreCapacity));
        std::lock_guard lock(mutex_);
        certificateAuthority_ = authority;
        certificateStore_ = services->certificateStore;
    }
    const std::shared_ptr<const ProxyServices> shared = services;

    const std::int64_t attempts = configuration_.maxPortRetries >= 2 ? configuration_.maxPortRetries : 1;
    const std::int64_t firstPort = configuration_.port;
    for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
        const std::int64_t port = firstPort + attempt;
        if (port < 0 || port > 65535) {
            if (attempt == 0) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "port");
            throw ProxyServerError::noAvailablePort(firstPort, firstPort + attempts - 1);
        }
        ServerBootstrap bootstrap(*group_);
        ChannelOptions childOptions;
        childOptions.reuseAddress = true;
        childOptions.maxMessagesPerRead = 16;
        bootstrap.backlog(256).serverReuseAddress(true).childOptions(childOptions);
        bootstrap.childChannelInitializer(
            [this, shared](const ChannelPtr& channel) { initializeConnection(channel, shared); });
        ChannelPtr listener;
        std::exception_ptr failure;
        try {
            listener = co_await bootstrap.bind(configuration_.bindAddress, std::uint16_t(port)).get();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (!isAddressInUse(failure)) std::rethrow_exception(failure);
            proxyServerLogger().warning("Port " + std::to_string(port) + " is already in use, trying next port...");
            if (attempt + 1 == attempts) throw ProxyServerError::noAvailablePort(firstPort, firstPort + attempts - 1);
            continue;
        }
        const auto local = listener->localAddress();
        if (!local) {
            listener->close();
            throw ProxyServerError::boundEndpointUnavailable();
        }
        std::string host = local->ipAddress();
        if (host.empty()) host = configuration_.bindAddress;
        if (const auto percent = configuration_.bindAddress.find('%');
            host.find(':') != std::string::npos && host.find('%') == std::string::npos && percent != std::string::npos) {
            host += "%" + configuration_.bindAddress.substr(percent + 1);
        }
        ProxyEndpoint endpoint{host, local->port()};
        {
            std::lock_guard lock(mutex_);
            channel_ = listener;
            boundEndpoint_ = endpoint;
        }
        proxyServerLogger().info("Proxy server listening on " + endpoint.host + ":" + std::to_string(endpoint.port));
        co_return;
    }
}

void ProxyServer::initializeConnection(const ChannelPtr& channel, const std::shared_ptr<const ProxyServices>& services) const {
    auto configuration = configuration_;
    if (const auto local = channel->localAddress()) configuration.port = local->port();
    auto capture = std::make_shared<ConnectionCapture>(services->traffic, services->clientResolver,
                                                       channel->eventLoop().shared_from_this());
    channel->pipeline().addHandlersSync(
        {std::make_shared<HTTPResponseEncoder>(),
         std::make_shared<HTTPRequestDecoder>(ByteToMessageHandler::LeftoverStrategy::drop),
         std::make_shared<RequestHeadDeadlineHandler>(services->timeLimits.requestHead),
         std::make_shared<HTTPProxyHandler>(std::move(configuration), services, std::move(capture))});
}

Task<void> ProxyServer::stop() {
    ChannelPtr listener;
    {
        std::lock_guard lock(mutex_);
        listener = channel_;
    }
    if (listener && listener->isActive()) {
        auto closed = listener->eventLoop().makePromise<void>();
        listener->close(CloseMode::all, closed);
        try {
            co_await closed.future().get();
        } catch (...) {
            proxyServerLogger().warning("Server channel close error: " + describeError(std::current_exception()));
            throw;
        }
    }
    {
        std::lock_guard lock(mutex_);
        channel_.reset();
        boundEndpoint_.reset();
    }
    group_->shutdownGracefully([](std::exception_ptr error) {
        if (error) proxyServerLogger().warning("Event loop shutdown error: " + describeError(error));
    });
    proxyServerLogger().info("Proxy server stopped");
}

void ProxyServer::setInspectedHosts(const std::vector<std::string>& hosts) {
    {
        std::lock_guard lock(mutex_);
        configuration_.inspectedHosts = hosts;
    }
    inspectedHosts_->update(hosts);
}

std::optional<ProxyEndpoint> ProxyServer::boundEndpoint() const {
    std::lock_guard lock(mutex_);
    return boundEndpoint_;
}

std::shared_ptr<const CertificateAuthority> ProxyServer::certificateAuthority() const {
    std::lock_guard lock(mutex_);
    return certificateAuthority_;
}

}  // namespace vyre
