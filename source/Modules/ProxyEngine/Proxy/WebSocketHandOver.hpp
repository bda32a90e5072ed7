#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ProxyTimeLimits.hpp"
#include "ProxyEngine/Proxy/WebSocketCaptureHandler.hpp"

namespace vyre {

class ConnectionCapture;

// The largest frame the WebSocket relay carries: 4 GiB, past any a browser
// sends (Firefox's largest message is 2 GiB) or takes. A larger one is
// refused with a close frame (1009) and ends the conversation. Frames are
// not held whole: one larger than kWebSocketWholeFrameSize passes in parts
// as its bytes arrive, so what a frame costs in memory is a read or two.
inline constexpr std::uint64_t kWebSocketMaximumFrameSize = std::uint64_t(4) << 30;
inline constexpr std::size_t kWebSocketWholeFrameSize = 64 * 1024;

// The bounds of one conversation (the tests use smaller ones).
struct WebSocketRelayLimits {
    std::uint64_t maximumFrameSize = kWebSocketMaximumFrameSize;
    std::size_t wholeFrameSize = kWebSocketWholeFrameSize;
    std::uint64_t connectionBudget = kWebSocketConnectionBudget;  // what its capture keeps in all
    // From the first close frame to the end of both connections.
    std::chrono::steady_clock::duration closeAnswer = ProxyTimeLimits{}.webSocketClose;
};

// The two legs at a hand-over, with the HTTP decoders still on them (none:
// already gone).
struct WebSocketLegs {
    ChannelPtr client;
    ChannelPtr origin;
    std::shared_ptr<HTTPRequestDecoder> requestDecoder = nullptr;
    std::shared_ptr<HTTPResponseDecoder> responseDecoder = nullptr;
};

// What the capture of both legs records: under the exchange's transaction
// (none: nothing is recorded), payloads kept up to `maxCaptureSize` bytes
// each, inflated with the compression the 101 agreed on.
struct WebSocketRecording {
    std::optional<UUID> transactionId;
    std::shared_ptr<ConnectionCapture> capture;
    std::size_t maxCaptureSize = 0;
    std::optional<WebSocketDeflate> deflate = std::nullopt;
};

// After a 101 to WebSocket, with every other HTTP handler gone from both
// channels: puts the frame codec, capture and relay on each (from the
// network side: encoder, decoder, capture, relay), removes the HTTP decoders
// that are left (the bytes they hold, the first frames, pass on to the frame
// decoders) and resumes reading on both. Frames from the client are recorded
// as sent, from the origin as received, within the limits' connection budget
// in all (at most the live capture's memory budget).
void installWebSocketPipelines(const WebSocketLegs& legs, const WebSocketRecording& recording,
                               WebSocketRelayLimits limits = {});

}  // namespace vyre
