#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

class ConnectionCapture;

// The compression a 101 answer agreed on (permessage-deflate): whether each
// side's compressor starts afresh for every message.
struct WebSocketDeflate {
    bool clientNoContextTakeover = false;
    bool serverNoContextTakeover = false;
    friend bool operator==(const WebSocketDeflate&, const WebSocketDeflate&) = default;

    // permessage-deflate and its parameters from a 101's
    // Sec-WebSocket-Extensions value; none when it is not there.
    static std::optional<WebSocketDeflate> negotiated(std::string_view extensions);
};

// On each leg of a WebSocket conversation, behind the frame decoder
// (WebSocketFrame in, the same out, unchanged). Every frame becomes a
// message of the transaction, and every fragmented data message, once its
// last frame is in, one more message with the whole payload; control frames
// between fragments do not disturb it. Payloads are kept up to
// `maxCaptureSize` bytes each (the body capture limit): the relay still
// passes every byte. Without a transaction id nothing is recorded.
// Where the conversation compresses, a compressed message is recorded as
// its sender wrote it before compressing (the relay passes the compressed
// bytes). A compressed message that does not inflate, or whose text passes
// the limit, is recorded as it came from there on where the sender's
// compressor keeps its context across messages.
class WebSocketCaptureHandler final : public ChannelInboundHandler {
public:
    WebSocketCaptureHandler(WebSocketMessage::Direction direction, std::optional<UUID> transactionId,
                            std::shared_ptr<ConnectionCapture> capture, std::size_t maxCaptureSize,
                            std::optional<WebSocketDeflate> deflate = std::nullopt);
    ~WebSocketCaptureHandler() override;

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;

    // The message opcode of a frame opcode (0 to 15).
    static WebSocketMessage::Opcode messageOpcode(std::uint8_t frameOpcode);

private:
    class Inflater;

    void record(WebSocketMessage::Opcode opcode, std::string payload, bool assembled) const;

    WebSocketMessage::Direction direction_;
    std::optional<UUID> transactionId_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::size_t maxCaptureSize_;
    std::string fragmentBuffer_;
    std::optional<WebSocketMessage::Opcode> fragmentInitialOpcode_;
    std::unique_ptr<Inflater> inflater_;  // where the conversation compresses
    bool messageCompressed_ = false;      // the data message in hand
};

}  // namespace vyre
