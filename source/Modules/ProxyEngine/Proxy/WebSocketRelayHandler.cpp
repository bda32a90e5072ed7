#include "ProxyEngine/Proxy/WebSocketRelayHandler.hpp"

#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ChannelClosing.hpp"

namespace vyre {

namespace {

// Frames towards the origin are masked, as a client's must be.
WebSocketFrame closeFrame(std::uint16_t code, std::string_view reason, bool towardsServer) {
    auto frame = WebSocketFrame::close(code, reason);
    if (towardsServer) frame.maskKey = WebSocketFrame::randomMaskKey();
    return frame;
}

}  // namespace

WebSocketConversation::Leg& WebSocketRelayHandler::towardsPartner() const {
    return directionToPartner_ == RelayDirection::toServer ? conversation_->towardsServer : conversation_->towardsClient;
}

WebSocketConversation::Leg& WebSocketRelayHandler::towardsSelf() const {
    return directionToPartner_ == RelayDirection::toServer ? conversation_->towardsClient : conversation_->towardsServer;
}

void WebSocketRelayHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto* frame = data.getIf<WebSocketFrame>();
    if (!frame) return;
    auto& leg = towardsPartner();
    // Once the conversation ends, only the rest of a frame already on its
    // way goes on.
    if (conversation_->ending && !leg.frameOpen) return;
    WebSocketFrame relayed;
    relayed.fin = frame->fin;
    relayed.rsv1 = frame->rsv1;
    relayed.rsv2 = frame->rsv2;
    relayed.rsv3 = frame->rsv3;
    relayed.opcode = frame->opcode;
    relayed.payloadOffset = frame->payloadOffset;
    relayed.payloadLength = frame->payloadLength;
    relayed.data = std::move(frame->data);
    if (directionToPartner_ == RelayDirection::toServer) {
        if (relayed.startsFrame()) frameKey_ = WebSocketFrame::randomMaskKey();
        relayed.maskKey = frameKey_;
    }
    leg.frameOpen = !relayed.endsFrame();
    const bool closing = relayed.opcode == WebSocketOpcode::connectionClose && relayed.endsFrame();
    partner()->writeAndFlush(std::move(relayed));
    if (closing && !conversation_->closeDeadline) armCloseDeadline(context);
    if (leg.frameOpen || !leg.owedClose) return;
    // The frame the partner was owed a close behind has ended.
    partner()->writeAndFlush(std::move(*leg.owedClose));
    leg.owedClose.reset();
    closeBoth(context);
}

void WebSocketRelayHandler::armCloseDeadline(ChannelHandlerContext& context) {
    conversation_->closeDeadline = context.eventLoop().scheduleTask(
        conversation_->closeAnswer,
        [self = std::weak_ptr<Channel>(context.channelPtr()), partner = std::weak_ptr<Channel>(partner())] {
            const auto& logger = proxyServerLogger();
            if (logger.isEnabled(LogLevel::debug)) logger.debug("A WebSocket close was not answered in time; closing both sides");
            for (const auto& weak : {self, partner}) {
                if (auto channel = weak.lock(); channel && channel->isOpen()) channel->close();
            }
        });
}

void WebSocketRelayHandler::closeBoth(ChannelHandlerContext& context) {
    closeWhenWritten(partner());
    closeWhenWritten(context.channel().shared_from_this());
}

void WebSocketRelayHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const WebSocketError& decoding) {
        const auto& logger = proxyServerLogger();
        if (logger.isEnabled(LogLevel::debug)) logger.debug("WebSocketRelayHandler error: " + describeError(error));
        if (conversation_->ending) {
            // The other leg's refusal waits for a frame this leg will not finish.
            closeBoth(context);
            return;
        }
        conversation_->ending = true;
        // This leg's frames reach the partner only through this relay, and
        // the refused one never began: the partner is between frames.
        const bool partnerIsServer = directionToPartner_ == RelayDirection::toServer;
        partner()->writeAndFlush(closeFrame(WebSocketCloseCode::goingAway,
                                            "The other side sent a frame Vyre does not relay", partnerIsServer));
        auto refused = closeFrame(decoding.closeCode(),
                                  decoding.closeCode() == WebSocketCloseCode::messageTooBig ? "Frame larger than Vyre relays"
                                                                                            : "Malformed frame",
                                  !partnerIsServer);
        if (towardsSelf().frameOpen) {
            // The partner's relay sends it once its frame to this leg has ended.
            towardsSelf().owedClose = std::move(refused);
            return;
        }
        context.writeAndFlush(std::move(refused));
        closeBoth(context);
        return;
    } catch (...) {
    }
    PartnerRelayHandler::errorCaught(context, error);
}

}  // namespace vyre
