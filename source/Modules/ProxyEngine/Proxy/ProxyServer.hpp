#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"
#include "Platform/Foundation/Async.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Proxy/ProxyServices.hpp"

namespace vyre {

class ProxyServerError : public std::exception {
public:
    enum class Case { noAvailablePort, boundEndpointUnavailable };

    static ProxyServerError noAvailablePort(std::int64_t startPort, std::int64_t endPort);
    static ProxyServerError boundEndpointUnavailable();

    Case value() const { return case_; }
    std::int64_t startPort() const { return startPort_; }
    std::int64_t endPort() const { return endPort_; }
    // "No available port found in range 9090–9099" (an en dash), "The proxy
    // started without a readable listening address".
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    ProxyServerError(Case value, std::int64_t start, std::int64_t end, std::string description)
        : case_(value), startPort_(start), endPort_(end), description_(std::move(description)) {}
    Case case_;
    std::int64_t startPort_;
    std::int64_t endPort_;
    std::string description_;
};

// The listening side of the proxy for one listening period: its own event
// loop group (a thread per processor the process may use) serves the listener and every
// client and upstream connection, each accepted connection getting the HTTP/1
// codec and an HTTPProxyHandler. With interception on, start loads or makes
// the root certificate authority first. Created, started once and stopped
// once; start and stop must not overlap, and are awaited from any executor
// but the group's own loops. The traffic store must outlive the server's
// loops; the destructor waits for them to end.
class ProxyServer {
public:
    // `certificateAuthority`: used instead of the stored one when given.
    ProxyServer(ProxyConfiguration configuration, TrafficStore::Ingest traffic,
                std::shared_ptr<const CertificateAuthority> certificateAuthority = nullptr,
                std::shared_ptr<TLSContext> upstreamTLSContext = nullptr);
    ~ProxyServer();
    ProxyServer(const ProxyServer&) = delete;
    ProxyServer& operator=(const ProxyServer&) = delete;

    // Binds, trying the next ports while they are in use (maxPortRetries in
    // all); throws ProxyServerError, the authority's error, or the bind error.
    Task<void> start();
    // Closes the listener and starts shutting the loops down (closing every
    // connection) without waiting for them.
    Task<void> stop();
    // Replaces the inspected hosts; open connections see them at their next decision.
    void setInspectedHosts(const std::vector<std::string>& hosts);

    std::optional<ProxyEndpoint> boundEndpoint() const;
    std::shared_ptr<const CertificateAuthority> certificateAuthority() const;
    const ProxyConfiguration& configuration() const { return configuration_; }

    // Tests and tools: whose application lookups the connections use (the
    // process-wide resolver by default; none turns lookups off). Before start.
    void setClientResolver(std::shared_ptr<ClientProcessResolver> resolver) { clientResolver_ = std::move(resolver); }
    // The rule engines every connection's rule handlers ask. Before start.
    void setRuleEngines(RuleEngines::Handle rules) { rules_ = std::move(rules); }
    // How long peers may take (ProxyTimeLimits::fromEnvironment() unless
    // set; tests shorten them). Before start.
    void setTimeLimits(const ProxyTimeLimits& limits) { timeLimits_ = limits; }

private:
    void initializeConnection(const ChannelPtr& channel, const std::shared_ptr<const ProxyServices>& services) const;

    ProxyConfiguration configuration_;
    TrafficStore::Ingest traffic_;
    std::shared_ptr<InspectedHosts> inspectedHosts_;
    std::shared_ptr<const CertificateAuthority> providedCertificateAuthority_;
    std::shared_ptr<TLSContext> upstreamTLSContext_;
    std::shared_ptr<ClientProcessResolver> clientResolver_;
    RuleEngines::Handle rules_;
    ProxyTimeLimits timeLimits_ = ProxyTimeLimits::fromEnvironment();
    std::shared_ptr<EventLoopGroup> group_;

    mutable std::mutex mutex_;  // the fields below are read from any thread
    std::optional<ProxyEndpoint> boundEndpoint_;
    std::shared_ptr<const CertificateAuthority> certificateAuthority_;
    std::shared_ptr<CertificateStore> certificateStore_;
    ChannelPtr channel_;
};

}  // namespace vyre
