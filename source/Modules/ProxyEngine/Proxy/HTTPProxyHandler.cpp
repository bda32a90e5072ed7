#include "ProxyEngine/Proxy/HTTPProxyHandler.hpp"

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Certificates/CertPathMatcher.hpp"
#include "ProxyEngine/Proxy/ClientPipeline.hpp"
#include "ProxyEngine/Proxy/ClientProcessResolver.hpp"
#include "ProxyEngine/Proxy/ConnectHandler.hpp"
#include "ProxyEngine/Proxy/ConnectTarget.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ControlHeaders.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/RequestHeadDeadlineHandler.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"

namespace vyre {

namespace {


}  // namespace

HTTPProxyHandler::HTTPProxyHandler(ProxyConfiguration configuration, std::shared_ptr<const ProxyServices> services,
                                   std::shared_ptr<ConnectionCapture> capture)
    : configuration_(std::move(configuration)), services_(std::move(services)), capture_(std::move(capture)) {}

void HTTPProxyHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto* part = data.getIf<HTTPServerRequestPart>();
    if (!part || !part->isHead()) {
        context.fireChannelRead(std::move(data));
        return;
    }
    auto head = std::move(part->head());
    if (head.method == "GET") {
        if (const auto local = context.channel().localAddress()) {
            const auto hostHeader = head.headers.first("host");
            if (auto probe = FirstCaptureProbe::fromVerifyRequest(
                    head.uri, hostHeader ? std::optional<std::string>(std::string(*hostHeader)) : std::nullopt,
                    local->ipAddress(), local->port())) {
                serveVerificationPage(context, *probe);
                return;
            }
        }
        if (const auto path = CertPathMatcher::match(head.uri, int(configuration_.port))) {
            serveCertificate(context, *path != "/ca.crt");
            return;
        }
    }
    if (head.method == "CONNECT") {
        handleCONNECT(context, std::move(head));
    } else {
        handleDirectProxy(context, std::move(head));
    }
}

void HTTPProxyHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    auto refused = refusedRequestHead(error);
    if (!refused) {
        proxyServerLogger().error("HTTPProxyHandler error: " + describeError(error));
        context.close();
        return;
    }
    proxyServerLogger().warning("Refused a request head: " + describeError(error));
    // Only a plain proxy request (an absolute target) to an inspected host
    // would have been captured.
    if (refused->requestLine && capture_) {
        auto url = URL::parse(refused->requestLine->uri);
        const auto host = url ? url->host() : std::nullopt;
        if (host && !host->empty() && services_->inspectedHosts->matches(*host)) {
            recordRefusedRequest(*capture_, *refused, std::move(*url), false,
                                 ClientProcessResolver::clientAddress(context.channel()));
        }
    }
    answerAndClose(context, std::move(refused->answer.head), std::move(refused->answer.body));
}

std::string HTTPProxyHandler::verificationPage(const FirstCaptureProbe& probe) {
    const auto http = probe.url(FirstCaptureProbe::Leg::http).absoluteString();
    const auto https = probe.url(FirstCaptureProbe::Leg::https).absoluteString();
    return "<!doctype html>\n"
           "<html lang=\"en\">\n"
           "<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>Vyre Capture Verification</title>\n"
           "<style>\n"
           "  body { font: 17px system-ui; max-width: 32rem; margin: 18vh auto; padding: 0 24px; color: #171717; }\n"
           "  h1 { font-size: 1.5rem; } p { line-height: 1.5; color: #555; }\n"
           "</style>\n"
           "<h1 id=\"title\">Verifying Vyre capture\u2026</h1>\n"
           "<p id=\"detail\">Keep this page open until both checks finish.</p>\n"
           "<script>\n"
           "  (async () => {\n"
           "    const send = async url => { try { await fetch(url, { mode: 'no-cors', cache: 'no-store' }); } catch (_) {} };\n"
           "    await send('" + http + "');\n"
           "    await send('" + https + "');\n"
           "    document.getElementById('title').textContent = 'Verification sent';\n"
           "    document.getElementById('detail').textContent = 'Return to Vyre to see the result.';\n"
           "  })();\n"
           "</script>\n"
           "</html>";
}

void HTTPProxyHandler::serveVerificationPage(ChannelHandlerContext& context, const FirstCaptureProbe& probe) {
    auto body = verificationPage(probe);
    const std::string host(FirstCaptureProbe::probeHost);
    HTTPResponseHead head{HTTPVersion::http1_1(), HTTPResponseStatus(200, "OK"), {}};
    head.headers.add("Content-Type", "text/html; charset=utf-8");
    head.headers.add("Content-Length", std::to_string(body.size()));
    head.headers.add("Cache-Control", "no-store");
    head.headers.add("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src http://" +
                         host + " https://" + host);
    head.headers.add("Connection", "close");
    answerAndClose(context, std::move(head), std::move(body));
}

void HTTPProxyHandler::serveCertificate(ChannelHandlerContext& context, bool isPEM) {
    const auto& authority = services_->certificateAuthority;
    if (!authority) {
        sendNotFound(context, "MITM is not enabled. No CA certificate available.");
        return;
    }
    std::string body;
    if (isPEM) {
        try {
            body = authority->caCertificatePEM();
        } catch (...) {
            proxyServerLogger().error("Failed to serve certificate: " + describeError(std::current_exception()));
            sendBadGateway(context);
            return;
        }
    } else {
        body = authority->caCertificateDER();
    }
    const std::string fileName = isPEM ? "RidivAro_CA.pem" : "RidivAro_CA.crt";
    HTTPResponseHead head{HTTPVersion::http1_1(), HTTPResponseStatus(200, "OK"), {}};
    head.headers.add("Content-Type", isPEM ? "application/x-pem-file" : "application/x-x509-ca-cert");
    head.headers.add("Content-Length", std::to_string(body.size()));
    head.headers.add("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
    context.write(HTTPServerResponsePart(std::move(head)));
    context.write(HTTPServerResponsePart(ByteBuffer(body)));
    context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
}

void HTTPProxyHandler::handleCONNECT(ChannelHandlerContext& context, HTTPRequestHead head) {
    const auto target = ConnectTarget::parse(head.uri);
    if (target) proxyServerLogger().info("CONNECT " + target->authority());
    const auto id = UUID::timeOrdered();
    const auto url = target ? URL::parse("https://" + target->authority()) : std::nullopt;
    if (!url) {
        proxyServerLogger().warning("Invalid CONNECT host: " + loggableTarget(head.uri));
        answerAndClose(context, HTTPResponseHead{head.version, HTTPResponseStatus(400, "Bad Request"), {}}, {});
        return;
    }
    const bool forced = head.headers.contains(ControlHeaders::inspect);
    // The program's own request client proves itself here, not inside the
    // tunnel: a tunnel that is not intercepted would carry its secret to the
    // origin.
    const auto token = head.headers.first(ControlHeaders::clientToken);
    const bool ownClient = token && ControlHeaders::isOwnClientToken(*token);
    head.headers.remove(ControlHeaders::clientToken);
    const bool intercept = (forced || services_->inspectedHosts->matches(target->host)) && configuration_.mitmEnabled &&
                           services_->canIntercept();
    auto connect = std::make_shared<ConnectHandler>(target->host, target->port, id, intercept, services_, capture_,
                                                    configuration_.maxBodyCaptureSize, ownClient);
    auto channel = context.channelPtr();
    auto handOver = [channel, connect, self = context.shared_from_this()] {
        channel->pipeline().removeHandler(self).whenComplete([channel, connect](const Result<void>& removed) {
            std::exception_ptr error = removed.error();
            if (!error) {
                try {
                    channel->pipeline().addHandlerSync(connect);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error) {
                proxyServerLogger().error("Failed to install ConnectHandler: " + describeError(error));
                channel->close();
            }
        });
    };
    if (intercept) {  // its inner requests are recorded instead
        handOver();
        return;
    }
    // The tunnel is recorded with the client's application: it is looked up
    // first (the decoder reads nothing more meanwhile).
    head.headers.remove(ControlHeaders::inspect);
    HeaderPairs headers;
    for (auto& [name, value] : head.headers.fields()) headers.push_back({std::move(name), std::move(value)});
    // Kept as long as the capture: in captured memory, not on the event loop's heap.
    CapturedRequest tunnel{.id = id,
                           .method = "CONNECT",
                           .url = makeCapturedShared(std::move(*url)),
                           .host = makeCapturedShared(target->authority()),
                           .headers = makeCapturedShared(std::move(headers)),
                           .isHTTPS = true,
                           .startTime = Date::now(),
                           .clientAddress = ClientProcessResolver::clientAddress(*channel)};
    capture_->resolveClientApp(*channel).whenComplete(
        [capture = capture_, tunnel = std::move(tunnel), handOver](const Result<void>&) mutable {
            capture->recordRequest(std::move(tunnel));
            handOver();
        });
}

void HTTPProxyHandler::handleDirectProxy(ChannelHandlerContext& context, HTTPRequestHead head) {
    const auto url = URL::parse(head.uri);
    const auto host = url ? url->host() : std::nullopt;
    if (!host || host->empty()) {
        proxyServerLogger().warning("Invalid absolute URI: " + loggableTarget(head.uri));
        sendBadRequest(context);
        return;
    }
    const std::int64_t port = url->port().value_or(80);
    auto& pipeline = context.pipeline();
    auto encoder = pipeline.handler<HTTPResponseEncoder>();
    auto decoder = pipeline.handler<HTTPRequestDecoder>();
    try {
        if (!encoder || !decoder) throw ChannelError(ChannelError::Code::handlerNotFound, "HTTP/1 codec");
        std::vector<std::shared_ptr<ChannelHandler>> codec = {encoder, decoder};
        // It leaves with the codec at a WebSocket hand-over.
        if (auto deadline = pipeline.handler<RequestHeadDeadlineHandler>()) codec.push_back(deadline);
        const auto inspected = services_->inspectedHosts;
        auto client = makeClientPipeline(
            *services_, capture_, ClientPipelineTarget::plain(*host, port), configuration_.maxBodyCaptureSize,
            [inspected](std::string_view candidate) { return inspected->matches(candidate); }, false, codec);
        pipeline.addHandlersSync(client.handlers, ChannelPipeline::Position::after(*this));
    } catch (...) {
        proxyServerLogger().error("Failed to install HTTP pipeline: " + describeError(std::current_exception()));
        sendBadGateway(context);
        return;
    }
    context.fireChannelRead(HTTPServerRequestPart(std::move(head)));
    pipeline.removeHandler(context.shared_from_this());
}

void HTTPProxyHandler::sendNotFound(ChannelHandlerContext& context, const std::string& message) {
    HTTPResponseHead head{HTTPVersion::http1_1(), HTTPResponseStatus(404, "Not Found"), {}};
    head.headers.add("Content-Type", "text/plain");
    head.headers.add("Content-Length", std::to_string(message.size()));
    answerAndClose(context, std::move(head), message);
}

void HTTPProxyHandler::sendBadGateway(ChannelHandlerContext& context) {
    auto answer = LocalAnswer::badGateway();
    answerAndClose(context, std::move(answer.head), std::move(answer.body));
}

void HTTPProxyHandler::sendBadRequest(ChannelHandlerContext& context) {
    answerAndClose(context, HTTPResponseHead{HTTPVersion::http1_1(), HTTPResponseStatus(400, "Bad Request"), {}}, {});
}

}  // namespace vyre
