#include "Platform/Channels/Core/ByteToMessageHandler.hpp"

namespace vyre {

namespace {
const char* describe(ByteToMessageDecoderError::Code code) {
    switch (code) {
        case ByteToMessageDecoderError::Code::leftoverDataWhenDone: return "leftover data when the decoder left";
        case ByteToMessageDecoderError::Code::payloadTooLarge: return "buffered payload too large";
    }
    return "decoder error";
}
}  // namespace

ByteToMessageDecoderError::ByteToMessageDecoderError(Code code) : std::runtime_error(describe(code)), code_(code) {}

void ByteToMessageHandler::decodeLast(ChannelHandlerContext& context, ByteBuffer& buffer, bool) {
    if (!buffer.empty()) decode(context, buffer);
}

void ByteToMessageHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    if (leaving_) {
        context.fireChannelRead(std::move(data));
        return;
    }
    auto bytes = data.take<ByteBuffer>();
    if (stopped_) return;
    if (buffer_.empty()) {
        buffer_ = std::move(bytes);  // no copy while nothing is held back
    } else {
        buffer_.writeBuffer(bytes);
    }
    if (maximumBufferSize_ && buffer_.readableBytes() > *maximumBufferSize_) {
        stopDecoding();
        context.fireErrorCaught(
            std::make_exception_ptr(ByteToMessageDecoderError(ByteToMessageDecoderError::Code::payloadTooLarge)));
        return;
    }
    decodeLoop(context);
}

void ByteToMessageHandler::decodeBuffered(ChannelHandlerContext& context) {
    if (!leaving_ && !stopped_) decodeLoop(context);
}

void ByteToMessageHandler::decodeLoop(ChannelHandlerContext& context) {
    if (decoding_) return;  // the running loop picks up what was appended
    decoding_ = true;
    while (!stopped_ && !context.isRemoved() && !pendingRemoval_ && !buffer_.empty()) {
        const auto before = buffer_.readableBytes();
        const auto state = decode(context, buffer_);
        if (state == DecodingState::needMoreData || buffer_.readableBytes() == before) break;
    }
    decoding_ = false;
    if (endPending_) {
        endPending_ = false;
        decodeToEnd(context);
    }
    if (buffer_.empty()) buffer_ = ByteBuffer();  // let the storage go
    if (pendingRemoval_) {
        auto token = std::move(*pendingRemoval_);
        pendingRemoval_.reset();
        finishRemoval(context, std::move(token));
    }
}

void ByteToMessageHandler::stopDecoding() {
    stopped_ = true;
    buffer_ = ByteBuffer();
}

void ByteToMessageHandler::inputEnded(ChannelHandlerContext& context) {
    if (inputEnded_ || leaving_ || stopped_) return;
    inputEnded_ = true;
    if (decoding_) {
        // Ended by a handler that this decoder's own output reached (a close):
        // the running decode loop finishes the input once it has returned, so
        // the parse is never re-entered and parts keep their order.
        endPending_ = true;
        return;
    }
    decodeToEnd(context);
}

void ByteToMessageHandler::decodeToEnd(ChannelHandlerContext& context) {
    if (stopped_ || isLeaving()) return;
    decoding_ = true;
    decodeLast(context, buffer_, true);
    decoding_ = false;
}

void ByteToMessageHandler::channelInactive(ChannelHandlerContext& context) {
    inputEnded(context);
    context.fireChannelInactive();
}

void ByteToMessageHandler::userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) {
    if (auto* channelEvent = event.getIf<ChannelEvent>(); channelEvent && *channelEvent == ChannelEvent::inputClosed) {
        inputEnded(context);
    }
    context.fireUserInboundEventTriggered(std::move(event));
}

void ByteToMessageHandler::removeHandler(ChannelHandlerContext& context, RemovalToken token) {
    if (decoding_) {
        // Asked to leave by a handler that this decoder's own output reached:
        // go once the current decode has returned.
        pendingRemoval_ = std::move(token);
        return;
    }
    finishRemoval(context, std::move(token));
}

void ByteToMessageHandler::finishRemoval(ChannelHandlerContext& context, RemovalToken token) {
    leaving_ = true;
    auto leftover = std::move(buffer_);
    buffer_ = ByteBuffer();
    if (!leftover.empty()) {
        switch (leftover_) {
            case LeftoverStrategy::drop: break;
            case LeftoverStrategy::fireError:
                context.fireErrorCaught(std::make_exception_ptr(
                    ByteToMessageDecoderError(ByteToMessageDecoderError::Code::leftoverDataWhenDone)));
                break;
            case LeftoverStrategy::forward:
                context.fireChannelRead(std::move(leftover));
                context.fireChannelReadComplete();
                break;
        }
    }
    context.leavePipeline(std::move(token));
}

}  // namespace vyre
