#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/WebSocketCaptureHandler.hpp"

namespace vyre {

class ConnectionCapture;

// The largest frame the WebSocket relay takes (and so the most one frame
// holds in memory per leg); larger frames end the conversation.
inline constexpr std::size_t kWebSocketMaximumFrameSize = 16 * 1024 * 1024;

// After a 101 to WebSocket, with every other HTTP handler gone from both
// channels: puts the frame codec, capture and relay on each (from the
// network side: encoder, decoder, capture, relay), removes the HTTP decoders
// that are left (the bytes they hold, the first frames, pass on to the frame
// decoders) and resumes reading on both. Frames from the client are recorded
// as sent, from the origin as received, payloads kept up to
// `maxCaptureSize` bytes; nothing is recorded without a transaction id.
// `deflate`: the compression the 101 agreed on, so that compressed messages
// are recorded inflated.
void installWebSocketPipelines(const ChannelPtr& clientChannel, const ChannelPtr& serverChannel,
                               const std::shared_ptr<HTTPResponseDecoder>& responseDecoder,
                               const std::shared_ptr<HTTPRequestDecoder>& requestDecoder,
                               std::optional<UUID> transactionId, const std::shared_ptr<ConnectionCapture>& capture,
                               std::size_t maxCaptureSize, std::optional<WebSocketDeflate> deflate = std::nullopt);

}  // namespace vyre
