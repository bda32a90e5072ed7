#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/Core/ChannelPipeline.hpp"

namespace vyre {

template <class Head>
void HTTPHeaderValidator<Head>::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    auto* part = data.getIf<HTTPPart<Head>>();
    if (!part) {
        context.write(std::move(data), std::move(promise));
        return;
    }
    if (part->isHead()) refusing_ = !part->head().headers.areValidToSend();
    if (refusing_) {
        promise.fail(HTTPParserError(HTTPParserError::Code::invalidHeaderToken));
        return;
    }
    context.write(std::move(data), std::move(promise));
}

template class HTTPHeaderValidator<HTTPResponseHead>;
template class HTTPHeaderValidator<HTTPRequestHead>;

void HTTPServerPipelineHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    if (quiescing_ && state_ == State::idle) return;  // the connection is closing
    if (holding()) {
        held_.push_back(std::move(data));
        return;
    }
    handlePart(context, std::move(data));
}

namespace {

// A parser error held in order with the parts.
struct HeldParserError {
    std::exception_ptr error;
};

}  // namespace

void HTTPServerPipelineHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    if (holding() && errorHasType<HTTPParserError>(error)) {
        held_.push_back(AnyMessage(HeldParserError{std::move(error)}));
        return;
    }
    context.fireErrorCaught(std::move(error));
}

void HTTPServerPipelineHandler::handlePart(ChannelHandlerContext& context, AnyMessage data) {
    if (auto* held = data.getIf<HeldParserError>()) {
        context.fireErrorCaught(std::move(held->error));
        return;
    }
    bool closeAfterRead = false;
    bool lastRequestEnded = false;
    if (auto* part = data.getIf<HTTPRequestPart>()) {
        if (part->isHead()) {
            if (state_ == State::idle) state_ = State::requestAndResponsePending;
            const auto& head = part->head();
            lastRequestInHand_ = !head.isKeepAlive();
            requestInHandIsHTTP10_ = head.version < HTTPVersion::http1_1();
            requestInHandIsHEAD_ = head.method == "HEAD";
        } else if (part->isEnd()) {
            lastRequestEnded = lastRequestInHand_;
            if (state_ == State::requestAndResponsePending) {
                state_ = State::responsePending;
            } else if (state_ == State::requestPending) {
                state_ = State::idle;
                // The response went out before its request had ended.
                closeAfterRead = quiescing_ || lastRequestInHand_;
            }
        }
    }
    context.fireChannelRead(std::move(data));
    if (lastRequestEnded) {
        // Nothing after it is taken; its response's end closes the connection.
        quiescing_ = true;
        held_.clear();
    }
    if (closeAfterRead) closeAfterWrites(context);
}

void HTTPServerPipelineHandler::closeAfterWrites(ChannelHandlerContext& context) {
    // An empty write completes once everything written before it has gone out.
    auto written = context.eventLoop().makePromise<void>();
    written.future().whenComplete([context = context.shared_from_this()](const Result<void>&) { context->close(); });
    context.writeAndFlush(ByteBuffer(), written);
}

void HTTPServerPipelineHandler::channelReadComplete(ChannelHandlerContext& context) {
    context.fireChannelReadComplete();
}

void HTTPServerPipelineHandler::channelInactive(ChannelHandlerContext& context) {
    held_.clear();
    context.fireChannelInactive();
}

void HTTPServerPipelineHandler::userInboundEventTriggered(ChannelHandlerContext& context, AnyMessage event) {
    if (!event.is<ChannelShouldQuiesceEvent>()) {
        context.fireUserInboundEventTriggered(std::move(event));
        return;
    }
    quiescing_ = true;
    held_.clear();
    if (state_ == State::idle) context.close();
}

void HTTPServerPipelineHandler::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    auto* part = data.getIf<HTTPResponsePart>();
    if (part && part->isHead()) {
        auto& head = part->head();
        const int code = head.status.code;
        writingInterim_ = code < 200 && code != 101;
        // Its body can only end with the connection.
        const bool endsWithClose = !writingInterim_ && requestInHandIsHTTP10_ && !requestInHandIsHEAD_ &&
                                   head.status.mayHaveResponseBody() && !head.headers.contains("content-length");
        if (endsWithClose) {
            quiescing_ = true;
            held_.clear();
        }
        if (code >= 200 && (lastRequestInHand_ || endsWithClose) && !head.headers.containsToken("connection", "close")) {
            head.headers.replaceOrAdd("Connection", "close");
        }
    }
    if (!part || !part->isEnd() || writingInterim_) {
        if (part && part->isEnd()) writingInterim_ = false;
        context.write(std::move(data), std::move(promise));
        return;
    }
    if (state_ == State::requestAndResponsePending) {
        state_ = State::requestPending;
    } else if (state_ == State::responsePending) {
        state_ = State::idle;
    }
    if (quiescing_ && state_ == State::idle) {
        // The last response goes out, then the connection closes.
        context.write(std::move(data), std::move(promise));
        closeAfterWrites(context);
        return;
    }
    // Counted until it has left, so a client that does not read stops being read.
    ++unsentAnswers_;
    auto sent = context.eventLoop().makePromise<void>();
    sent.future().whenComplete([promise, context = context.shared_from_this(),
                                self = std::dynamic_pointer_cast<HTTPServerPipelineHandler>(context.handlerPtr())](
                                   const Result<void>& result) {
        self->answerSent(*context);
        promise.complete(result);
    });
    context.write(std::move(data), std::move(sent));
    if (state_ != State::responsePending) deliverHeld(context);
}

void HTTPServerPipelineHandler::answerSent(ChannelHandlerContext& context) {
    if (unsentAnswers_ > 0) --unsentAnswers_;
    if (context.isRemoved() || answersBacklogged()) return;
    if (state_ != State::responsePending) {
        deliverHeld(context);
    } else if (held_.empty() && readHeld_) {
        readHeld_ = false;
        context.read();
    }
}

void HTTPServerPipelineHandler::deliverHeld(ChannelHandlerContext& context) {
    if (delivering_) return;
    delivering_ = true;
    while (!held_.empty() && state_ != State::responsePending && !answersBacklogged() && !context.isRemoved()) {
        auto next = std::move(held_.front());
        held_.pop_front();
        handlePart(context, std::move(next));
    }
    delivering_ = false;
    if (held_.empty() && readHeld_ && !answersBacklogged()) {
        readHeld_ = false;
        context.read();
    }
}

void HTTPServerPipelineHandler::read(ChannelHandlerContext& context) {
    // Reading goes on while a response is pending (a client that leaves is
    // noticed); it stops once a pipelined request is being held, or while
    // the client leaves its answers unread.
    if (!held_.empty() || answersBacklogged()) {
        readHeld_ = true;
        return;
    }
    context.read();
}

}  // namespace vyre
