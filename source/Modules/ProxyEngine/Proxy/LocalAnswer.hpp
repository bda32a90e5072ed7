#pragma once

// Answers the proxy writes itself, and the text it logs for request targets.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"

namespace vyre {

struct LocalAnswer {
    HTTPResponseHead head;
    std::string body;

    // 502 "Bad Gateway", "Content-Type: text/plain", the body "Bad Gateway".
    static LocalAnswer badGateway();
    // 408 "Request Timeout", "Content-Type: text/plain", "Connection: close",
    // the body "Request Timeout".
    static LocalAnswer requestTimeout();
    // 504 "Gateway Timeout", "Content-Type: text/plain", "Connection: close",
    // the body "Gateway Timeout".
    static LocalAnswer gatewayTimeout();
    // 503 "Service Unavailable", "Content-Type: text/plain", "Connection:
    // close", the body "Service Unavailable".
    static LocalAnswer serviceUnavailable();
    // 502 "Bad Gateway" whose body is `reason` ("text/plain; charset=utf-8").
    static LocalAnswer badGateway(std::string reason);
};

// A request head the decoder refused, and the proxy's answer to it: 414 for a
// request line past the head's bound, 431 for a head past it, 400 for a
// malformed one; each says "Connection: close", with its reason phrase as a
// text body.
struct RefusedRequestHead {
    LocalAnswer answer;
    // What the head showed before the refusal; none when not even its
    // request line was whole, so that no exchange began.
    std::shared_ptr<const HTTPParserError::RequestLine> requestLine;
};

// None for any error but a refused request head (a body's framing included).
std::optional<RefusedRequestHead> refusedRequestHead(const std::exception_ptr& error);

// Writes the head, the body (when not empty) and the end through `context`,
// and ends the connection with a lingering close: the answer goes out, then
// what the client still sends is read and dropped until it ends its side, so
// the answer is not lost to a reset while the client is still sending.
void answerAndClose(ChannelHandlerContext& context, HTTPResponseHead head, std::string body);

// Whether `error` says the process ran out of something an exchange needs
// (memory, a thread, a descriptor): that exchange fails, with a 503, and the
// proxy goes on.
bool isResourceExhaustion(const std::exception_ptr& error);

// A request target (or URL) for the log: without its query and fragment,
// which often carry tokens, and without the user information of its
// authority (a password).
std::string loggableTarget(std::string_view target);

}  // namespace vyre
