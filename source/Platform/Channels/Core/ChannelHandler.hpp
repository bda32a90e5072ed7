#pragma once

#include <exception>

#include "Platform/Channels/Core/AnyMessage.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"

namespace vyre {

class ChannelHandlerContext;

// Which directions a close shuts. `lingering` is how a server ends a
// connection whose peer may still be sending (RFC 9112 9.6): what was written
// goes out, then the output is shut, and what the peer still sends is read
// and dropped, unseen by the handlers, until it ends its side or a bound of
// ChannelOptions::lingering passes; then the channel closes. Without it the
// kernel answers the unread bytes with a reset, which takes the answer with
// it. A close of every direction asked for meanwhile waits for it.
enum class CloseMode { all, input, output, lingering };

// User inbound events fired by the channel itself.
enum class ChannelEvent {
    inputClosed,   // the peer ended its output (only with remote half-closure allowed) or input was closed here
    outputClosed,  // this side's output was shut down
};

// Asks the handlers to finish the work in hand, take no more, and close.
struct ChannelShouldQuiesceEvent {};

// Handed to a handler asked to leave its pipeline; the handler passes it
// back to ChannelHandlerContext::leavePipeline when it is ready to go.
struct RemovalToken {
    Promise<void> promise;
};

// Base of every handler. A handler lives in at most one pipeline at a time
// and every call it gets runs on its channel's event loop.
class ChannelHandler {
public:
    virtual ~ChannelHandler() = default;
    virtual void handlerAdded(ChannelHandlerContext&) {}
    virtual void handlerRemoved(ChannelHandlerContext&) {}
    // The pipeline asks the handler to leave. By default it leaves at once; a
    // handler holding bytes (decoders) hands them on first and then calls
    // context.leavePipeline(token).
    virtual void removeHandler(ChannelHandlerContext& context, RemovalToken token);
};

// Inbound events flow from the socket towards the tail. Every default passes
// the event on to the next inbound handler.
class ChannelInboundHandler : public virtual ChannelHandler {
public:
    virtual void channelRegistered(ChannelHandlerContext& context);
    virtual void channelUnregistered(ChannelHandlerContext& context);
    virtual void channelActive(ChannelHandlerContext& context);
    virtual void channelInactive(ChannelHandlerContext& context);
    virtual void channelRead(ChannelHandlerContext& context, AnyMessage data);
    // The end of one batch of reads from the socket.
    virtual void channelReadComplete(ChannelHandlerContext& context);
    virtual void channelWritabilityChanged(ChannelHandlerContext& context);
    virtual void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event);
    virtual void errorCaught(ChannelHandlerContext& context, std::exception_ptr error);
};

// Outbound operations flow from the tail towards the socket. Every default
// passes the operation on to the previous outbound handler.
class ChannelOutboundHandler : public virtual ChannelHandler {
public:
    virtual void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise);
    virtual void flush(ChannelHandlerContext& context);
    // A request to read from the socket (auto-read issues one after each batch).
    virtual void read(ChannelHandlerContext& context);
    virtual void close(ChannelHandlerContext& context, CloseMode mode, Promise<void> promise);
    virtual void triggerUserOutboundEvent(ChannelHandlerContext& context, AnyMessage event, Promise<void> promise);
};

class ChannelDuplexHandler : public ChannelInboundHandler, public ChannelOutboundHandler {};

}  // namespace vyre
