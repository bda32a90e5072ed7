#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"

#include <openssl/rand.h>

#include "Platform/Channels/Core/ChannelPipeline.hpp"

namespace vyre {

namespace {
const char* describeWebSocketError(WebSocketError::Code code) {
    switch (code) {
        case WebSocketError::Code::frameTooLarge: return "WebSocket frame larger than the limit";
        case WebSocketError::Code::fragmentedControlFrame: return "fragmented WebSocket control frame";
        case WebSocketError::Code::controlFrameTooLong: return "WebSocket control frame longer than 125 bytes";
        case WebSocketError::Code::invalidLength: return "invalid WebSocket frame length";
    }
    return "WebSocket error";
}
}  // namespace

WebSocketError::WebSocketError(Code code) : std::runtime_error(describeWebSocketError(code)), code_(code) {}

WebSocketMaskKey WebSocketFrame::randomMaskKey() {
    WebSocketMaskKey key{};
    RAND_bytes(key.data(), key.size());
    return key;
}

void applyWebSocketMask(std::uint8_t* bytes, std::size_t count, const WebSocketMaskKey& key, std::size_t offset) {
    for (std::size_t i = 0; i < count; ++i) bytes[i] ^= key[(offset + i) & 3];
}

DecodingState WebSocketFrameDecoder::decode(ChannelHandlerContext& context, ByteBuffer& buffer) {
    auto fail = [&](WebSocketError::Code code) {
        stopDecoding();
        context.fireErrorCaught(std::make_exception_ptr(WebSocketError(code)));
        return DecodingState::needMoreData;
    };
    const auto first = buffer.getInteger<std::uint8_t>(0);
    const auto second = buffer.getInteger<std::uint8_t>(1);
    if (!first || !second) return DecodingState::needMoreData;

    WebSocketFrame frame;
    frame.fin = *first & 0x80;
    frame.rsv1 = *first & 0x40;
    frame.rsv2 = *first & 0x20;
    frame.rsv3 = *first & 0x10;
    frame.opcode = *first & 0x0F;
    const bool masked = *second & 0x80;
    std::uint64_t length = *second & 0x7F;
    std::size_t headerSize = 2;
    if (length == 126) {
        const auto extended = buffer.getInteger<std::uint16_t>(2);
        if (!extended) return DecodingState::needMoreData;
        length = *extended;
        headerSize += 2;
    } else if (length == 127) {
        const auto extended = buffer.getInteger<std::uint64_t>(2);
        if (!extended) return DecodingState::needMoreData;
        if (*extended >> 63) return fail(WebSocketError::Code::invalidLength);
        length = *extended;
        headerSize += 8;
    }
    // Refused as soon as the header is known, before any payload is buffered.
    if (frame.isControl()) {
        if (!frame.fin) return fail(WebSocketError::Code::fragmentedControlFrame);
        if (length > 125) return fail(WebSocketError::Code::controlFrameTooLong);
    }
    if (length > maximumFrameSize_) return fail(WebSocketError::Code::frameTooLarge);
    if (masked) {
        if (buffer.readableBytes() < headerSize + 4) return DecodingState::needMoreData;
        WebSocketMaskKey key{};
        for (std::size_t i = 0; i < 4; ++i) key[i] = buffer[headerSize + i];
        frame.maskKey = key;
        headerSize += 4;
    }
    if (buffer.readableBytes() < headerSize + length) return DecodingState::needMoreData;
    buffer.moveReaderIndex(headerSize);
    frame.data = buffer.readSlice(std::size_t(length));
    if (frame.maskKey && !frame.data.empty()) {
        applyWebSocketMask(frame.data.mutableReadPointer(), frame.data.readableBytes(), *frame.maskKey);
    }
    context.fireChannelRead(std::move(frame));
    return DecodingState::continueDecoding;
}

void WebSocketFrameEncoder::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    auto* frame = data.getIf<WebSocketFrame>();
    if (!frame) {
        context.write(std::move(data), std::move(promise));
        return;
    }
    const std::size_t length = frame->data.readableBytes();
    auto header = ByteBuffer::allocate(14);
    header.writeByte(std::uint8_t((frame->fin ? 0x80 : 0) | (frame->rsv1 ? 0x40 : 0) | (frame->rsv2 ? 0x20 : 0) |
                                  (frame->rsv3 ? 0x10 : 0) | (frame->opcode & 0x0F)));
    const std::uint8_t maskBit = frame->maskKey ? 0x80 : 0;
    if (length < 126) {
        header.writeByte(std::uint8_t(maskBit | length));
    } else if (length <= 0xFFFF) {
        header.writeByte(std::uint8_t(maskBit | 126));
        header.writeInteger<std::uint16_t>(std::uint16_t(length));
    } else {
        header.writeByte(std::uint8_t(maskBit | 127));
        header.writeInteger<std::uint64_t>(length);
    }
    auto payload = std::move(frame->data);
    if (frame->maskKey) {
        header.writeBytes(frame->maskKey->data(), 4);
        // Masking writes into the payload, which copies it first when shared.
        if (length) applyWebSocketMask(payload.mutableReadPointer(), length, *frame->maskKey);
    }
    if (length == 0) {
        context.write(std::move(header), std::move(promise));
        return;
    }
    context.write(std::move(header));
    context.write(std::move(payload), std::move(promise));
}

}  // namespace vyre
