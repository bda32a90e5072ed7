#pragma once

#include <memory>
#include <vector>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "ProxyEngine/Proxy/ProxyTimeLimits.hpp"
#include "ProxyEngine/Proxy/ReadHolds.hpp"

namespace vyre {

class DeferredUpstreamRelayHandler;
class ServerRelayHandler;

// What lives as long as one proxied client connection and both its sides
// share: its two legs and the two relays between them. Made by the client
// pipeline builder and handed to the handlers that reach across to the other
// side (the relays, response capture); each field says who writes it.
// Confined to the connection's loop, which both legs share.
struct ConnectionRecord {
    // One side of the connection.
    struct Leg {
        // Its HTTP layer in pipeline order, removed at a WebSocket hand-over:
        // the client's (the pipeline builder), the current origin
        // connection's (the upstream connector). Held weakly: the handlers
        // hold the record.
        std::vector<std::weak_ptr<ChannelHandler>> httpHandlers;
        // Holds on its reads (handed to the handlers that hold them).
        ReadHolds reads;
    };
    Leg client;
    Leg origin;
    // The client side's last handler, which opens origin connections and
    // keeps the requests awaiting an answer (it registers itself).
    std::weak_ptr<DeferredUpstreamRelayHandler> relay;
    // The current origin connection's last handler, which writes its answers
    // to the client (it registers itself).
    std::weak_ptr<ServerRelayHandler> serverRelay;
    // The listener's (the pipeline builder): how long an origin may keep its
    // answer to itself, and a WebSocket close its answer.
    ProxyTimeLimits timeLimits;
};

}  // namespace vyre
