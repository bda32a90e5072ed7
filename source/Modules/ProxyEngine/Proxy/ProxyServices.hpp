#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"
#include "ProxyEngine/Certificates/CertificateAuthority.hpp"
#include "ProxyEngine/Certificates/CertificateStore.hpp"
#include "ProxyEngine/Proxy/ClientProcessResolver.hpp"
#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "ProxyEngine/Proxy/ProxyTimeLimits.hpp"
#include "ProxyEngine/Proxy/Rules/MessageCollector.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

namespace vyre {

class ConnectionCapture;
struct ProxyServices;

// A CONNECT that is to be intercepted, as the interception hand-over gets it.
struct InterceptedTunnel {
    std::string host;  // without brackets
    std::int64_t port = 443;
    std::shared_ptr<ConnectionCapture> capture;
    std::int64_t maxBodyCaptureSize = 0;
    std::shared_ptr<const ProxyServices> services;
    // The CONNECT carried the program's own client token: transaction ids
    // inside the tunnel are honoured.
    bool fromOwnClient = false;
};

// Makes the handler that takes a CONNECT's raw client connection over once
// the tunnel has been answered and the HTTP handlers have left.
using InterceptionHandOver = std::function<std::shared_ptr<ChannelHandler>(const InterceptedTunnel& tunnel)>;

// What one listening period shares with every connection's handlers: set up
// by the server's start, immutable afterwards (the inspected-host list has
// its own lock), readable from any loop.
struct ProxyServices {
    TrafficStore::Ingest traffic;
    std::shared_ptr<ClientProcessResolver> clientResolver;  // absent: no application lookups
    std::shared_ptr<InspectedHosts> inspectedHosts;
    // The rule engines; a default handle knows no rules.
    RuleEngines::Handle rules;
    // Present when interception is on.
    std::shared_ptr<const CertificateAuthority> certificateAuthority;
    std::shared_ptr<CertificateStore> certificateStore;
    // For origins over TLS; absent: the shared default.
    std::shared_ptr<TLSContext> upstreamTLSContext;
    // Absent while interception is not available: every CONNECT is then an
    // opaque tunnel, and is recorded as one.
    InterceptionHandOver interception;
    // The most request body bytes the rule handlers hold of one request.
    std::size_t ruleBodyLimit = RuleBodyLimit::defaultBytes;
    ProxyTimeLimits timeLimits;

    bool canIntercept() const { return certificateStore && interception; }
};

}  // namespace vyre
