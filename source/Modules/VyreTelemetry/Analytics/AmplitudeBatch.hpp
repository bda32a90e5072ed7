#pragma once

// The one form in which analytics leave the machine: a batch request to the
// analytics service's HTTP API, carrying the API key, the events in the
// order they waited, and for each the device id, the program's context and
// "arch" among its properties. Written only, never read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/HTTPClient/HTTPClient.hpp"
#include "VyreTelemetry/Analytics/AnalyticsEvent.hpp"

namespace vyre {

struct AmplitudeBatchEvent {
    std::string deviceID;
    std::string eventType;
    std::int64_t time = 0;  // milliseconds since 1970
    std::string insertID;
    AnalyticsProperties eventProperties;
    std::string appVersion;
    std::string osName;
    std::string osVersion;
    std::string platform;

    friend bool operator==(const AmplitudeBatchEvent&, const AmplitudeBatchEvent&) = default;
};

struct AmplitudeBatch {
    using Event = AmplitudeBatchEvent;
    // The most events the outbox puts into one batch.
    static constexpr std::size_t maxEvents = 100;
    static constexpr std::int64_t minIDLength = 1;
    static constexpr std::string_view defaultHost = "api2.amplitude.com";
    // The information dictionary key that names another host (with a port).
    static constexpr std::string_view hostKey = "VyreAnalyticsHost";

    std::string apiKey;
    std::vector<Event> events;

    // One batch event per event, in order: the event's own "arch" property
    // wins over the build's architecture; the operating system's name is both
    // "os_name" and "platform".
    AmplitudeBatch(std::string apiKey, const std::string& deviceID, const AnalyticsContext& context,
                   const std::vector<AnalyticsEvent>& events);

    // Compact JSON with the members of every object sorted by key ("api_key",
    // "events", "options"); "/" written as "\/".
    std::string jsonBody() const;

    // The POST of a body to an endpoint: "Content-Type: application/json",
    // a time-out of 60 seconds.
    static HTTPClientRequest request(std::string body, std::string endpoint);

    // A time as milliseconds since 1970, halves away from zero. A time no
    // 64-bit count can carry (only a corrupt outbox file holds one) is
    // clamped, so it cannot hold back the events behind it.
    static std::int64_t milliseconds(Date time);

    // "https://<host>/2/httpapi" for the information dictionary's
    // VyreAnalyticsHost when it is non-empty text, else for defaultHost;
    // worked out once per process.
    static const std::string& endpoint();
    static std::string endpoint(const JSONObject* info);
};

}  // namespace vyre
