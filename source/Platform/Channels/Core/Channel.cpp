#include "Platform/Channels/Core/Channel.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

Channel::Channel(std::shared_ptr<EventLoop> loop, ChannelOptions options)
    : options_(options), closePromise_(loop), loop_(std::move(loop)), pipeline_(*this) {}

Channel::~Channel() = default;

void Channel::setUp(const ChannelPtr& channel) {
    channel->pipeline_.setUp(channel);
    auto register_ = [channel] { channel->loop_->registerChannel(channel.get()); };
    if (channel->loop_->inEventLoop()) {
        register_();
    } else {
        channel->loop_->execute(register_);
    }
}

std::optional<SocketAddress> Channel::localAddress() const {
    std::lock_guard lock(addressMutex_);
    return localAddress_;
}

std::optional<SocketAddress> Channel::remoteAddress() const {
    std::lock_guard lock(addressMutex_);
    return remoteAddress_;
}

void Channel::setAddresses(std::optional<SocketAddress> local, std::optional<SocketAddress> remote) {
    std::lock_guard lock(addressMutex_);
    localAddress_ = std::move(local);
    remoteAddress_ = std::move(remote);
}

void Channel::setWritable(bool writable) {
    if (writable_.exchange(writable, std::memory_order_acq_rel) != writable) pipeline_.fireChannelWritabilityChanged();
}

void Channel::write(AnyMessage data, Promise<void> promise) { pipeline_.write(std::move(data), std::move(promise)); }
void Channel::flush() { pipeline_.flush(); }
void Channel::writeAndFlush(AnyMessage data, Promise<void> promise) {
    pipeline_.writeAndFlush(std::move(data), std::move(promise));
}
void Channel::read() { pipeline_.read(); }
void Channel::close(CloseMode mode, Promise<void> promise) { pipeline_.close(mode, std::move(promise)); }
void Channel::triggerUserOutboundEvent(AnyMessage event, Promise<void> promise) {
    pipeline_.triggerUserOutboundEvent(std::move(event), std::move(promise));
}

void Channel::transportTriggerUserOutboundEvent(AnyMessage, Promise<void> promise) {
    // No transport here understands user outbound events; they simply end.
    promise.succeed();
}

void Channel::errorUnhandled(std::exception_ptr error) {
    static const Logger logger("Channels");
    if (logger.isEnabled(LogLevel::debug)) {
        logger.debug("unhandled error reached the end of a pipeline: " + describeError(error));
    }
}

void Channel::finishClose() {
    loop_->unregisterChannel(this);
    closePromise_.succeed();
    loop_->execute([self = shared_from_this()] { self->pipeline_.tearDown(); });
}

Future<void> Channel::applyOption(UniqueFunction<void(Channel&)> change) {
    auto promise = loop_->makePromise<void>();
    auto apply = [self = shared_from_this(), change = std::move(change), promise]() mutable {
        if (!self->isOpen()) {
            promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)));
            return;
        }
        change(*self);
        promise.succeed();
    };
    // On the loop the option applies at once: turning auto-read off must stop
    // the very next read.
    if (loop_->inEventLoop()) {
        apply();
    } else {
        loop_->execute(std::move(apply));
    }
    return promise.future();
}

Future<void> Channel::setAutoRead(bool enabled) {
    return applyOption([enabled](Channel& channel) {
        if (channel.options_.autoRead == enabled) return;
        channel.options_.autoRead = enabled;
        channel.autoReadChanged(enabled);
    });
}

Future<void> Channel::setAllowRemoteHalfClosure(bool enabled) {
    return applyOption([enabled](Channel& channel) { channel.options_.allowRemoteHalfClosure = enabled; });
}

Future<void> Channel::setMaxMessagesPerRead(unsigned count) {
    return applyOption([count](Channel& channel) { channel.options_.maxMessagesPerRead = count == 0 ? 1 : count; });
}

Future<void> Channel::setWriteBufferWaterMark(WriteBufferWaterMark marks) {
    return applyOption([marks](Channel& channel) { channel.options_.writeBufferWaterMark = marks; });
}

}  // namespace vyre
