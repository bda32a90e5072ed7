#pragma once

// One message of the app connection: a request of the app, a reply of the
// core or an event it pushes. The envelope's own coding checks nothing but
// the members' types: any type text and any mix of members reads; what the
// sessions act on is theirs to decide. The same connection carries the
// socket's own messages, whose types lack the "core." prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "VyreCoreKit/Wire/CoreEvent.hpp"
#include "VyreCoreKit/Wire/CoreProtocol.hpp"
#include "VyreCoreKit/Wire/CoreReply.hpp"
#include "VyreCoreKit/Wire/CoreRequest.hpp"
#include "Platform/JSON/FieldCoding.hpp"

namespace vyre {

struct CoreEnvelope {
    std::string type;  // "core.request", "core.reply" or "core.event"
    // request: the app's number for it (1, 2, 3... per connection); reply: the
    // number it answers; event: the number of the subscribing request.
    std::optional<std::int64_t> id;
    std::optional<CoreRequest> request;
    std::optional<CoreReply> reply;
    std::optional<CoreEvent> event;

    static CoreEnvelope makeRequest(std::int64_t id, CoreRequest request) {
        return {std::string(CoreProtocol::requestType), id, std::move(request), std::nullopt, std::nullopt};
    }
    static CoreEnvelope makeReply(std::int64_t id, CoreReply reply) {
        return {std::string(CoreProtocol::replyType), id, std::nullopt, std::move(reply), std::nullopt};
    }
    static CoreEnvelope makeEvent(std::int64_t id, CoreEvent event) {
        return {std::string(CoreProtocol::eventType), id, std::nullopt, std::nullopt, std::move(event)};
    }

    static constexpr auto fields() {
        return std::tuple{wire::field("type", &CoreEnvelope::type), wire::field("id", &CoreEnvelope::id),
                          wire::field("request", &CoreEnvelope::request), wire::field("reply", &CoreEnvelope::reply),
                          wire::field("event", &CoreEnvelope::event)};
    }
};

// "type" (a required string), then "id", "request", "reply" and "event" when
// present; missing or null read as absent; other keys are ignored.
template <>
struct JSONCoding<CoreEnvelope> : wire::StructureCoding<CoreEnvelope> {};

}  // namespace vyre
