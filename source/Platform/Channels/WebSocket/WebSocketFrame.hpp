#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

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

// The status codes of a close frame this program sends (RFC 6455, 7.4.1).
namespace WebSocketCloseCode {
inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t messageTooBig = 1009;
}  // namespace WebSocketCloseCode

using WebSocketMaskKey = std::array<std::uint8_t, 4>;

// One RFC 6455 frame, or one part of a frame too large to hold whole. `data`
// is always the plain payload: the decoder unmasks what it reads and records
// the key it found; the encoder masks with `maskKey` when one is set. The RSV
// bits and the opcode (any of 0 to 15) are kept as they are.
// A part carries the frame's head (the same in every part), where its bytes
// start in the payload and the whole payload's length; a whole frame has no
// `payloadLength`. Every part but a frame's first starts past 0, and every
// part holds at least one byte.
struct WebSocketFrame {
    bool fin = true;
    bool rsv1 = false;
    bool rsv2 = false;
    bool rsv3 = false;
    std::uint8_t opcode = WebSocketOpcode::binary;
    std::optional<WebSocketMaskKey> maskKey;
    ByteBuffer data;
    std::uint64_t payloadOffset = 0;
    std::optional<std::uint64_t> payloadLength;

    bool isControl() const { return opcode >= 0x8; }
    // The whole payload's length.
    std::uint64_t length() const { return payloadLength.value_or(data.readableBytes()); }
    bool startsFrame() const { return payloadOffset == 0; }
    bool endsFrame() const { return payloadOffset + data.readableBytes() == length(); }
    // Four bytes from the system's random source.
    static WebSocketMaskKey randomMaskKey();
    // An unmasked close frame with a status code and a reason (at most 123
    // bytes of it are kept, the most a control frame has room for).
    static WebSocketFrame close(std::uint16_t code, std::string_view reason);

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
    // The status a close frame answers the sender with: 1009 for a frame
    // too large, 1002 for a malformed one.
    std::uint16_t closeCode() const;

private:
    Code code_;
};

// Bytes in, WebSocketFrame out. A frame whose payload is at most
// `wholeFrameSize` bytes is read whole; a larger one passes in parts as its
// bytes arrive (each read's worth), so no frame is ever held whole. A
// malformed frame, or one past `maximumFrameSize`, is refused as soon as its
// head is read: a WebSocketError fires and every later byte is ignored.
class WebSocketFrameDecoder final : public ByteToMessageHandler {
public:
    explicit WebSocketFrameDecoder(std::uint64_t maximumFrameSize = 1 << 14,
                                   LeftoverStrategy leftover = LeftoverStrategy::drop,
                                   std::size_t wholeFrameSize = std::numeric_limits<std::size_t>::max())
        : ByteToMessageHandler(leftover), maximumFrameSize_(maximumFrameSize), wholeFrameSize_(wholeFrameSize) {}

protected:
    DecodingState decode(ChannelHandlerContext& context, ByteBuffer& buffer) override;

private:
    DecodingState decodePart(ChannelHandlerContext& context, ByteBuffer& buffer);

    std::uint64_t maximumFrameSize_;
    std::size_t wholeFrameSize_;
    std::optional<WebSocketFrame> partHead_;  // the frame passing in parts, without data
};

// WebSocketFrame in, bytes out (the payload without a copy unless masked). A
// frame's first part writes its head for the whole length; a later part
// only its bytes, masked from where it starts.
class WebSocketFrameEncoder final : public ChannelOutboundHandler {
public:
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;
};

// Applies (or removes) a mask in place; `offset` is the position of
// `bytes[0]` in the payload.
void applyWebSocketMask(std::uint8_t* bytes, std::size_t count, const WebSocketMaskKey& key, std::uint64_t offset = 0);

}  // namespace vyre
