#pragma once

// The program's own outbound HTTP(S) requests (telemetry uploads and the
// like), on the channel layer: one connection per request, TLS with the
// configured verification (full by default: chain and name), answers read
// whole. Proxies are never used (no proxy setting or variable is read) and
// redirects are not followed: a 3xx comes back as it is. Not the proxy's
// upstream client.
//
//     HTTPClient client(EventLoopGroup::shared());
//     HTTPClientRequest request{"POST", "https://api.example.com/2/httpapi"};
//     request.headers.add("Content-Type", "application/json");
//     request.body = text;
//     HTTPClientResponse answer = co_await client.send(std::move(request));
//
// Failures: HTTPClientError (a request that cannot be sent, a time-out, a
// connection that ended before the answer, an answer past the size bound),
// std::system_error from the connect (ECONNREFUSED, ...), TLSError from the
// handshake (an unverified certificate), HTTPParserError from the answer.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Channels/Core/EventLoop.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"
#include "Platform/Foundation/Async.hpp"

namespace vyre {

struct HTTPClientRequest {
    std::string method = "GET";
    // An absolute "http" or "https" URL.
    std::string url;
    // Sent as given; the client adds Host, Content-Length (whenever there is
    // a body or the method is POST, PUT or PATCH) and "Connection: close"
    // unless they are present.
    HTTPHeaders headers;
    std::string body;
    // Replaces the client's time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
};

struct HTTPClientResponse {
    HTTPResponseHead head;
    std::string body;

    int statusCode() const { return head.status.code; }
};

class HTTPClientError : public std::runtime_error {
public:
    enum class Code {
        invalidRequest,    // not an http(s) URL with a host, or a method or header that cannot be sent
        timedOut,          // nothing was received for the whole time-out
        connectionClosed,  // the connection ended before the whole answer
        responseTooLarge,  // the answer's body passed the client's bound
    };
    HTTPClientError(Code code, std::string detail);
    Code code() const { return code_; }

private:
    Code code_;
};

struct HTTPClientConfiguration {
    // Full verification against the system's roots (SSL_CERT_FILE honoured).
    TLSConfiguration tls = TLSConfiguration::clientDefault();
    // The longest wait for the connection or for the next bytes of the answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    std::size_t maximumResponseBodySize = 4 * 1024 * 1024;
};

class HTTPClient {
public:
    using Configuration = HTTPClientConfiguration;

    // `group` must outlive the client and every exchange it starts. Throws
    // TLSError when the TLS library refuses the configuration.
    explicit HTTPClient(EventLoopGroup& group, Configuration configuration = {});

    // Starts the exchange; the future lives on one of the group's loops.
    Future<HTTPClientResponse> execute(HTTPClientRequest request) const;
    // The same, awaited from a coroutine on any executor.
    Task<HTTPClientResponse> send(HTTPClientRequest request) const;

    const Configuration& configuration() const { return configuration_; }

private:
    EventLoopGroup& group_;
    Configuration configuration_;
    std::shared_ptr<TLSContext> tlsContext_;
};

}  // namespace vyre
