#include "Platform/HTTPClient/HTTPClient.hpp"

#include <utility>
#include <vector>

#include "Platform/Channels/Core/Bootstrap.hpp"
#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/TLS/TLSHandler.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"

namespace vyre {

namespace {

using Code = HTTPClientError::Code;

// Where a request goes and what its head says about it.
struct Target {
    bool secure = false;
    std::string host;
    std::uint16_t port = 0;
    std::string hostHeader;
    std::string requestTarget;
};

Target targetOf(const std::string& text) {
    auto url = URL::parse(text);
    if (!url) throw HTTPClientError(Code::invalidRequest, "not a URL");
    const std::string scheme = lowercased(url->scheme().value_or(""));
    if (scheme != "http" && scheme != "https") throw HTTPClientError(Code::invalidRequest, "not an http(s) URL");
    auto host = url->host();
    if (!host || host->empty()) throw HTTPClientError(Code::invalidRequest, "the URL names no host");
    // Refused rather than dropped without a word: nothing here sends them.
    if (url->percentEncodedUser() || url->percentEncodedPassword()) {
        throw HTTPClientError(Code::invalidRequest, "the URL carries credentials");
    }
    Target target;
    target.secure = scheme == "https";
    target.host = *host;
    const std::uint16_t defaultPort = target.secure ? 443 : 80;
    target.port = url->port().value_or(defaultPort);
    target.hostHeader = url->isIPLiteral() ? "[" + std::string(*url->percentEncodedHost()) + "]"
                                           : std::string(*url->percentEncodedHost());
    if (target.port != defaultPort) target.hostHeader += ":" + std::to_string(target.port);
    target.requestTarget = url->originFormTarget();
    return target;
}

HTTPRequestHead headOf(const HTTPClientRequest& request, const Target& target) {
    if (!isHTTPToken(request.method)) throw HTTPClientError(Code::invalidRequest, "not an HTTP method");
    HTTPRequestHead head{HTTPVersion::http1_1(), request.method, target.requestTarget, {}};
    if (!request.headers.contains("host")) head.headers.add("Host", target.hostHeader);
    for (const auto& [name, value] : request.headers) head.headers.add(name, value);
    const bool bodyExpected = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if ((bodyExpected || !request.body.empty()) && !head.headers.contains("content-length")) {
        head.headers.add("Content-Length", std::to_string(request.body.size()));
    }
    if (!head.headers.contains("connection")) head.headers.add("Connection", "close");
    if (!head.headers.areValidToSend()) throw HTTPClientError(Code::invalidRequest, "a header cannot be sent");
    return head;
}

// Sits behind HTTPResponseDecoder (HTTPClientResponsePart in, interim answers
// dropped) at the tail: gathers one answer, completes the exchange's promise
// with it or with the first failure, and closes the connection. A timer,
// re-armed by every read, ends an exchange that has gone quiet.
class ResponseCollector final : public ChannelInboundHandler {
public:
    ResponseCollector(Promise<HTTPClientResponse> promise, std::size_t limit, std::chrono::milliseconds timeout)
        : promise_(std::move(promise)), limit_(limit), timeout_(timeout) {}

    void channelActive(ChannelHandlerContext& context) override {
        arm(context);
        context.fireChannelActive();
    }

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        if (done_) return;
        arm(context);
        auto part = data.take<HTTPClientResponsePart>();
        if (part.isHead()) {
            response_.head = std::move(part.head());
        } else if (part.isBody()) {
            const auto bytes = part.body().readableView();
            if (response_.body.size() + bytes.size() > limit_) {
                finish(context, std::make_exception_ptr(HTTPClientError(Code::responseTooLarge,
                                                                        "more than " + std::to_string(limit_) + " bytes")));
                return;
            }
            response_.body.append(bytes);
        } else {
            done_ = true;
            timer_.cancel();
            promise_.succeed(std::move(response_));
            context.close();
        }
    }

    void errorCaught(ChannelHandlerContext& context, std::exception_ptr error) override { finish(context, error); }

    void channelInactive(ChannelHandlerContext& context) override {
        finish(context, std::make_exception_ptr(
                            HTTPClientError(Code::connectionClosed, "the connection ended before the whole answer")));
        context.fireChannelInactive();
    }

    void handlerRemoved(ChannelHandlerContext&) override { timer_.cancel(); }

private:
    void finish(ChannelHandlerContext& context, std::exception_ptr error) {
        if (done_) return;
        done_ = true;
        timer_.cancel();
        promise_.fail(std::move(error));
        context.close();
    }

    void arm(ChannelHandlerContext& context) {
        timer_.cancel();
        std::weak_ptr<Channel> channel = context.channel().shared_from_this();
        timer_ = context.channel().eventLoop().scheduleTask(timeout_, [promise = promise_, channel, timeout = timeout_] {
            promise.fail(HTTPClientError(Code::timedOut, "no answer for " + std::to_string(timeout.count()) + " ms"));
            if (auto open = channel.lock()) open->close();
        });
    }

    Promise<HTTPClientResponse> promise_;
    std::size_t limit_;
    std::chrono::milliseconds timeout_;
    HTTPClientResponse response_;
    ScheduledTask timer_;
    bool done_ = false;
};

}  // namespace

HTTPClientError::HTTPClientError(Code code, std::string detail) : std::runtime_error(std::move(detail)), code_(code) {}

HTTPClient::HTTPClient(EventLoopGroup& group, Configuration configuration)
    : group_(group), configuration_(std::move(configuration)), tlsContext_(TLSContext::makeClient(configuration_.tls)) {}

Future<HTTPClientResponse> HTTPClient::execute(HTTPClientRequest request) const {
    auto& loop = group_.next();
    auto promise = loop.makePromise<HTTPClientResponse>();
    Target target;
    HTTPRequestHead head;
    try {
        target = targetOf(request.url);
        head = headOf(request, target);
    } catch (...) {
        promise.fail(std::current_exception());
        return promise.future();
    }
    const auto timeout = request.timeout.value_or(configuration_.timeout);
    ClientBootstrap bootstrap(loop);
    bootstrap.connectTimeout(timeout).channelInitializer(
        [promise, timeout, limit = configuration_.maximumResponseBodySize, tls = tlsContext_,
         secure = target.secure, host = target.host](const ChannelPtr& channel) {
            std::vector<std::shared_ptr<ChannelHandler>> handlers;
            if (secure) handlers.push_back(TLSClientHandler::forHost(tls, host));
            handlers.push_back(std::make_shared<HTTPRequestEncoder>());
            handlers.push_back(std::make_shared<HTTPResponseDecoder>(
                ByteToMessageHandler::LeftoverStrategy::drop, HTTPResponseDecoder::InformationalResponseStrategy::drop));
            handlers.push_back(std::make_shared<ResponseCollector>(promise, limit, timeout));
            channel->pipeline().addHandlersSync(handlers);
        });
    bootstrap.connect(target.host, target.port)
        .whenComplete([promise, head = std::move(head), body = std::move(request.body)](const Result<ChannelPtr>& result) {
            if (!result.isSuccess()) {
                promise.fail(result.error());
                return;
            }
            const ChannelPtr& channel = result.value();
            channel->write(HTTPClientRequestPart(head));
            if (!body.empty()) channel->write(HTTPClientRequestPart(ByteBuffer(body)));
            auto written = channel->eventLoop().makePromise<void>();
            channel->writeAndFlush(HTTPClientRequestPart(HTTPEnd{}), written);
            written.future().whenFailure([promise, channel](std::exception_ptr error) {
                promise.fail(std::move(error));
                channel->close();
            });
        });
    return promise.future();
}

Task<HTTPClientResponse> HTTPClient::send(HTTPClientRequest request) const {
    const auto exchange = execute(std::move(request));
    co_return co_await exchange.get();
}

}  // namespace vyre
