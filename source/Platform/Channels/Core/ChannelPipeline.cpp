#include "Platform/Channels/Core/ChannelPipeline.hpp"

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Foundation/Logger.hpp"

namespace vyre {

namespace {

const Logger& channelsLogger() {
    static const Logger logger("Channels");
    return logger;
}

std::exception_ptr closedChannelError() { return std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel)); }

}  // namespace

// ChannelHandler defaults -----------------------------------------------------

void ChannelHandler::removeHandler(ChannelHandlerContext& context, RemovalToken token) {
    context.leavePipeline(std::move(token));
}

void ChannelInboundHandler::channelRegistered(ChannelHandlerContext& context) { context.fireChannelRegistered(); }
void ChannelInboundHandler::channelUnregistered(ChannelHandlerContext& context) { context.fireChannelUnregistered(); }
void ChannelInboundHandler::channelActive(ChannelHandlerContext& context) { context.fireChannelActive(); }
void ChannelInboundHandler::channelInactive(ChannelHandlerContext& context) { context.fireChannelInactive(); }
void ChannelInboundHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    context.fireChannelRead(std::move(data));
}
void ChannelInboundHandler::channelReadComplete(ChannelHandlerContext& context) { context.fireChannelReadComplete(); }
void ChannelInboundHandler::channelWritabilityChanged(ChannelHandlerContext& context) {
    context.fireChannelWritabilityChanged();
}
void ChannelInboundHandler::userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) {
    context.fireUserInboundEventTriggered(std::move(event));
}
void ChannelInboundHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    context.fireErrorCaught(std::move(error));
}

void ChannelOutboundHandler::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    context.write(std::move(data), std::move(promise));
}
void ChannelOutboundHandler::flush(ChannelHandlerContext& context) { context.flush(); }
void ChannelOutboundHandler::read(ChannelHandlerContext& context) { context.read(); }
void ChannelOutboundHandler::close(ChannelHandlerContext& context, CloseMode mode, Promise<void> promise) {
    context.close(mode, std::move(promise));
}
void ChannelOutboundHandler::triggerUserOutboundEvent(ChannelHandlerContext& context, AnyMessage event,
                                                      Promise<void> promise) {
    context.triggerUserOutboundEvent(std::move(event), std::move(promise));
}

// Head and tail ---------------------------------------------------------------

namespace {

// The head hands outbound operations to the channel's transport.
class HeadHandler final : public ChannelDuplexHandler {
public:
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override {
        ChannelTransportAccess::write(context.channel(), std::move(data), std::move(promise));
    }
    void flush(ChannelHandlerContext& context) override { ChannelTransportAccess::flush(context.channel()); }
    void read(ChannelHandlerContext& context) override { ChannelTransportAccess::read(context.channel()); }
    void close(ChannelHandlerContext& context, CloseMode mode, Promise<void> promise) override {
        ChannelTransportAccess::close(context.channel(), mode, std::move(promise));
    }
    void triggerUserOutboundEvent(ChannelHandlerContext& context, AnyMessage event, Promise<void> promise) override {
        ChannelTransportAccess::triggerUserOutboundEvent(context.channel(), std::move(event), std::move(promise));
    }
};

// The tail hands what nobody handled to the channel, which drops it.
class TailHandler final : public ChannelInboundHandler {
public:
    void channelRegistered(ChannelHandlerContext&) override {}
    void channelUnregistered(ChannelHandlerContext&) override {}
    void channelActive(ChannelHandlerContext&) override {}
    void channelInactive(ChannelHandlerContext&) override {}
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        ChannelTransportAccess::inboundMessageUnhandled(context.channel(), std::move(data));
    }
    void channelReadComplete(ChannelHandlerContext&) override {}
    void channelWritabilityChanged(ChannelHandlerContext&) override {}
    void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override {
        ChannelTransportAccess::userInboundEventUnhandled(context.channel(), std::move(event));
    }
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override {
        ChannelTransportAccess::errorUnhandled(context.channel(), std::move(error));
    }
};

}  // namespace

// ChannelHandlerContext -------------------------------------------------------

ChannelHandlerContext::ChannelHandlerContext(ChannelPtr channel, std::shared_ptr<ChannelHandler> handler,
                                             std::string name)
    : channel_(std::move(channel)), handler_(std::move(handler)), name_(std::move(name)) {
    inbound_ = dynamic_cast<ChannelInboundHandler*>(handler_.get());
    outbound_ = dynamic_cast<ChannelOutboundHandler*>(handler_.get());
}

ChannelPipeline& ChannelHandlerContext::pipeline() const { return channel_->pipeline(); }
EventLoop& ChannelHandlerContext::eventLoop() const { return channel_->eventLoop(); }

ChannelHandlerContext* ChannelHandlerContext::nextInbound() const {
    if (!removed_) return nextInbound_;
    // A removed context keeps the links it had when it left; past the
    // handlers that left after it, they lead back into the pipeline.
    auto* context = next_.get();
    while (context && context->removed_) context = context->next_.get();
    if (!context || context->inbound_) return context;
    return context->nextInbound_;
}

ChannelHandlerContext* ChannelHandlerContext::previousOutbound() const {
    if (!removed_) return previousOutbound_;
    auto* context = prev_.get();
    while (context && context->removed_) context = context->prev_.get();
    if (!context || context->outbound_) return context;
    return context->previousOutbound_;
}

// Every entry point hops to the loop when called from elsewhere, so a stray
// call from another thread is ordered instead of racing.
#define VYRE_ON_LOOP(call)                                                                   \
    if (!channel_->eventLoop().inEventLoop()) {                                              \
        channel_->eventLoop().execute([self = shared_from_this()]() mutable { self->call; }); \
        return;                                                                              \
    }

void ChannelHandlerContext::fireChannelRegistered() {
    VYRE_ON_LOOP(fireChannelRegistered());
    if (auto* next = nextInbound()) next->invokeChannelRegistered();
}
void ChannelHandlerContext::fireChannelUnregistered() {
    VYRE_ON_LOOP(fireChannelUnregistered());
    if (auto* next = nextInbound()) next->invokeChannelUnregistered();
}
void ChannelHandlerContext::fireChannelActive() {
    VYRE_ON_LOOP(fireChannelActive());
    if (auto* next = nextInbound()) next->invokeChannelActive();
}
void ChannelHandlerContext::fireChannelInactive() {
    VYRE_ON_LOOP(fireChannelInactive());
    if (auto* next = nextInbound()) next->invokeChannelInactive();
}
void ChannelHandlerContext::fireChannelReadComplete() {
    VYRE_ON_LOOP(fireChannelReadComplete());
    if (auto* next = nextInbound()) next->invokeChannelReadComplete();
}
void ChannelHandlerContext::fireChannelWritabilityChanged() {
    VYRE_ON_LOOP(fireChannelWritabilityChanged());
    if (auto* next = nextInbound()) next->invokeChannelWritabilityChanged();
}
void ChannelHandlerContext::flush() {
    VYRE_ON_LOOP(flush());
    if (auto* previous = previousOutbound()) previous->invokeFlush();
}
void ChannelHandlerContext::read() {
    VYRE_ON_LOOP(read());
    if (auto* previous = previousOutbound()) previous->invokeRead();
}
#undef VYRE_ON_LOOP

void ChannelHandlerContext::fireChannelRead(AnyMessage data) {
    if (!channel_->eventLoop().inEventLoop()) {
        channel_->eventLoop().execute(
            [self = shared_from_this(), data = std::move(data)]() mutable { self->fireChannelRead(std::move(data)); });
        return;
    }
    if (auto* next = nextInbound()) next->invokeChannelRead(std::move(data));
}

void ChannelHandlerContext::fireUserInboundEventTriggered(AnyMessage event) {
    if (!channel_->eventLoop().inEventLoop()) {
        channel_->eventLoop().execute([self = shared_from_this(), event = std::move(event)]() mutable {
            self->fireUserInboundEventTriggered(std::move(event));
        });
        return;
    }
    if (auto* next = nextInbound()) next->invokeUserInboundEventTriggered(std::move(event));
}

void ChannelHandlerContext::fireErrorCaught(std::exception_ptr error) {
    if (!channel_->eventLoop().inEventLoop()) {
        channel_->eventLoop().execute(
            [self = shared_from_this(), error]() mutable { self->fireErrorCaught(std::move(error)); });
        return;
    }
    if (auto* next = nextInbound()) next->invokeErrorCaught(std::move(error));
}

void ChannelHandlerContext::write(AnyMessage data, Promise<void> promise) {
    if (!channel_->eventLoop().inEventLoop()) {
        channel_->eventLoop().execute([self = shared_from_this(), data = std::move(data), promise]() mutable {
            self->write(std::move(data), std::move(promise));
        });
        return;
    }
    if (auto* previous = previousOutbound()) {
        previous->invokeWrite(std::move(data), std::move(promise));
    } else {
        promise.fail(closedChannelError());
    }
}

void ChannelHandlerContext::writeAndFlush(AnyMessage data, Promise<void> promise) {
    write(std::move(data), std::move(promise));
    flush();
}

void ChannelHandlerContext::close(CloseMode mode, Promise<void> promise) {
    if (!channel_->eventLoop().inEventLoop()) {
        channel_->eventLoop().execute(
            [self = shared_from_this(), mode, promise]() mutable { self->close(mode, std::move(promise)); });
        return;
    }
    if (auto* previous = previousOutbound()) {
        previous->invokeClose(mode, std::move(promise));
    } else {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::alreadyClosed)));
    }
}

void ChannelHandlerContext::triggerUserOutboundEvent(AnyMessage event, Promise<void> promise) {
    if (!channel_->eventLoop().inEventLoop()) {
        channel_->eventLoop().execute([self = shared_from_this(), event = std::move(event), promise]() mutable {
            self->triggerUserOutboundEvent(std::move(event), std::move(promise));
        });
        return;
    }
    if (auto* previous = previousOutbound()) {
        previous->invokeTriggerUserOutboundEvent(std::move(event), std::move(promise));
    } else {
        promise.fail(closedChannelError());
    }
}

void ChannelHandlerContext::leavePipeline(RemovalToken token) {
    if (!channel_->eventLoop().inEventLoop()) {
        channel_->eventLoop().execute(
            [self = shared_from_this(), token = std::move(token)]() mutable { self->leavePipeline(std::move(token)); });
        return;
    }
    if (removed_) {
        token.promise.succeed();
        return;
    }
    auto self = shared_from_this();
    channel_->pipeline().unlink(*this);
    removed_ = true;
    try {
        handler_->handlerRemoved(*this);
    } catch (...) {
        channelsLogger().warning("handlerRemoved threw: " + describeError(std::current_exception()));
    }
    token.promise.succeed();
    channel_->pipeline().retire(std::move(self));
}

void ChannelHandlerContext::inboundHandlerThrew(std::exception_ptr error) {
    // The error continues from the handler that threw, as if it had fired it.
    if (auto* next = nextInbound()) next->invokeErrorCaught(std::move(error));
}

void ChannelHandlerContext::invokeChannelRegistered() {
    try {
        inbound_->channelRegistered(*this);
    } catch (...) {
        inboundHandlerThrew(std::current_exception());
    }
}
void ChannelHandlerContext::invokeChannelUnregistered() {
    try {
        inbound_->channelUnregistered(*this);
    } catch (...) {
        inboundHandlerThrew(std::current_exception());
    }
}
void ChannelHandlerContext::invokeChannelActive() {
    try {
        inbound_->channelActive(*this);
    } catch (...) {
        inboundHandlerThrew(std::current_exception());
    }
}
void ChannelHandlerContext::invokeChannelInactive() {
    try {
        inbound_->channelInactive(*this);
    } catch (...) {
        inboundHandlerThrew(std::current_exception());
    }
}
void ChannelHandlerContext::invokeChannelRead(AnyMessage data) {
    try {
        inbound_->channelRead(*this, std::move(data));
    } catch (...) {
        inboundHandlerThrew(std::current_exception());
    }
}
void ChannelHandlerContext::invokeChannelReadComplete() {
    try {
        inbound_->channelReadComplete(*this);
    } catch (...) {
        inboundHandlerThrew(std::current_exception());
    }
}
void ChannelHandlerContext::invokeChannelWritabilityChanged() {
    try {
        inbound_->channelWritabilityChanged(*this);
    } catch (...) {
        inboundHandlerThrew(std::current_exception());
    }
}
void ChannelHandlerContext::invokeUserInboundEventTriggered(AnyMessage event) {
    try {
        inbound_->userInboundEventTriggered(*this, std::move(event));
    } catch (...) {
        inboundHandlerThrew(std::current_exception());
    }
}
void ChannelHandlerContext::invokeErrorCaught(std::exception_ptr error) {
    try {
        inbound_->errorCaught(*this, std::move(error));
    } catch (...) {
        channelsLogger().error("errorCaught threw; closing the channel: " + describeError(std::current_exception()));
        channel_->close();
    }
}
void ChannelHandlerContext::invokeWrite(AnyMessage data, Promise<void> promise) {
    try {
        outbound_->write(*this, std::move(data), promise);
    } catch (...) {
        promise.fail(std::current_exception());
    }
}
void ChannelHandlerContext::invokeFlush() {
    try {
        outbound_->flush(*this);
    } catch (...) {
        fireErrorCaught(std::current_exception());
    }
}
void ChannelHandlerContext::invokeRead() {
    try {
        outbound_->read(*this);
    } catch (...) {
        fireErrorCaught(std::current_exception());
    }
}
void ChannelHandlerContext::invokeClose(CloseMode mode, Promise<void> promise) {
    try {
        outbound_->close(*this, mode, promise);
    } catch (...) {
        promise.fail(std::current_exception());
    }
}
void ChannelHandlerContext::invokeTriggerUserOutboundEvent(AnyMessage event, Promise<void> promise) {
    try {
        outbound_->triggerUserOutboundEvent(*this, std::move(event), promise);
    } catch (...) {
        promise.fail(std::current_exception());
    }
}

// ChannelPipeline -------------------------------------------------------------

ChannelPipeline::ChannelPipeline(Channel& channel) : channel_(channel) {}

ChannelPipeline::~ChannelPipeline() = default;

void ChannelPipeline::setUp(const ChannelPtr& channel) {
    head_ = std::make_shared<ChannelHandlerContext>(channel, std::make_shared<HeadHandler>(), "head");
    tail_ = std::make_shared<ChannelHandlerContext>(channel, std::make_shared<TailHandler>(), "tail");
    head_->next_ = tail_;
    tail_->prev_ = head_;
    relink();
}

ChannelHandlerContext* ChannelPipeline::firstUser() const {
    if (!head_) return nullptr;
    auto* context = head_->next_.get();
    return context == tail_.get() ? nullptr : context;
}

ChannelHandlerContext* ChannelPipeline::nextUser(ChannelHandlerContext* context) const {
    auto* next = context->next_.get();
    return next == tail_.get() ? nullptr : next;
}

ChannelHandlerContextPtr ChannelPipeline::find(const ChannelHandler* handler) const {
    for (auto* c = firstUser(); c; c = nextUser(c)) {
        if (c->handler_.get() == handler) return c->shared_from_this();
    }
    return nullptr;
}

ChannelHandlerContextPtr ChannelPipeline::find(std::string_view name) const {
    for (auto* c = firstUser(); c; c = nextUser(c)) {
        if (c->name_ == name) return c->shared_from_this();
    }
    return nullptr;
}

ChannelHandlerContextPtr ChannelPipeline::context(const ChannelHandler& handler) const { return find(&handler); }
ChannelHandlerContextPtr ChannelPipeline::context(std::string_view name) const { return find(name); }

std::vector<std::shared_ptr<ChannelHandler>> ChannelPipeline::handlers() const {
    std::vector<std::shared_ptr<ChannelHandler>> result;
    for (auto* c = firstUser(); c; c = nextUser(c)) result.push_back(c->handler_);
    return result;
}

std::vector<std::string> ChannelPipeline::names() const {
    std::vector<std::string> result;
    for (auto* c = firstUser(); c; c = nextUser(c)) result.push_back(c->name_);
    return result;
}

std::string ChannelPipeline::uniqueName(const ChannelHandler&) {
    for (;;) {
        auto name = "handler" + std::to_string(nameCounter_++);
        if (!find(name)) return name;
    }
}

void ChannelPipeline::insert(const ChannelHandlerContextPtr& context, Position position) {
    ChannelHandlerContextPtr previous;
    switch (position.kind) {
        case Position::Kind::first: previous = head_; break;
        case Position::Kind::last: previous = tail_->prev_; break;
        case Position::Kind::before:
        case Position::Kind::after: {
            auto relative = find(position.relative);
            if (!relative) throw ChannelError(ChannelError::Code::handlerNotFound);
            previous = position.kind == Position::Kind::before ? relative->prev_ : relative;
            break;
        }
    }
    auto next = previous->next_;
    context->prev_ = previous;
    context->next_ = next;
    previous->next_ = context;
    next->prev_ = context;
    relink();
}

void ChannelPipeline::unlink(ChannelHandlerContext& context) {
    // The context keeps its own links so that events in flight through it
    // still reach the handlers around the place it left.
    auto previous = context.prev_;
    auto next = context.next_;
    if (previous) previous->next_ = next;
    if (next) next->prev_ = previous;
    relink();
}

void ChannelPipeline::relink() {
    // Pipelines hold a handful of handlers and change rarely against the hops
    // through them, so every change sets every context's neighbours anew.
    ChannelHandlerContext* outbound = nullptr;
    for (auto* context = head_.get(); context; context = context->next_.get()) {
        context->previousOutbound_ = outbound;
        if (context->outbound_) outbound = context;
    }
    ChannelHandlerContext* inbound = nullptr;
    for (auto* context = tail_.get(); context; context = context->prev_.get()) {
        context->nextInbound_ = inbound;
        if (context->inbound_) inbound = context;
    }
}

void ChannelPipeline::retire(ChannelHandlerContextPtr context) {
    // A removed handler may still be running further up this thread's stack;
    // its context is released only once that has unwound.
    channel_.eventLoop().execute([context = std::move(context)] {});
}

void ChannelPipeline::addHandlerSync(std::shared_ptr<ChannelHandler> handler, std::string name, Position position) {
    channel_.eventLoop().assertInEventLoop("ChannelPipeline::addHandlerSync");
    if (tornDown_ || !head_) throw ChannelError(ChannelError::Code::ioOnClosedChannel);
    if (name.empty()) {
        name = uniqueName(*handler);
    } else if (find(name)) {
        throw ChannelError(ChannelError::Code::duplicateHandlerName, name);
    }
    auto context = std::make_shared<ChannelHandlerContext>(head_->channel_, std::move(handler), std::move(name));
    insert(context, position);
    try {
        context->handler_->handlerAdded(*context);
    } catch (...) {
        unlink(*context);
        context->removed_ = true;
        throw;
    }
}

void ChannelPipeline::addHandlersSync(const std::vector<std::shared_ptr<ChannelHandler>>& handlers, Position position) {
    // Each handler goes behind the one added before it.
    const ChannelHandler* previous = nullptr;
    for (const auto& handler : handlers) {
        if (!previous) {
            addHandlerSync(handler, {}, position);
        } else {
            addHandlerSync(handler, {}, Position::after(*previous));
        }
        previous = handler.get();
    }
}

namespace {

// On the loop the change is made at once: queued, it would leave a gap in
// which bytes read meanwhile pass the place of the handler still to come.
template <class F>
Future<void> changeOnLoop(EventLoop& loop, F change) {
    if (!loop.inEventLoop()) return loop.submit(std::move(change));
    auto promise = loop.makePromise<void>();
    try {
        change();
        promise.succeed();
    } catch (...) {
        promise.fail(std::current_exception());
    }
    return promise.future();
}

}  // namespace

Future<void> ChannelPipeline::addHandler(std::shared_ptr<ChannelHandler> handler, std::string name, Position position) {
    return changeOnLoop(channel_.eventLoop(), [this, keep = channel_.shared_from_this(), handler = std::move(handler),
                                              name = std::move(name), position]() mutable {
        addHandlerSync(std::move(handler), std::move(name), position);
    });
}

Future<void> ChannelPipeline::addHandlers(std::vector<std::shared_ptr<ChannelHandler>> handlers, Position position) {
    return changeOnLoop(channel_.eventLoop(),
                        [this, keep = channel_.shared_from_this(), handlers = std::move(handlers), position]() mutable {
                            addHandlersSync(handlers, position);
                        });
}

void ChannelPipeline::removeHandler(const ChannelHandlerContextPtr& context, Promise<void> promise) {
    auto& loop = channel_.eventLoop();
    if (!loop.inEventLoop()) {
        loop.execute([this, keep = channel_.shared_from_this(), context, promise]() mutable {
            removeHandler(context, std::move(promise));
        });
        return;
    }
    if (!context || context->removed_ || context->removalStarted_) {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::handlerAlreadyRemoved)));
        return;
    }
    context->removalStarted_ = true;
    try {
        context->handler_->removeHandler(*context, RemovalToken{promise});
    } catch (...) {
        channelsLogger().warning("removeHandler threw: " + describeError(std::current_exception()));
        context->leavePipeline(RemovalToken{promise});
    }
}

void ChannelPipeline::removeHandler(const ChannelHandler& handler, Promise<void> promise) {
    auto& loop = channel_.eventLoop();
    if (!loop.inEventLoop()) {
        loop.execute([this, keep = channel_.shared_from_this(), handler = &handler, promise]() mutable {
            removeHandler(*handler, std::move(promise));
        });
        return;
    }
    auto context = find(&handler);
    if (!context) {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::handlerNotFound)));
        return;
    }
    removeHandler(context, std::move(promise));
}

void ChannelPipeline::removeHandler(std::string_view name, Promise<void> promise) {
    auto& loop = channel_.eventLoop();
    if (!loop.inEventLoop()) {
        loop.execute([this, keep = channel_.shared_from_this(), name = std::string(name), promise]() mutable {
            removeHandler(std::string_view(name), std::move(promise));
        });
        return;
    }
    auto context = find(name);
    if (!context) {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::handlerNotFound, std::string(name))));
        return;
    }
    removeHandler(context, std::move(promise));
}

Future<void> ChannelPipeline::removeHandler(const ChannelHandler& handler) {
    auto promise = channel_.eventLoop().makePromise<void>();
    removeHandler(handler, promise);
    return promise.future();
}

Future<void> ChannelPipeline::removeHandler(std::string_view name) {
    auto promise = channel_.eventLoop().makePromise<void>();
    removeHandler(name, promise);
    return promise.future();
}

Future<void> ChannelPipeline::removeHandler(const ChannelHandlerContextPtr& context) {
    auto promise = channel_.eventLoop().makePromise<void>();
    removeHandler(context, promise);
    return promise.future();
}

void ChannelPipeline::tearDown() {
    channel_.eventLoop().assertInEventLoop("ChannelPipeline::tearDown");
    if (tornDown_ || !head_) return;
    tornDown_ = true;
    std::vector<ChannelHandlerContextPtr> contexts;
    for (auto* c = head_.get(); c; c = c->next_.get()) contexts.push_back(c->shared_from_this());
    for (auto& context : contexts) {
        if (context == head_ || context == tail_) continue;
        context->removed_ = true;
        try {
            context->handler_->handlerRemoved(*context);
        } catch (...) {
            channelsLogger().warning("handlerRemoved threw: " + describeError(std::current_exception()));
        }
    }
    // Breaking the links ends the cycle channel -> pipeline -> contexts -> channel.
    for (auto& context : contexts) {
        context->next_.reset();
        context->prev_.reset();
        context->nextInbound_ = nullptr;
        context->previousOutbound_ = nullptr;
    }
    head_.reset();
    tail_.reset();
}

#define VYRE_PIPELINE_ON_LOOP(call)                                                                \
    if (!channel_.eventLoop().inEventLoop()) {                                                     \
        channel_.eventLoop().execute([this, keep = channel_.shared_from_this()]() mutable { call; }); \
        return;                                                                                    \
    }

void ChannelPipeline::fireChannelRegistered() {
    VYRE_PIPELINE_ON_LOOP(fireChannelRegistered());
    if (head_) head_->invokeChannelRegistered();
}
void ChannelPipeline::fireChannelUnregistered() {
    VYRE_PIPELINE_ON_LOOP(fireChannelUnregistered());
    if (head_) head_->invokeChannelUnregistered();
}
void ChannelPipeline::fireChannelActive() {
    VYRE_PIPELINE_ON_LOOP(fireChannelActive());
    if (head_) head_->invokeChannelActive();
}
void ChannelPipeline::fireChannelInactive() {
    VYRE_PIPELINE_ON_LOOP(fireChannelInactive());
    if (head_) head_->invokeChannelInactive();
}
void ChannelPipeline::fireChannelReadComplete() {
    VYRE_PIPELINE_ON_LOOP(fireChannelReadComplete());
    if (head_) head_->invokeChannelReadComplete();
}
void ChannelPipeline::fireChannelWritabilityChanged() {
    VYRE_PIPELINE_ON_LOOP(fireChannelWritabilityChanged());
    if (head_) head_->invokeChannelWritabilityChanged();
}
void ChannelPipeline::flush() {
    VYRE_PIPELINE_ON_LOOP(flush());
    if (tail_) tail_->flush();
}
void ChannelPipeline::read() {
    VYRE_PIPELINE_ON_LOOP(read());
    if (tail_) tail_->read();
}
#undef VYRE_PIPELINE_ON_LOOP

void ChannelPipeline::fireChannelRead(AnyMessage data) {
    if (!channel_.eventLoop().inEventLoop()) {
        channel_.eventLoop().execute([this, keep = channel_.shared_from_this(), data = std::move(data)]() mutable {
            fireChannelRead(std::move(data));
        });
        return;
    }
    if (head_) head_->invokeChannelRead(std::move(data));
}

void ChannelPipeline::fireUserInboundEventTriggered(AnyMessage event) {
    if (!channel_.eventLoop().inEventLoop()) {
        channel_.eventLoop().execute([this, keep = channel_.shared_from_this(), event = std::move(event)]() mutable {
            fireUserInboundEventTriggered(std::move(event));
        });
        return;
    }
    if (head_) head_->invokeUserInboundEventTriggered(std::move(event));
}

void ChannelPipeline::fireErrorCaught(std::exception_ptr error) {
    if (!channel_.eventLoop().inEventLoop()) {
        channel_.eventLoop().execute(
            [this, keep = channel_.shared_from_this(), error]() mutable { fireErrorCaught(std::move(error)); });
        return;
    }
    if (head_) head_->invokeErrorCaught(std::move(error));
}

void ChannelPipeline::write(AnyMessage data, Promise<void> promise) {
    if (!channel_.eventLoop().inEventLoop()) {
        channel_.eventLoop().execute([this, keep = channel_.shared_from_this(), data = std::move(data), promise]() mutable {
            write(std::move(data), std::move(promise));
        });
        return;
    }
    if (tail_) {
        tail_->write(std::move(data), std::move(promise));
    } else {
        promise.fail(closedChannelError());
    }
}

void ChannelPipeline::writeAndFlush(AnyMessage data, Promise<void> promise) {
    write(std::move(data), std::move(promise));
    flush();
}

void ChannelPipeline::close(CloseMode mode, Promise<void> promise) {
    if (!channel_.eventLoop().inEventLoop()) {
        channel_.eventLoop().execute([this, keep = channel_.shared_from_this(), mode, promise]() mutable {
            close(mode, std::move(promise));
        });
        return;
    }
    if (tail_) {
        tail_->close(mode, std::move(promise));
    } else {
        promise.fail(std::make_exception_ptr(ChannelError(ChannelError::Code::alreadyClosed)));
    }
}

void ChannelPipeline::triggerUserOutboundEvent(AnyMessage event, Promise<void> promise) {
    if (!channel_.eventLoop().inEventLoop()) {
        channel_.eventLoop().execute(
            [this, keep = channel_.shared_from_this(), event = std::move(event), promise]() mutable {
                triggerUserOutboundEvent(std::move(event), std::move(promise));
            });
        return;
    }
    if (tail_) {
        tail_->triggerUserOutboundEvent(std::move(event), std::move(promise));
    } else {
        promise.fail(closedChannelError());
    }
}

}  // namespace vyre
