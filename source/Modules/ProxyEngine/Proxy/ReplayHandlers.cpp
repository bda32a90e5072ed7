#include "ProxyEngine/Proxy/ReplayHandlers.hpp"

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "Platform/Channels/TLS/TLSHandler.hpp"
#include "Platform/Foundation/URLError.hpp"
#include "ProxyEngine/Proxy/ProxyRequestClient.hpp"

namespace vyre {

namespace {

bool isInvalidHeaderToken(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTPParserError& e) {
        return e.code() == HTTPParserError::Code::invalidHeaderToken;
    } catch (...) {
        return false;
    }
}

// A head's write promise: the header validator's refusal fails the send.
Promise<void> headWritePromise(ChannelHandlerContext& context, const std::shared_ptr<ReplayCompletion>& completion) {
    auto promise = context.eventLoop().makePromise<void>();
    promise.future().whenFailure([completion](std::exception_ptr error) {
        if (isInvalidHeaderToken(error)) {
            completion->fail(std::make_exception_ptr(
                ProxyRequestClientError(ProxyRequestClientError::Case::invalidHeader)));
        }
    });
    return promise;
}

std::exception_ptr connectionLost() {
    return std::make_exception_ptr(URLError(URLError::Code::networkConnectionLost));
}

}  // namespace

void ReplayCompletion::succeed() {
    if (finished) return;
    finished = true;
    promise.succeed();
}

void ReplayCompletion::fail(std::exception_ptr error) {
    if (finished) return;
    finished = true;
    promise.fail(std::move(error));
}

// ReplayResponseHandler ---------------------------------------------------------

void ReplayResponseHandler::sendRequest(ChannelHandlerContext& context) {
    context.write(HTTPClientRequestPart(head_), headWritePromise(context, completion_));
    if (completion_->isFinished()) return;  // refused at once
    if (body_ && !body_->empty()) context.write(HTTPClientRequestPart(ByteBuffer(*body_)));
    context.writeAndFlush(HTTPClientRequestPart(HTTPEnd{}));
}

void ReplayResponseHandler::channelActive(ChannelHandlerContext& context) {
    sendRequest(context);
    context.fireChannelActive();
}

void ReplayResponseHandler::channelRead(ChannelHandlerContext&, AnyMessage data) {
    auto* part = data.getIf<HTTPClientResponsePart>();
    if (!part) return;
    if (part->isHead()) {
        const int code = part->head().status.code;
        finalResponse_ = code >= 200 || code == 101;
    } else if (part->isEnd() && finalResponse_) {
        completion_->succeed();
    }
}

void ReplayResponseHandler::channelInactive(ChannelHandlerContext& context) {
    completion_->fail(connectionLost());
    context.fireChannelInactive();
}

void ReplayResponseHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    completion_->fail(std::move(error));
    context.close();
}

// ReplayCONNECTHandler ----------------------------------------------------------

void ReplayCONNECTHandler::channelActive(ChannelHandlerContext& context) {
    HTTPRequestHead connect{HTTPVersion::http1_1(), "CONNECT", authority_, {{"Host", authority_}}};
    for (const auto& [name, value] : connectHeaders_) connect.headers.add(name, value);
    context.write(HTTPClientRequestPart(std::move(connect)), headWritePromise(context, completion_));
    if (!completion_->isFinished()) context.writeAndFlush(HTTPClientRequestPart(HTTPEnd{}));
    context.fireChannelActive();
}

void ReplayCONNECTHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto* part = data.getIf<HTTPClientResponsePart>();
    if (!part || upgrading_) return;
    if (part->isHead()) {
        const int code = part->head().status.code;
        accepted_ = code >= 200 && code <= 299;
        return;
    }
    if (!part->isEnd()) return;
    if (!accepted_) {
        completion_->fail(std::make_exception_ptr(URLError(URLError::Code::cannotConnectToHost)));
        context.close();
        return;
    }
    upgrading_ = true;
    upgrade(context);
}

void ReplayCONNECTHandler::upgrade(ChannelHandlerContext& context) {
    auto channel = context.channelPtr();
    auto& pipeline = channel->pipeline();
    auto completion = completion_;
    auto failed = [channel, completion](std::exception_ptr error) {
        completion->fail(std::move(error));
        channel->close();
    };
    // Each step after the one before it.
    pipeline.removeHandler(*tunnelPhase_.decoder)
        .flatMap([channel, phase = tunnelPhase_] { return channel->pipeline().removeHandler(*phase.encoder); })
        .flatMap([channel, phase = tunnelPhase_] { return channel->pipeline().removeHandler(*phase.validator); })
        .flatMap([channel, self = context.shared_from_this()] { return channel->pipeline().removeHandler(self); })
        .flatMap([channel, tls = tls_, host = host_, head = head_, body = body_, completion] {
            auto replay = std::make_shared<ReplayResponseHandler>(head, body, completion);
            channel->pipeline().addHandlersSync({TLSClientHandler::forHost(tls, host),
                                                 std::make_shared<HTTPRequestEncoder>(),
                                                 std::make_shared<HTTPResponseDecoder>(),
                                                 std::make_shared<HTTPRequestHeaderValidator>(), replay});
            replay->sendRequest(*channel->pipeline().context(*replay));
            return channel->eventLoop().makeSucceededFuture();
        })
        .whenFailure(failed);
}

void ReplayCONNECTHandler::channelInactive(ChannelHandlerContext& context) {
    if (!upgrading_) completion_->fail(connectionLost());
    context.fireChannelInactive();
}

void ReplayCONNECTHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    completion_->fail(std::move(error));
    context.close();
}

}  // namespace vyre
