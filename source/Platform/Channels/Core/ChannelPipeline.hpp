#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Channels/Core/AnyMessage.hpp"
#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"

namespace vyre {

class Channel;
class ChannelPipeline;

using ChannelPtr = std::shared_ptr<Channel>;

// A handler's place in a pipeline. It outlives the handler's removal for as
// long as someone holds it; operations through a removed context still
// reach the handlers still in the pipeline around the place it left.
class ChannelHandlerContext : public std::enable_shared_from_this<ChannelHandlerContext> {
public:
    Channel& channel() const { return *channel_; }
    const ChannelPtr& channelPtr() const { return channel_; }
    ChannelPipeline& pipeline() const;
    EventLoop& eventLoop() const;
    ChannelHandler& handler() const { return *handler_; }
    const std::shared_ptr<ChannelHandler>& handlerPtr() const { return handler_; }
    const std::string& name() const { return name_; }
    bool isRemoved() const { return removed_; }

    // Inbound events, to the handlers after this one.
    void fireChannelRegistered();
    void fireChannelUnregistered();
    void fireChannelActive();
    void fireChannelInactive();
    void fireChannelRead(AnyMessage data);
    void fireChannelReadComplete();
    void fireChannelWritabilityChanged();
    void fireUserInboundEventTriggered(AnyMessage event);
    void fireErrorCaught(std::exception_ptr error);

    // Outbound operations, to the handlers before this one.
    void write(AnyMessage data, Promise<void> promise = {});
    void flush();
    void writeAndFlush(AnyMessage data, Promise<void> promise = {});
    void read();
    void close(CloseMode mode = CloseMode::all, Promise<void> promise = {});
    void triggerUserOutboundEvent(AnyMessage event, Promise<void> promise = {});

    // Completes a removal the pipeline asked for (ChannelHandler::removeHandler).
    void leavePipeline(RemovalToken token);

    // Internal: made by the pipeline.
    ChannelHandlerContext(ChannelPtr channel, std::shared_ptr<ChannelHandler> handler, std::string name);

private:
    friend class ChannelPipeline;

    ChannelHandlerContext* nextInbound() const;
    ChannelHandlerContext* previousOutbound() const;

    void invokeChannelRegistered();
    void invokeChannelUnregistered();
    void invokeChannelActive();
    void invokeChannelInactive();
    void invokeChannelRead(AnyMessage data);
    void invokeChannelReadComplete();
    void invokeChannelWritabilityChanged();
    void invokeUserInboundEventTriggered(AnyMessage event);
    void invokeErrorCaught(std::exception_ptr error);
    void invokeWrite(AnyMessage data, Promise<void> promise);
    void invokeFlush();
    void invokeRead();
    void invokeClose(CloseMode mode, Promise<void> promise);
    void invokeTriggerUserOutboundEvent(AnyMessage event, Promise<void> promise);
    void inboundHandlerThrew(std::exception_ptr error);

    ChannelPtr channel_;
    std::shared_ptr<ChannelHandler> handler_;
    ChannelInboundHandler* inbound_ = nullptr;
    ChannelOutboundHandler* outbound_ = nullptr;
    std::string name_;
    std::shared_ptr<ChannelHandlerContext> next_;
    std::shared_ptr<ChannelHandlerContext> prev_;
    // The handlers a hop goes to while this context is in its pipeline, set
    // again by every change of the handler list (ChannelPipeline::relink).
    ChannelHandlerContext* nextInbound_ = nullptr;
    ChannelHandlerContext* previousOutbound_ = nullptr;
    bool removed_ = false;
    bool removalStarted_ = false;
};

using ChannelHandlerContextPtr = std::shared_ptr<ChannelHandlerContext>;

// The ordered handlers of one channel, from the head (the socket) to the
// tail. Inbound events start at the head, outbound operations at the tail.
// The synchronous operations run only on the channel's loop; the others may
// be called from any thread and complete on that loop.
class ChannelPipeline {
public:
    struct Position {
        enum class Kind { first, last, before, after };
        Kind kind = Kind::last;
        const ChannelHandler* relative = nullptr;
        static Position first() { return {Kind::first, nullptr}; }
        static Position last() { return {Kind::last, nullptr}; }
        static Position before(const ChannelHandler& handler) { return {Kind::before, &handler}; }
        static Position after(const ChannelHandler& handler) { return {Kind::after, &handler}; }
    };

    explicit ChannelPipeline(Channel& channel);
    ~ChannelPipeline();
    ChannelPipeline(const ChannelPipeline&) = delete;
    ChannelPipeline& operator=(const ChannelPipeline&) = delete;

    Channel& channel() const { return channel_; }

    // Adds handlers (in order) and calls their handlerAdded. Throws
    // ChannelError (ioOnClosedChannel once the pipeline was torn down,
    // duplicateHandlerName, handlerNotFound for a missing relative).
    void addHandlerSync(std::shared_ptr<ChannelHandler> handler, std::string name = {},
                        Position position = Position::last());
    void addHandlersSync(const std::vector<std::shared_ptr<ChannelHandler>>& handlers,
                         Position position = Position::last());
    // From the channel's own loop these act at once (the future is complete
    // on return); from elsewhere they hop to it.
    Future<void> addHandler(std::shared_ptr<ChannelHandler> handler, std::string name = {},
                            Position position = Position::last());
    Future<void> addHandlers(std::vector<std::shared_ptr<ChannelHandler>> handlers,
                             Position position = Position::last());

    // Asks a handler to leave (ChannelHandler::removeHandler); the promise
    // completes when it has left. A handler not in the pipeline fails it with
    // handlerNotFound.
    void removeHandler(const ChannelHandler& handler, Promise<void> promise);
    void removeHandler(std::string_view name, Promise<void> promise);
    void removeHandler(const ChannelHandlerContextPtr& context, Promise<void> promise);
    Future<void> removeHandler(const ChannelHandler& handler);
    Future<void> removeHandler(std::string_view name);
    Future<void> removeHandler(const ChannelHandlerContextPtr& context);

    ChannelHandlerContextPtr context(const ChannelHandler& handler) const;
    ChannelHandlerContextPtr context(std::string_view name) const;
    // The first handler of type T (or derived from it).
    template <class T>
    ChannelHandlerContextPtr contextOf() const {
        for (auto* c = firstUser(); c; c = nextUser(c)) {
            if (dynamic_cast<T*>(c->handler_.get())) return c->shared_from_this();
        }
        return nullptr;
    }
    template <class T>
    std::shared_ptr<T> handler() const {
        auto c = contextOf<T>();
        return c ? std::dynamic_pointer_cast<T>(c->handler_) : nullptr;
    }
    // The user handlers from head to tail.
    std::vector<std::shared_ptr<ChannelHandler>> handlers() const;
    std::vector<std::string> names() const;

    // Inbound events from the head.
    void fireChannelRegistered();
    void fireChannelUnregistered();
    void fireChannelActive();
    void fireChannelInactive();
    void fireChannelRead(AnyMessage data);
    void fireChannelReadComplete();
    void fireChannelWritabilityChanged();
    void fireUserInboundEventTriggered(AnyMessage event);
    void fireErrorCaught(std::exception_ptr error);

    // Outbound operations from the tail.
    void write(AnyMessage data, Promise<void> promise = {});
    void flush();
    void writeAndFlush(AnyMessage data, Promise<void> promise = {});
    void read();
    void close(CloseMode mode = CloseMode::all, Promise<void> promise = {});
    void triggerUserOutboundEvent(AnyMessage event, Promise<void> promise = {});

    // Internal: made with the channel; removes every handler once the channel
    // has closed.
    void setUp(const ChannelPtr& channel);
    void tearDown();
    bool isTornDown() const { return tornDown_; }

private:
    friend class ChannelHandlerContext;
    ChannelHandlerContext* firstUser() const;
    ChannelHandlerContext* nextUser(ChannelHandlerContext* context) const;
    ChannelHandlerContextPtr find(const ChannelHandler* handler) const;
    ChannelHandlerContextPtr find(std::string_view name) const;
    void insert(const ChannelHandlerContextPtr& context, Position position);
    void unlink(ChannelHandlerContext& context);
    void relink();
    std::string uniqueName(const ChannelHandler& handler);
    void retire(ChannelHandlerContextPtr context);

    Channel& channel_;
    ChannelHandlerContextPtr head_;
    ChannelHandlerContextPtr tail_;
    bool tornDown_ = false;
    unsigned nameCounter_ = 0;
};

}  // namespace vyre
