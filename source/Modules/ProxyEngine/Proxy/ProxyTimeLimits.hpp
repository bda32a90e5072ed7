#pragma once

// How long the proxy lets a peer take where nothing legitimate waits, so a
// peer that never finishes does not hold a connection for ever. An answer
// that flows, however slowly, is never cut by any of them.

#include <chrono>
#include <optional>
#include <string_view>

namespace vyre {

struct ProxyTimeLimits {
    using Duration = std::chrono::steady_clock::duration;

    // A request head from its first byte (a connection's first head from the
    // connection's start) to its end; past it the client gets a 408.
    Duration requestHead = std::chrono::seconds(60);
    // An intercepted client's TLS handshake, from the CONNECT's answer on;
    // past it the connection closes.
    Duration clientHandshake = std::chrono::seconds(30);
    // A WebSocket conversation from the first close frame either side sent
    // (the other side answers it and the server then ends the connection,
    // RFC 6455 7.1.1); past it both connections close.
    Duration webSocketClose = std::chrono::seconds(5);
    // An origin that has sent no byte of its answer since the request went;
    // past it the client gets a 504. Long polls wait minutes.
    Duration originAnswer = std::chrono::seconds(300);

    // The whole number of seconds from 1 to 86400 that names `originAnswer`
    // in the core's environment (read once; another value is logged and
    // ignored).
    static constexpr const char* originAnswerVariable = "VYRE_ORIGIN_TIMEOUT_SECONDS";
    static constexpr long long kLargestOriginAnswerSeconds = 86400;
    static std::optional<Duration> parseSeconds(std::string_view text);
    // The defaults, with `originAnswer` from the environment.
    static ProxyTimeLimits fromEnvironment();
};

}  // namespace vyre
