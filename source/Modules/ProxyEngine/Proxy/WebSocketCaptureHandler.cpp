#include "ProxyEngine/Proxy/WebSocketCaptureHandler.hpp"

#include <algorithm>

#include "Platform/Channels/WebSocket/WebSocketFrame.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"

namespace vyre {

WebSocketCaptureHandler::WebSocketCaptureHandler(WebSocketMessage::Direction direction,
                                                 std::optional<UUID> transactionId,
                                                 std::shared_ptr<ConnectionCapture> capture, std::size_t maxCaptureSize)
    : direction_(direction),
      transactionId_(transactionId),
      capture_(std::move(capture)),
      maxCaptureSize_(maxCaptureSize) {}

WebSocketMessage::Opcode WebSocketCaptureHandler::messageOpcode(std::uint8_t frameOpcode) {
    using Opcode = WebSocketMessage::Opcode;
    switch (frameOpcode) {
        case WebSocketOpcode::continuation: return Opcode::continuation;
        case WebSocketOpcode::text: return Opcode::text;
        case WebSocketOpcode::connectionClose: return Opcode::close;
        case WebSocketOpcode::ping: return Opcode::ping;
        case WebSocketOpcode::pong: return Opcode::pong;
        default: return Opcode::binary;
    }
}

void WebSocketCaptureHandler::record(WebSocketMessage::Opcode opcode, std::string payload, bool assembled) const {
    const auto& logger = proxyServerLogger();
    if (logger.isEnabled(LogLevel::trace)) {
        logger.trace("WebSocket " + std::string(rawValue(direction_)) + (assembled ? " assembled " : " ") +
                     std::string(rawValue(opcode)) + (assembled ? " message, " : " frame, ") +
                     std::to_string(payload.size()) + " bytes");
    }
    capture_->appendWebSocketMessage(
        WebSocketMessage{UUID::random(), Date::now(), direction_, opcode, SharedBytes(std::move(payload))},
        *transactionId_);
}

void WebSocketCaptureHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    const auto* frame = data.getIf<WebSocketFrame>();
    if (!frame || !transactionId_ || !capture_) {
        context.fireChannelRead(std::move(data));
        return;
    }
    const auto opcode = messageOpcode(frame->opcode);
    const auto payload = frame->data.readableView();
    const auto kept = payload.substr(0, std::min(payload.size(), maxCaptureSize_));
    record(opcode, std::string(kept), false);
    if (!frame->isControl()) {
        auto append = [&] {
            const auto room = maxCaptureSize_ - std::min(maxCaptureSize_, fragmentBuffer_.size());
            fragmentBuffer_.append(payload.substr(0, std::min(room, payload.size())));
        };
        if (!frame->fin) {
            if (opcode == WebSocketMessage::Opcode::continuation) {
                append();
            } else {
                fragmentInitialOpcode_ = opcode;
                fragmentBuffer_.assign(kept);
            }
        } else if (fragmentInitialOpcode_) {
            append();
            record(*fragmentInitialOpcode_, std::move(fragmentBuffer_), true);
            fragmentBuffer_.clear();
            fragmentInitialOpcode_.reset();
        }
    }
    context.fireChannelRead(std::move(data));
}

}  // namespace vyre
