#include "ProxyEngine/Proxy/OriginTLSHandshakeCompletionHandler.hpp"

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/TLS/TLSHandler.hpp"
#include "ProxyEngine/Proxy/UpstreamConnector.hpp"

namespace vyre {

void OriginTLSHandshakeCompletionHandler::handlerAdded(ChannelHandlerContext& context) {
    std::weak_ptr<ChannelHandlerContext> weak = context.shared_from_this();
    timeoutTask_ = context.eventLoop().scheduleTask(timeout, [weak] {
        auto context = weak.lock();
        if (!context || context->isRemoved()) return;
        auto& self = dynamic_cast<OriginTLSHandshakeCompletionHandler&>(context->handler());
        if (self.state_ == State::pending) {
            self.fail(*context, std::make_exception_ptr(MITMSetupError(MITMSetupError::Case::originTLSHandshakeTimedOut)));
        }
    });
}

void OriginTLSHandshakeCompletionHandler::handlerRemoved(ChannelHandlerContext&) { timeoutTask_.cancel(); }

void OriginTLSHandshakeCompletionHandler::userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) {
    const bool completed = event.is<TLSHandshakeCompleted>();
    if (!completed || state_ != State::pending) {
        context.fireUserInboundEventTriggered(std::move(event));
        return;
    }
    timeoutTask_.cancel();
    state_ = State::succeeded;
    promise_.succeed();
    context.fireUserInboundEventTriggered(std::move(event));
    context.pipeline().removeHandler(context.shared_from_this());
}

void OriginTLSHandshakeCompletionHandler::channelInactive(ChannelHandlerContext& context) {
    switch (state_) {
        case State::pending:
            fail(context, std::make_exception_ptr(MITMSetupError(MITMSetupError::Case::originClosedBeforeTLSHandshake)));
            return;
        case State::succeeded: context.fireChannelInactive(); return;
        case State::failed: return;
    }
}

void OriginTLSHandshakeCompletionHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    switch (state_) {
        case State::pending: fail(context, std::move(error)); return;
        case State::succeeded: context.fireErrorCaught(std::move(error)); return;
        case State::failed: return;
    }
}

void OriginTLSHandshakeCompletionHandler::fail(ChannelHandlerContext& context, std::exception_ptr error) {
    timeoutTask_.cancel();
    state_ = State::failed;
    promise_.fail(std::move(error));
    context.close();
}

}  // namespace vyre
