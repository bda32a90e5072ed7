#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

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
    // Ids of requests passed on towards the relay, oldest first (the rule
    // stage appends; the relay takes one per head).
    std::deque<UUID> relayedRequestTransactionIds;
    // One entry per request written upstream whose response has not ended,
    // oldest first, with its id (none when it is not captured): the relay
    // appends, response capture takes them.
    std::deque<std::optional<UUID>> awaitingResponseTransactionIds;
};

}  // namespace vyre
