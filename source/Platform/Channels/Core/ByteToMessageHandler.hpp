#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>

#include "Platform/Channels/Core/ByteBuffer.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/ChannelPipeline.hpp"

namespace vyre {

class ByteToMessageDecoderError : public std::runtime_error {
public:
    enum class Code {
        leftoverDataWhenDone,  // bytes were still buffered when the decoder left
        payloadTooLarge,       // more bytes buffered than the decoder allows
    };
    explicit ByteToMessageDecoderError(Code code);
    Code code() const { return code_; }

private:
    Code code_;
};

enum class DecodingState { continueDecoding, needMoreData };

// Turns the byte buffers read from a channel into messages. Bytes the
// decoder has not consumed stay buffered (without a copy while nothing else
// arrives) until more come. When the handler leaves its pipeline, the bytes
// it still holds are dropped, reported as an error or passed on to the next
// handler, as the leftover strategy says: passing them on is how a
// connection changes protocol (CONNECT tunnels, upgrades) without losing
// bytes that arrived together with the last message.
class ByteToMessageHandler : public ChannelDuplexHandler {
public:
    enum class LeftoverStrategy { drop, fireError, forward };

    explicit ByteToMessageHandler(LeftoverStrategy leftover = LeftoverStrategy::forward,
                                  std::optional<std::size_t> maximumBufferSize = std::nullopt)
        : leftover_(leftover), maximumBufferSize_(maximumBufferSize) {}

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override;
    void removeHandler(ChannelHandlerContext& context, RemovalToken token) override;

    LeftoverStrategy leftoverStrategy() const { return leftover_; }
    std::size_t bufferedBytes() const { return buffer_.readableBytes(); }

protected:
    // Decodes what it can from `buffer`, moving its reader index past what
    // it consumed and firing each message with context.fireChannelRead.
    virtual DecodingState decode(ChannelHandlerContext& context, ByteBuffer& buffer) = 0;
    // The input has ended (the peer closed); decode what is left.
    virtual void decodeLast(ChannelHandlerContext& context, ByteBuffer& buffer, bool seenEOF);

    // Runs the decode loop over what is buffered (after the decoder resumed
    // on its own accord, for instance).
    void decodeBuffered(ChannelHandlerContext& context);
    // Drops what is buffered and ignores every byte from now on (after an
    // unrecoverable error).
    void stopDecoding();
    bool isStopped() const { return stopped_; }
    // A removal was asked for while decoding; it completes once decode returns.
    bool isLeaving() const { return leaving_ || pendingRemoval_.has_value(); }

private:
    void decodeLoop(ChannelHandlerContext& context);
    void finishRemoval(ChannelHandlerContext& context, RemovalToken token);
    void inputEnded(ChannelHandlerContext& context);
    void decodeToEnd(ChannelHandlerContext& context);

    LeftoverStrategy leftover_;
    std::optional<std::size_t> maximumBufferSize_;
    ByteBuffer buffer_;
    bool decoding_ = false;
    bool stopped_ = false;
    bool leaving_ = false;
    bool inputEnded_ = false;
    bool endPending_ = false;  // the input ended while decoding
    std::optional<RemovalToken> pendingRemoval_;
};

}  // namespace vyre
