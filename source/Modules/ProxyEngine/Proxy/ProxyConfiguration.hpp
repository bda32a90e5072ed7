#pragma once

// How the proxy listens and what it intercepts, and the address a running
// listener has. Plain values: they cross every boundary (coordinator, core
// wire, configuration store) as the JSON forms below.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// A bound listening address: the numeric host as the system reports it
// (with an IPv6 scope suffix when one applies), or the bind address when no
// numeric form was available.
struct ProxyEndpoint {
    std::string host;
    std::int64_t port = 0;

    // "127.0.0.1:9090", "[::1]:9090", "[fe80::1%en0]:9090".
    static std::string displayString(std::string_view host, std::int64_t port);
    // For building URLs: "%" escaped as "%25" ("[fe80::1%25en0]:9090").
    static std::string urlAuthority(std::string_view host, std::int64_t port);
    std::string displayString() const { return displayString(host, port); }

    friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// Checks nothing and has no defaults of its own: whoever builds it gives
// every field. `maxPortRetries` counts the ports tried in all, the first
// included (below 2: one attempt).
struct ProxyConfiguration {
    std::int64_t port = 0;
    std::string bindAddress;
    bool mitmEnabled = false;
    std::int64_t maxBodyCaptureSize = 0;
    std::vector<std::string> inspectedHosts;  // as the user gave them, in order
    std::int64_t maxPortRetries = 0;

    // The core's starting configuration: 9090 on "0.0.0.0", interception on,
    // 10 MiB body capture, no inspected hosts, 10 ports.
    static ProxyConfiguration coreDefault();
    // Whether the endpoint's host is exactly "0.0.0.0", "::" or "0:0:0:0:0:0:0:0".
    static bool isWildcardAddress(const ProxyEndpoint& endpoint);

    friend bool operator==(const ProxyConfiguration&, const ProxyConfiguration&) = default;
};

template <>
struct JSONCoding<ProxyEndpoint> {
    static void write(JSONWriter& writer, const ProxyEndpoint& endpoint);
    static ProxyEndpoint read(const JSONReader& reader);
};

template <>
struct JSONCoding<ProxyConfiguration> {
    static void write(JSONWriter& writer, const ProxyConfiguration& configuration);
    static ProxyConfiguration read(const JSONReader& reader);
};

}  // namespace vyre
