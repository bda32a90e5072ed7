#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "ProxyEngine/Proxy/RequestCaptureHandler.hpp"

namespace vyre {

class ConnectionCapture;
struct ConnectionRecord;
struct ProxyServices;

// What sets a client connection's HTTP pipeline apart: plain proxying, the
// decrypted side of an intercepted CONNECT, or plain HTTP inside one.
struct ClientPipelineTarget {
    bool isHTTPS = false;
    // The connection's host (without brackets) and port: the defaults of its
    // origin connections.
    std::string host;
    std::int64_t port = 80;
    // The host, with ":" and the port unless it is the scheme's default; no
    // brackets. Capture and the rule stage know the connection by it.
    std::string targetHost;
    // "http://" or "https://", the host (bracketed when it holds ":"), and
    // ":" and the port unless it is the scheme's default.
    std::string origin;
    // Origin-form requests go there (inside a CONNECT only).
    std::optional<std::string> defaultAuthority;

    static ClientPipelineTarget plain(std::string host, std::int64_t port);
    static ClientPipelineTarget intercepted(std::string host, std::int64_t port);
    // Plain HTTP inside an intercepted CONNECT (a ws:// WebSocket through the
    // proxy): origin-form requests go to the tunnel's host and port.
    static ClientPipelineTarget plainTunnel(std::string host, std::int64_t port);
};

struct ClientPipeline {
    std::shared_ptr<ConnectionRecord> connection;
    // Behind the HTTP/1 codec, in pipeline order.
    std::vector<std::shared_ptr<ChannelHandler>> handlers;
};

// The one assembly of the handlers behind the HTTP/1 codec of a proxied
// client connection, for both pipelines: server pipelining, response header
// validation, the status line check, request capture, the rule stage, and
// the deferred upstream relay with its connector. `codec` (response encoder,
// request decoder) heads the record's list of the client's HTTP handlers.
ClientPipeline makeClientPipeline(const ProxyServices& services, const std::shared_ptr<ConnectionCapture>& capture,
                                  const ClientPipelineTarget& target, std::int64_t maxBodyCaptureSize,
                                  RequestCaptureHandler::HostFilter shouldCaptureHost, bool trustsOwnClient,
                                  const std::vector<std::shared_ptr<ChannelHandler>>& codec);

}  // namespace vyre
