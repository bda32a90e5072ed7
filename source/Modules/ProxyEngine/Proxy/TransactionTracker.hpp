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
    // more and no client-side handler holds the response (responseReadHolds).
    std::weak_ptr<ServerRelayHandler> serverRelay;
    // Client-side handlers that cannot pass a response on for now (a rule
    // being asked about it, a paused response), one count each
    // (ResponseReads).
    int responseReadHolds = 0;
    // Ids of requests passed on towards the relay, oldest first (the rule
    // stage appends; the relay takes one per head).
    std::deque<UUID> relayedRequestTransactionIds;
    // One entry per request whose head went upstream and whose response has
    // not ended, oldest first, with its id (none when it is not captured).
    // The relay alone adds (at the head) and removes (as a final response
    // ends) them; response capture ties each response to the first.
    std::deque<std::optional<UUID>> awaitingResponseTransactionIds;
};

// How the client side of a connection holds the reading of the origin's
// response and lets it go: the server relay reads on once no handler holds
// it and the client can take more (see ServerRelayHandler).
namespace ResponseReads {
void hold(TransactionTracker& tracker);
void release(TransactionTracker& tracker);
// The client's channel became writable, or a hold went: a read held for it goes.
void resume(const TransactionTracker& tracker);
}  // namespace ResponseReads

}  // namespace vyre
