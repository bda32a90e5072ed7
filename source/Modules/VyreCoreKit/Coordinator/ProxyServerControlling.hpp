#pragma once

// The coordinator's view of a proxy server: what it starts, stops, asks for
// its address and root, and tells the inspected hosts. The proxy engine's
// ProxyServer is reached through ProxyCoordinator::makeProxyServer; tests
// give the coordinator servers of their own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "ProxyEngine/Certificates/CertificateAuthority.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"

namespace vyre {

class ProxyServerControlling {
public:
    virtual ~ProxyServerControlling() = default;

    // Present after a successful start.
    virtual std::optional<ProxyEndpoint> boundEndpoint() const = 0;
    // Absent when interception is off.
    virtual std::shared_ptr<const CertificateAuthority> certificateAuthority() const = 0;
    // Binding, port retries and the certificate authority are the server's business.
    virtual Task<void> start() = 0;
    virtual Task<void> stop() = 0;
    virtual void setInspectedHosts(const std::vector<std::string>& hosts) = 0;
};

}  // namespace vyre
