#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

// What lives as long as one exchange (a request and the answer it gets),
// named once: request capture makes it at the request's head, and it rides on
// that head (HTTPRequestHead::attachment) through every client-side handler to
// the relay, whose queue of requests awaiting an answer hands it to the origin
// side; the head of the answer carries it back to the client. A head no
// request capture saw carries none: not captured, rules apply.
struct ExchangeRecord final : HTTPHeadAttachment {
    // The captured transaction (set at the head); none for a request that is
    // not captured, so nothing downstream works for it.
    std::optional<UUID> transactionId;
    // No rule touches the exchange: a host not inspected, "X-Vyre-Bypass-Rules",
    // a target that makes no URL (request capture), or the relay's own answer.
    bool bypassesRules = false;
    // The answer is a 101 to WebSocket (response capture, at its head), with
    // the Sec-WebSocket-Extensions it agreed on, joined with ", ".
    struct WebSocketUpgrade {
        std::string extensions;
    };
    std::optional<WebSocketUpgrade> webSocketUpgrade;

    ExchangeRecord(std::optional<UUID> id, bool bypasses) : transactionId(id), bypassesRules(bypasses) {}
};

using ExchangePtr = std::shared_ptr<ExchangeRecord>;

// The exchange a head carries, if any.
template <class Head>
ExchangeRecord* exchangeOf(const Head& head) {
    return static_cast<ExchangeRecord*>(head.attachment.get());
}
template <class Head>
ExchangePtr sharedExchangeOf(const Head& head) {
    return std::static_pointer_cast<ExchangeRecord>(head.attachment);
}
template <class Head>
std::optional<UUID> transactionIdOf(const Head& head) {
    const auto* exchange = exchangeOf(head);
    return exchange ? exchange->transactionId : std::nullopt;
}
template <class Head>
bool bypassesRules(const Head& head) {
    const auto* exchange = exchangeOf(head);
    return exchange && exchange->bypassesRules;
}

}  // namespace vyre
