#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "ChannelTestSupport.hpp"
#include "ShellCommandTestSupport.hpp"
#include "Platform/Channels/Core/Bootstrap.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"

namespace vyre::testing {

// Answers every request with 200 and a text body "METHOD URI BODY-BYTES",
// plus a header naming what the request's "X-Echo" carried; "/bytes/N"
// answers N zero bytes instead, "/status/N" an empty answer with status N,
// "/headers..." the request's header names, comma-separated. "Connection: close" and a parse error close
// the connection, as a server should.
class EchoResponder final : public ChannelInboundHandler {
public:
    struct Stats {
        Signal signal;
        int requests = 0;
        int errors = 0;
    };
    explicit EchoResponder(std::shared_ptr<Stats> stats) : stats_(std::move(stats)) {}

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override {
        auto part = data.take<HTTPServerRequestPart>();
        if (part.isHead()) {
            head_ = part.head();
            bodyBytes_ = 0;
        } else if (part.isBody()) {
            bodyBytes_ += part.body().readableBytes();
        } else {
            // Counted before answering, so a client holding its answer sees its request counted.
            stats_->signal.update([&] { ++stats_->requests; });
            if (head_.uri.starts_with("/status/")) {
                // A status of the test's choice; 204 and 304 carry no framing.
                const int code = std::stoi(head_.uri.substr(8));
                HTTPResponseHead response{head_.version, code, {}};
                if (code != 204 && code != 304) response.headers.add("Content-Length", "0");
                context.write(HTTPServerResponsePart(announceClose(std::move(response))));
                finish(context);
                return;
            }
            if (head_.uri.starts_with("/bytes/")) {
                writeZeros(context, std::stoull(head_.uri.substr(7)));
                return;
            }
            auto text = head_.method + " " + head_.uri + " " + std::to_string(bodyBytes_);
            if (head_.uri.starts_with("/headers")) {
                text.clear();
                for (const auto& [name, value] : head_.headers) text += (text.empty() ? "" : ",") + name;
            }
            HTTPResponseHead response{head_.version, 200, {{"Content-Type", "text/plain"}}};
            response.headers.add("Content-Length", std::to_string(text.size()));
            if (auto echo = head_.headers.first("x-echo")) response.headers.add("X-Echoed", std::string(*echo));
            context.write(HTTPServerResponsePart(announceClose(std::move(response))));
            context.write(HTTPServerResponsePart(ByteBuffer(text)));
            finish(context);
        }
    }
    void errorCaught(ChannelHandlerContext& context, std::exception_ptr) override {
        stats_->signal.update([&] { ++stats_->errors; });
        context.close();
    }

private:
    // Slices of one zero buffer: a large answer costs no memory of its own.
    void writeZeros(ChannelHandlerContext& context, std::size_t count) {
        HTTPResponseHead response{HTTPVersion::http1_1(), 200, {{"Content-Length", std::to_string(count)}}};
        context.write(HTTPServerResponsePart(announceClose(std::move(response))));
        static const ByteBuffer zeros(std::string(64 * 1024, '\0'));
        for (std::size_t sent = 0; sent < count; sent += zeros.readableBytes()) {
            context.write(HTTPServerResponsePart(zeros.slice(0, std::min(zeros.readableBytes(), count - sent))));
        }
        finish(context);
    }

    // An answer to "Connection: close" says it closes (one to "X-Close" does not).
    HTTPResponseHead announceClose(HTTPResponseHead response) const {
        if (!head_.isKeepAlive()) response.headers.add("Connection", "close");
        return response;
    }

    // Ends the answer; "Connection: close" (or "X-Close", which the answer
    // does not mention) closes once it has gone out.
    void finish(ChannelHandlerContext& context) {
        if (head_.isKeepAlive() && !head_.headers.contains("x-close")) {
            context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
            return;
        }
        auto written = context.eventLoop().makePromise<void>();
        written.future().whenComplete([context = context.shared_from_this()](const Result<void>&) { context->close(); });
        context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}), written);
    }

    std::shared_ptr<Stats> stats_;
    HTTPRequestHead head_;
    std::size_t bodyBytes_ = 0;
};

// The server side of an HTTP/1 connection, behind whatever `first` adds (TLS).
inline void addHTTPServerHandlers(const ChannelPtr& channel, std::shared_ptr<EchoResponder::Stats> stats) {
    channel->pipeline().addHandlersSync({std::make_shared<HTTPResponseEncoder>(), std::make_shared<HTTPRequestDecoder>(),
                                         std::make_shared<HTTPServerPipelineHandler>(),
                                         std::make_shared<HTTPResponseHeaderValidator>(),
                                         std::make_shared<EchoResponder>(std::move(stats))});
}

}  // namespace vyre::testing
