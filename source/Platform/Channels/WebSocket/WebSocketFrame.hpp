#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/ByteToMessageHandler.hpp"

namespace vyre {

namespace WebSocketOpcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t connectionClose = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace WebSocketOpcode

using WebSocketMaskKey = std::array<std::uint8_t, 4>;

// One RFC 6455 frame. `data` is always the plain payload: the decoder unmasks
// what it reads and records the key it found; the encoder masks with
// `maskKey` when one is set. The RSV bits and the opcode (any of 0 to 15) are
// kept as they are.
struct WebSocketFrame {
    bool fin = true;
    bool rsv1 = false;
    bool rsv2 = false;
    bool rsv3 = false;
    std::uint8_t opcode = WebSocketOpcode::binary;
    std::optional<WebSocketMaskKey> maskKey;
    ByteBuffer data;

    bool isControl() const { return opcode >= 0x8; }
    // Four bytes from the system's random source.
    static WebSocketMaskKey randomMaskKey();

    friend bool operator==(const WebSocketFrame&, const WebSocketFrame&) = default;
};

class WebSocketError : public std::runtime_error {
public:
    enum class Code {
        frameTooLarge,           // a payload longer than the decoder allows
        fragmentedControlFrame,  // a control frame without FIN
        controlFrameTooLong,     // a control frame with more than 125 bytes
        invalidLength,           // a 64-bit length with its top bit set
    };
    explicit WebSocketError(Code code);
    Code code() const { return code_; }

private:
    Code code_;
};

// Bytes in, WebSocketFrame out. A malformed frame or one past
// `maximumFrameSize` fires a WebSocketError and every later byte is ignored.
class WebSocketFrameDecoder final : public ByteToMessageHandler {
public:
    explicit WebSocketFrameDecoder(std::size_t maximumFrameSize = 1 << 14,
                                   LeftoverStrategy leftover = LeftoverStrategy::drop)
        : ByteToMessageHandler(leftover), maximumFrameSize_(maximumFrameSize) {}

protected:
    DecodingState decode(ChannelHandlerContext& context, ByteBuffer& buffer) override;

private:
    std::size_t maximumFrameSize_;
};

// WebSocketFrame in, bytes out (the payload without a copy unless masked).
class WebSocketFrameEncoder final : public ChannelOutboundHandler {
public:
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;
};

// Applies (or removes) a mask in place; `offset` is the position of
// `bytes[0]` in the payload.
void applyWebSocketMask(std::uint8_t* bytes, std::size_t count, const WebSocketMaskKey& key, std::size_t offset = 0);

}  // namespace vyre
