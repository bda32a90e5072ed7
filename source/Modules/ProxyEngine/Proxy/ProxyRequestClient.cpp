#include "ProxyEngine/Proxy/ProxyRequestClient.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/post.hpp>

#include "Platform/Channels/Core/Bootstrap.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URLError.hpp"
#include "ProxyEngine/Proxy/ReplayHandlers.hpp"

namespace vyre {

namespace {

bool isLeftOut(std::string_view name) {
    const auto lower = lowercased(name);
    return lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
           lower == "proxy-connection" || equalsIgnoringCase(name, ControlHeaders::clientToken);
}

// Waits for the send's outcome; cancelling the waiting task closes the
// channel, which ends the send through its handlers.
Task<void> awaitOutcome(Future<void> outcome, ChannelPtr channel) {
    auto initiation = [outcome, channel](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([channel](asio::cancellation_type) { channel->close(); });
        auto executor = asio::get_associated_executor(handler);
        auto pending = std::make_shared<decltype(handler)>(std::move(handler));
        outcome.whenComplete([pending, executor, slot](const Result<void>& result) mutable {
            asio::post(executor, [pending, slot, error = result.error()]() mutable {
                slot.clear();
                std::move (*pending)(error);
            });
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(std::move(initiation),
                                                                                            asio::use_awaitable);
}

}  // namespace

std::string_view ProxyRequestClientError::errorDescription(Case value) {
    switch (value) {
        case Case::invalidHeader:
            return "A header has a line break or another character HTTP doesn\u2019t allow, so Vyre didn\u2019t send the "
                   "request.";
        case Case::invalidMethod:
            return "The method is empty or has a space or another character HTTP doesn\u2019t allow, so Vyre didn\u2019t "
                   "send the request.";
    }
    return "";
}

ProxyRequestClient::PreparedRequest ProxyRequestClient::prepare(const URL& url, std::string_view method,
                                                                const HeaderPairs& headers,
                                                                const std::optional<std::string>& body,
                                                                bool appliesRules, std::optional<UUID> transactionID,
                                                                bool forcesInspection) {
    const auto scheme = url.scheme();
    const auto host = url.host();
    if (!scheme || !host || (*scheme != "http" && *scheme != "https")) throw URLError(URLError::Code::badURL);
    if (!isHTTPToken(method)) throw ProxyRequestClientError(ProxyRequestClientError::Case::invalidMethod);

    PreparedRequest request;
    request.isSecure = *scheme == "https";
    std::string_view name = *host;
    while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
    request.serverName = std::string(name);
    request.port = url.port() ? std::int64_t(*url.port()) : request.isSecure ? 443 : 80;
    std::string escaped;
    for (const char c : request.serverName) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    request.authority = escaped.find(':') != std::string::npos
                            ? "[" + escaped + "]:" + std::to_string(request.port)
                            : escaped + ":" + std::to_string(request.port);

    HTTPHeaders fields;
    for (const auto& header : headers) {
        if (!isLeftOut(header.name)) fields.add(header.name, header.value);
    }
    fields.add("Host", request.authority);
    fields.add("Connection", "close");
    fields.remove(bypassRulesHeaderName);
    if (!appliesRules) fields.add(std::string(bypassRulesHeaderName), "1");
    fields.remove(inspectHeaderName);
    if (forcesInspection) {
        if (request.isSecure) {
            request.connectHeaders.add(std::string(inspectHeaderName), "1");
        } else {
            fields.add(std::string(inspectHeaderName), "1");
        }
    }
    fields.remove(transactionIDHeaderName);
    if (transactionID) {
        fields.add(std::string(transactionIDHeaderName), transactionID->uuidString());
        // The proof that the id is the program's own: on the CONNECT for a
        // tunnel, so that it never travels inside one.
        auto& proven = request.isSecure ? request.connectHeaders : fields;
        proven.add(std::string(ControlHeaders::clientToken), ControlHeaders::ownClientToken());
    }
    if (body) fields.add("Content-Length", std::to_string(body->size()));

    std::string target;
    if (request.isSecure) {
        target = url.percentEncodedPath().empty() ? "/" : std::string(url.percentEncodedPath());
        if (const auto query = url.percentEncodedQuery()) target += "?" + std::string(*query);
    } else {
        // Absolute form, as a client sends it to a proxy; a fragment is never sent.
        const auto& text = url.absoluteString();
        target = text.substr(0, text.find('#'));
    }
    request.head = HTTPRequestHead{HTTPVersion::http1_1(), std::string(method), std::move(target), std::move(fields)};
    return request;
}

namespace {

// One exchange over a new connection to the listener.
Task<void> exchange(ProxyRequestClient::PreparedRequest request, std::optional<std::string> body,
                    std::shared_ptr<TLSContext> tls, ProxyEndpoint endpoint) {
    auto& loop = EventLoopGroup::shared().next();
    auto completion = std::make_shared<ReplayCompletion>(loop.makePromise<void>());
    ClientBootstrap bootstrap(loop);
    bootstrap.connectTimeout(ProxyRequestClient::connectTimeout);
    bootstrap.channelInitializer([request, body, tls, completion](const ChannelPtr& channel) {
        auto encoder = std::make_shared<HTTPRequestEncoder>();
        auto decoder = std::make_shared<HTTPResponseDecoder>();
        auto validator = std::make_shared<HTTPRequestHeaderValidator>();
        std::shared_ptr<ChannelHandler> last;
        if (request.isSecure) {
            last = std::make_shared<ReplayCONNECTHandler>(request.authority, request.serverName, request.connectHeaders,
                                                          tls, request.head, body,
                                                          ReplayCONNECTHandler::TunnelPhase{encoder, decoder, validator},
                                                          completion);
        } else {
            last = std::make_shared<ReplayResponseHandler>(request.head, body, completion);
        }
        channel->pipeline().addHandlersSync({encoder, decoder, validator, last});
    });
    const auto port = endpoint.port >= 0 && endpoint.port <= 65535 ? std::uint16_t(endpoint.port) : std::uint16_t(0);
    auto connecting = bootstrap.connect(endpoint.host, port);
    const ChannelPtr channel = co_await connecting.get();

    auto timeout = channel->eventLoop().scheduleTask(ProxyRequestClient::exchangeTimeout, [completion, channel] {
        completion->fail(std::make_exception_ptr(URLError(URLError::Code::timedOut)));
        channel->close();
    });
    std::exception_ptr failure;
    try {
        if (VYRE_TASK_IS_CANCELLED()) throw std::system_error(asio::error::operation_aborted);
        co_await awaitOutcome(completion->promise.future(), channel);
    } catch (...) {
        failure = std::current_exception();
    }
    timeout.cancel();
    channel->close();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

Task<void> ProxyRequestClient::send(URL url, std::string method, HeaderPairs headers, std::optional<std::string> body,
                                    ProxyEndpoint endpoint, std::optional<std::string> certificateDER,
                                    bool appliesRules, std::optional<UUID> transactionID, bool forcesInspection) {
    auto request = prepare(url, method, headers, body, appliesRules, transactionID, forcesInspection);
    std::shared_ptr<TLSContext> tls;
    if (request.isSecure) {
        auto configuration = TLSConfiguration::clientDefault();
        configuration.applicationProtocols = {"http/1.1"};
        if (certificateDER) configuration.additionalTrustRoots.push_back(TLSCertificate::fromDER(*certificateDER));
        tls = TLSContext::makeClient(configuration);
    }
    return exchange(std::move(request), std::move(body), std::move(tls), std::move(endpoint));
}

}  // namespace vyre
