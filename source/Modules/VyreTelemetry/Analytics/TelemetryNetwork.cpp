#include "VyreTelemetry/Analytics/TelemetryNetwork.hpp"

#include "Platform/Channels/Core/EventLoop.hpp"

namespace vyre::TelemetryNetwork {

HTTPClientConfiguration configuration() {
    HTTPClientConfiguration configuration;
    configuration.timeout = std::chrono::seconds(30);
    return configuration;
}

const HTTPClient& session() {
    static const HTTPClient client(EventLoopGroup::shared(), configuration());
    return client;
}

}  // namespace vyre::TelemetryNetwork
