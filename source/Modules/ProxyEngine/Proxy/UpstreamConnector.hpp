#pragma once

// Opens the connection from the proxy to an origin for one client connection,
// on the client's own event loop, and makes it ready for HTTP/1.1: TLS for
// HTTPS origins (verified against the system's roots, TLS 1.2 at least, no
// ALPN), then the response side of the pipeline. From the network side:
// TLS client (HTTPS), the handshake-completion handler until the handshake
// is done, request encoder, response decoder, ResponseCaptureHandler,
// request header validator, ServerRelayHandler.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Channels/TLS/TLSContext.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"

namespace vyre {

class ConnectionCapture;
struct ConnectionRecord;

class MITMSetupError : public std::exception {
public:
    enum class Case {
        unavailableSSLClientContext,     // an HTTPS origin and no TLS client context
        clientClosedDuringOriginSetup,   // the client left while the connection was being made
        originClosedBeforeTLSHandshake,  // the origin closed before the handshake completed
        originTLSHandshakeTimedOut,      // no handshake within its time limit
    };
    explicit MITMSetupError(Case value) : case_(value) {}
    Case value() const { return case_; }
    static std::string_view name(Case value);
    const char* what() const noexcept override { return name(case_).data(); }

private:
    Case case_;
};

// What a client pipeline binds its connector to.
struct UpstreamDefaults {
    std::string host;  // for requests whose target names no host
    std::int64_t port = 80;
    bool isHTTPS = false;
    std::int64_t maxBodyCaptureSize = 0;
    std::shared_ptr<TLSContext> tlsContext;  // absent: the shared default
    std::shared_ptr<ConnectionCapture> capture;
    std::shared_ptr<ConnectionRecord> connection;
};

inline constexpr auto kUpstreamConnectTimeout = std::chrono::seconds(10);

// The connector: the target from the head's absolute URL (scheme, host
// without brackets, port by scheme), else the defaults.
UpstreamConnector makeUpstreamConnector(UpstreamDefaults defaults);

// The HTTP layer of an origin connection, added to `upstream` (its TLS
// handlers, if any, already in place) and named as the connection's origin leg.
void addUpstreamHTTPHandlers(const ChannelPtr& upstream, const ChannelPtr& clientChannel,
                             std::int64_t maxBodyCaptureSize, const std::shared_ptr<ConnectionCapture>& capture,
                             const std::shared_ptr<ConnectionRecord>& connection);

// Connects, adds the handlers, and succeeds with the upstream channel once it
// can carry requests (after the TLS handshake for HTTPS).
Future<ChannelPtr> connectUpstream(const ChannelPtr& clientChannel,
                                   const std::shared_ptr<DeferredUpstreamConnectionAttempt>& attempt,
                                   const std::string& host, std::int64_t port, bool isHTTPS,
                                   std::int64_t maxBodyCaptureSize, const std::shared_ptr<TLSContext>& tlsContext,
                                   const std::shared_ptr<ConnectionCapture>& capture,
                                   const std::shared_ptr<ConnectionRecord>& connection);

// One client context for the process: the library's client defaults with
// TLS 1.2 at least. Absent when it cannot be made.
std::shared_ptr<TLSContext> defaultUpstreamTLSContext();

}  // namespace vyre
