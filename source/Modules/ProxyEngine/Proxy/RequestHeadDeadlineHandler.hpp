#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/Core/EventLoop.hpp"

namespace vyre {

class HTTPRequestDecoder;

// Sits right behind a client connection's HTTPRequestDecoder (HTTPServerRequestPart
// in and on; it writes HTTPServerResponsePart only for its own answer): a
// request head that is not whole within `limit` of its first byte (the
// connection's first head: of the connection's start) gets the client a 408
// and the lingering close, as a slowloris client holds a connection for ever
// otherwise. A head whose time runs out while an answer is still going to the
// client waits for that answer's end, so an answer that flows slowly is never
// cut. It leaves at a CONNECT (the bytes that follow are no HTTP of this
// connection's), and with the client's HTTP layer at a WebSocket hand-over.
// Owns: the timer. Touches: the decoder's parse state (read).
class RequestHeadDeadlineHandler final : public ChannelDuplexHandler,
                                         public std::enable_shared_from_this<RequestHeadDeadlineHandler> {
public:
    explicit RequestHeadDeadlineHandler(std::chrono::steady_clock::duration limit) : limit_(limit) {}

    void handlerAdded(ChannelHandlerContext& context) override;
    void handlerRemoved(ChannelHandlerContext& context) override;
    void channelActive(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void channelReadComplete(ChannelHandlerContext& context) override;
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;

private:
    void arm(ChannelHandlerContext& context);
    void cancel();
    void expired(ChannelHandlerContext& context);
    void answerTimeout(ChannelHandlerContext& context);

    std::chrono::steady_clock::duration limit_;
    ScheduledTask timer_;
    std::weak_ptr<HTTPRequestDecoder> decoder_;
    std::size_t requests_ = 0;  // heads passed on
    std::size_t answered_ = 0;  // final answers whose end went out
    bool finalAnswerOpen_ = false;
    // The limit passed while an answer was still going out.
    bool expired_ = false;
    bool answeredTimeout_ = false;
};

}  // namespace vyre
