#pragma once

#include <memory>
#include <optional>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Foundation/UUID.hpp"

namespace vyre {

class ConnectionCapture;

// After a 101 to WebSocket, with every other HTTP handler gone from both
// channels, the decoders left hold what arrived after the switch. This joins
// the two channels for the WebSocket conversation, removes the decoders (the
// bytes they hold pass on) and resumes reading on both. For now the frames
// are relayed as opaque bytes; frame capture replaces the relay here.
void installWebSocketPipelines(const ChannelPtr& clientChannel, const ChannelPtr& serverChannel,
                               const std::shared_ptr<HTTPResponseDecoder>& responseDecoder,
                               const std::shared_ptr<HTTPRequestDecoder>& requestDecoder,
                               std::optional<UUID> transactionId, const std::shared_ptr<ConnectionCapture>& capture);

}  // namespace vyre
