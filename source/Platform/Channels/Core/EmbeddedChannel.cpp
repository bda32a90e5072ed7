#include "Platform/Channels/Core/EmbeddedChannel.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"

namespace vyre {

std::shared_ptr<EmbeddedChannel> EmbeddedChannel::make(std::vector<std::shared_ptr<ChannelHandler>> handlers,
                                                       ChannelOptions options) {
    return make(EventLoop::makeManual(), std::move(handlers), options);
}

std::shared_ptr<EmbeddedChannel> EmbeddedChannel::make(std::shared_ptr<EventLoop> loop,
                                                       std::vector<std::shared_ptr<ChannelHandler>> handlers,
                                                       ChannelOptions options) {
    auto channel = std::make_shared<EmbeddedChannel>(ConstructionToken{}, std::move(loop), options);
    Channel::setUp(channel);
    channel->pipeline().addHandlersSync(handlers);
    channel->setActive(true);
    channel->pipeline().fireChannelRegistered();
    channel->pipeline().fireChannelActive();
    if (channel->options_.autoRead) channel->pipeline().read();
    channel->runPending();
    return channel;
}

EmbeddedChannel::EmbeddedChannel(ConstructionToken, std::shared_ptr<EventLoop> loop, ChannelOptions options)
    : Channel(std::move(loop), options) {}

void EmbeddedChannel::writeInbound(AnyMessage data) {
    pipeline().fireChannelRead(std::move(data));
    runPending();
}

void EmbeddedChannel::fireReadComplete() {
    pipeline().fireChannelReadComplete();
    runPending();
}

void EmbeddedChannel::writeOutbound(AnyMessage data, Promise<void> promise) {
    pipeline().writeAndFlush(std::move(data), std::move(promise));
    runPending();
}

void EmbeddedChannel::transportWrite(AnyMessage data, Promise<void> promise) {
    if (!isOpen()) {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)));
        return;
    }
    if (outputClosed_) {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::outputClosed)));
        return;
    }
    pending_.push_back(PendingWrite{std::move(data), std::move(promise)});
}

void EmbeddedChannel::transportFlush() {
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& write : pending) {
        outbound_.push_back(std::move(write.data));
        write.promise.succeed();
    }
}

void EmbeddedChannel::transportClose(CloseMode mode, Promise<void> promise) {
    if (!isOpen()) {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::alreadyClosed)));
        return;
    }
    if (mode == CloseMode::input) {
        inputClosed_ = true;
        promise.succeed();
        pipeline().fireUserInboundEventTriggered(ChannelEvent::inputClosed);
        return;
    }
    if (mode == CloseMode::output) {
        transportFlush();
        outputClosed_ = true;
        promise.succeed();
        pipeline().fireUserInboundEventTriggered(ChannelEvent::outputClosed);
        return;
    }
    if (mode == CloseMode::lingering) {
        transportFlush();
        closedLingering_ = true;
    }
    auto keep = shared_from_this();
    const bool wasActive = isActive();
    setOpen(false);
    setActive(false);
    auto pending = std::move(pending_);
    pending_.clear();
    promise.succeed();
    auto closedError = std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel));
    for (auto& write : pending) write.promise.fail(closedError);
    if (wasActive) pipeline().fireChannelInactive();
    finishClose();
}

void EmbeddedChannel::finish() {
    if (isOpen()) close();
    runPending();
}

}  // namespace vyre
