#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"

#include <openssl/rand.h>

#include <algorithm>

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

// The most a control frame's payload holds.
constexpr std::size_t kControlPayloadLimit = 125;
}  // namespace

WebSocketError::WebSocketError(Code code) : std::runtime_error(describeWebSocketError(code)), code_(code) {}

std::uint16_t WebSocketError::closeCode() const {
    return code_ == Code::frameTooLarge ? WebSocketCloseCode::messageTooBig : WebSocketCloseCode::protocolError;
}

WebSocketMaskKey WebSocketFrame::randomMaskKey() {
    WebSocketMaskKey key{};
    RAND_bytes(key.data(), key.size());
    return key;
}

WebSocketFrame WebSocketFrame::close(std::uint16_t code, std::string_view reason) {
    WebSocketFrame frame;
    frame.opcode = WebSocketOpcode::connectionClose;
    frame.data = ByteBuffer::allocate(kControlPayloadLimit);
    frame.data.writeInteger<std::uint16_t>(code);
    const auto kept = reason.substr(0, kControlPayloadLimit - 2);
    frame.data.writeBytes(kept.data(), kept.size());
    return frame;
}

void applyWebSocketMask(std::uint8_t* bytes, std::size_t count, const WebSocketMaskKey& key, std::uint64_t offset) {
    for (std::size_t i = 0; i < count; ++i) bytes[i] ^= key[(offset + i) & 3];
}

DecodingState WebSocketFrameDecoder::decodePart(ChannelHandlerContext& context, ByteBuffer& buffer) {
    WebSocketFrame part = *partHead_;
    const std::uint64_t left = *part.payloadLength - part.payloadOffset;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.readableBytes()));
    if (take == 0) return DecodingState::needMoreData;
    part.data = buffer.readSlice(take);
    if (part.maskKey) applyWebSocketMask(part.data.mutableReadPointer(), take, *part.maskKey, part.payloadOffset);
    partHead_->payloadOffset += take;
    if (partHead_->payloadOffset == *partHead_->payloadLength) partHead_.reset();
    context.fireChannelRead(std::move(part));
    return DecodingState::continueDecoding;
}

DecodingState WebSocketFrameDecoder::decode(ChannelHandlerContext& context, ByteBuffer& buffer) {
    if (partHead_) return decodePart(context, buffer);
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
        if (length > kControlPayloadLimit) return fail(WebSocketError::Code::controlFrameTooLong);
    }
    if (length > maximumFrameSize_) return fail(WebSocketError::Code::frameTooLarge);
    if (masked) {
        if (buffer.readableBytes() < headerSize + 4) return DecodingState::needMoreData;
        WebSocketMaskKey key{};
        for (std::size_t i = 0; i < 4; ++i) key[i] = buffer[headerSize + i];
        frame.maskKey = key;
        headerSize += 4;
    }
    // Control frames are always read whole.
    if (!frame.isControl() && length > wholeFrameSize_) {
        buffer.moveReaderIndex(headerSize);
        frame.payloadLength = length;
        partHead_ = std::move(frame);
        return DecodingState::continueDecoding;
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
    const std::size_t count = frame->data.readableBytes();
    auto payload = std::move(frame->data);
    // Masking writes into the payload, which copies it first when shared.
    if (frame->maskKey && count) {
        applyWebSocketMask(payload.mutableReadPointer(), count, *frame->maskKey, frame->payloadOffset);
    }
    if (!frame->startsFrame()) {
        context.write(std::move(payload), std::move(promise));
        return;
    }
    const std::uint64_t length = frame->payloadLength.value_or(count);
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
    if (frame->maskKey) header.writeBytes(frame->maskKey->data(), 4);
    if (count == 0) {
        context.write(std::move(header), std::move(promise));
        return;
    }
    context.write(std::move(header));
    context.write(std::move(payload), std::move(promise));
}

}  // namespace vyre
