#pragma once

#include <cstddef>
#include <deque>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"

namespace vyre {

// Refuses an outbound head whose header names are not tokens or whose values
// hold CR, LF or NUL: its write promise fails with HTTPParserError
// invalidHeaderToken and nothing of that message (head, body, end) is
// written. The next head is judged afresh.
template <class Head>
class HTTPHeaderValidator : public ChannelOutboundHandler {
public:
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;

private:
    bool refusing_ = false;
};

using HTTPResponseHeaderValidator = HTTPHeaderValidator<HTTPResponseHead>;
using HTTPRequestHeaderValidator = HTTPHeaderValidator<HTTPRequestHead>;

// Sits behind the server codec and lets one request through at a time: a
// request that arrives (pipelined) before the response to the one in hand has
// ended is held until that response's end has been written; reading pauses
// while one is held. On ChannelShouldQuiesceEvent it closes the connection once the
// request and the response in hand have both ended (at once when idle) and takes
// no new request. A request that is not keep-alive ("Connection: close", or
// HTTP/1.0 without "keep-alive") is the last one taken the same way, and its
// final response says "Connection: close"; so is an HTTP/1.0 request whose
// final response has a body of unknown length, which only the close can
// delimit. Interim responses (100 Continue) pass without ending anything.
// A parser error takes its place among the requests: one that follows a
// request whose response has not ended waits for that end, so whoever
// answers it answers after the responses before it.
// A client that sends without reading its answers is bounded by exchanges,
// whatever their size: while kMaximumUnsentAnswers answers have ended but not
// yet left for the socket, no request is taken and nothing is read, so the
// answers queued in the process stay a few.
class HTTPServerPipelineHandler final : public ChannelDuplexHandler {
public:
    static constexpr std::size_t kMaximumUnsentAnswers = 4;

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override;
    void channelReadComplete(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) override;
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;
    void read(ChannelHandlerContext& context) override;

private:
    enum class State {
        idle,                        // no request in hand
        requestAndResponsePending,   // reading a request, its response not ended
        responsePending,             // request read, its response not ended
        requestPending,              // response ended, the request still being read
    };
    void deliverHeld(ChannelHandlerContext& context);
    void handlePart(ChannelHandlerContext& context, AnyMessage data);
    void closeAfterWrites(ChannelHandlerContext& context);
    void answerSent(ChannelHandlerContext& context);
    bool answersBacklogged() const { return unsentAnswers_ >= kMaximumUnsentAnswers; }
    bool holding() const { return state_ == State::responsePending || !held_.empty() || answersBacklogged(); }

    State state_ = State::idle;
    std::deque<AnyMessage> held_;
    bool readHeld_ = false;
    bool quiescing_ = false;
    bool lastRequestInHand_ = false;  // the request in hand is not keep-alive
    bool requestInHandIsHTTP10_ = false;
    bool requestInHandIsHEAD_ = false;
    bool writingInterim_ = false;  // the response being written is a 1xx (but 101)
    bool delivering_ = false;
    // Final answers whose end was written and has not left yet.
    std::size_t unsentAnswers_ = 0;
};

}  // namespace vyre
