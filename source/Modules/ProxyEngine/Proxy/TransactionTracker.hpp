#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ReadHolds.hpp"

namespace vyre {

class ServerRelayHandler;

// The small shared record of one proxied client connection, through which
// its client-side and upstream-side handlers agree on the transaction in
// hand. No behaviour of its own: each field says who writes it. Touched only
// on the connection's event loop, which both legs share.
struct TransactionTracker {
    // The current origin channel (upstream connector).
    std::weak_ptr<Channel> responseChannel;
    // The request whose parts are passing (request capture, at each head);
    // none for a request that is not captured, so nothing downstream works
    // for it.
    std::optional<UUID> currentTransactionId;
    // The last response switched to WebSocket (response capture; the server
    // relay reads and clears it).
    bool webSocketUpgradeDetected = false;
    // That response's Sec-WebSocket-Extensions values, joined with ", "
    // (response capture, with the flag above).
    std::string webSocketExtensions;
    // No rule touches the request in hand (request capture; the relay sets
    // it before its own 502 answer).
    bool bypassesRules = false;
    // The client's HTTP layer in pipeline order (the pipeline builder). Held
    // weakly: the handlers hold the tracker.
    std::vector<std::weak_ptr<ChannelHandler>> clientHTTPHandlers;
    // The HTTP layer of the current upstream pipeline (upstream connector).
    std::vector<std::weak_ptr<ChannelHandler>> serverHTTPHandlers;
    // The last of them, which reads the origin only while the client can take
    // more and nothing holds the origin's reads (it registers itself).
    std::weak_ptr<ServerRelayHandler> serverRelay;
    // Client-side handlers that cannot pass an answer on for now (a rule
    // being asked about it, a paused response) hold the origin's reads; the
    // server relay reads on when the last hold goes.
    ReadHolds originReads;
    // Holds on the client's reads (request capture, while the application
    // behind the connection is looked up); the relay reads on when the last
    // goes.
    ReadHolds clientReads;
    // Ids of requests passed on towards the relay, oldest first (the rule
    // stage appends; the relay takes one per head).
    std::deque<UUID> relayedRequestTransactionIds;
    // One entry per request whose head went upstream and whose response has
    // not ended, oldest first, with its id (none when it is not captured).
    // The relay alone adds (at the head) and removes (as a final response
    // ends) them; response capture ties each response to the first.
    std::deque<std::optional<UUID>> awaitingResponseTransactionIds;
};

}  // namespace vyre
