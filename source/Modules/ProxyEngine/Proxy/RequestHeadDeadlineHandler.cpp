#include "ProxyEngine/Proxy/RequestHeadDeadlineHandler.hpp"

#include <string>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"

namespace vyre {

void RequestHeadDeadlineHandler::handlerAdded(ChannelHandlerContext& context) {
    decoder_ = context.pipeline().handler<HTTPRequestDecoder>();
    if (context.channel().isActive()) arm(context);
}

void RequestHeadDeadlineHandler::handlerRemoved(ChannelHandlerContext&) { cancel(); }

void RequestHeadDeadlineHandler::channelActive(ChannelHandlerContext& context) {
    arm(context);
    context.fireChannelActive();
}

void RequestHeadDeadlineHandler::channelInactive(ChannelHandlerContext& context) {
    cancel();
    context.fireChannelInactive();
}

void RequestHeadDeadlineHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    const auto* part = data.getIf<HTTPRequestPart>();
    if (!part || !part->isHead()) {
        context.fireChannelRead(std::move(data));
        return;
    }
    cancel();
    expired_ = false;
    ++requests_;
    const bool connect = part->head().method == "CONNECT";
    context.fireChannelRead(std::move(data));
    if (connect && !context.isRemoved()) context.pipeline().removeHandler(context.shared_from_this());
}

void RequestHeadDeadlineHandler::channelReadComplete(ChannelHandlerContext& context) {
    // The next head's time runs from the read that brought its first byte.
    if (!timer_) {
        if (const auto decoder = decoder_.lock(); decoder && decoder->isReadingHead()) arm(context);
    }
    context.fireChannelReadComplete();
}

void RequestHeadDeadlineHandler::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    bool answerEnded = false;
    if (const auto* part = data.getIf<HTTPResponsePart>()) {
        if (part->isHead()) {
            const int code = part->head().status.code;
            if (code >= 200 || code == 101) finalAnswerOpen_ = true;
        } else if (part->isEnd() && finalAnswerOpen_) {
            finalAnswerOpen_ = false;
            ++answered_;
            answerEnded = true;
        }
    }
    context.write(std::move(data), std::move(promise));
    if (answerEnded && expired_ && answered_ >= requests_ && !context.isRemoved()) answerTimeout(context);
}

void RequestHeadDeadlineHandler::arm(ChannelHandlerContext& context) {
    if (timer_ || answeredTimeout_) return;
    timer_ = context.eventLoop().scheduleTask(
        limit_, [weak = weak_from_this(), weakContext = std::weak_ptr<ChannelHandlerContext>(context.shared_from_this())] {
            auto self = weak.lock();
            auto context = weakContext.lock();
            if (!self || !context || context->isRemoved()) return;
            self->timer_ = {};
            self->expired(*context);
        });
}

void RequestHeadDeadlineHandler::cancel() {
    if (!timer_) return;
    timer_.cancel();
    timer_ = {};
}

void RequestHeadDeadlineHandler::expired(ChannelHandlerContext& context) {
    if (!context.channel().isActive()) return;
    // The connection's first head is timed before its first byte; a later
    // one only once some of it came.
    const auto decoder = decoder_.lock();
    const bool waiting = requests_ == 0 || (decoder && decoder->isReadingHead());
    if (!waiting) return;
    if (answered_ < requests_ || finalAnswerOpen_) {
        expired_ = true;
        return;
    }
    answerTimeout(context);
}

void RequestHeadDeadlineHandler::answerTimeout(ChannelHandlerContext& context) {
    expired_ = false;
    answeredTimeout_ = true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    proxyServerLogger().info("A request head was not complete within " + std::to_string(seconds) +
                             " s; answered 408 Request Timeout");
    auto answer = LocalAnswer::requestTimeout();
    answerAndClose(context, std::move(answer.head), std::move(answer.body));
}

}  // namespace vyre
