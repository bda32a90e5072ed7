#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

class ConnectionCapture;

// On each leg of a WebSocket conversation, behind the frame decoder
// (WebSocketFrame in, the same out, unchanged). Every frame becomes a
// message of the transaction, and every fragmented data message, once its
// last frame is in, one more message with the whole payload; control frames
// between fragments do not disturb it. Payloads are kept up to
// `maxCaptureSize` bytes each (the body capture limit): the relay still
// passes every byte. Without a transaction id nothing is recorded.
class WebSocketCaptureHandler final : public ChannelInboundHandler {
public:
    WebSocketCaptureHandler(WebSocketMessage::Direction direction, std::optional<UUID> transactionId,
                            std::shared_ptr<ConnectionCapture> capture, std::size_t maxCaptureSize);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;

    // The message opcode of a frame opcode (0 to 15).
    static WebSocketMessage::Opcode messageOpcode(std::uint8_t frameOpcode);

private:
    void record(WebSocketMessage::Opcode opcode, std::string payload, bool assembled) const;

    WebSocketMessage::Direction direction_;
    std::optional<UUID> transactionId_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::size_t maxCaptureSize_;
    std::string fragmentBuffer_;
    std::optional<WebSocketMessage::Opcode> fragmentInitialOpcode_;
};

}  // namespace vyre
