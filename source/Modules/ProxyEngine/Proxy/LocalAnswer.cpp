#include "ProxyEngine/Proxy/LocalAnswer.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

#include "Platform/Channels/Core/Channel.hpp"

namespace vyre {

namespace {

enum class AfterAnswer { keepOpen, close };

// A plain-text answer of the proxy's own, its body framed by its length.
LocalAnswer textAnswer(HTTPResponseStatus status, std::string body, const char* contentType = "text/plain",
                       AfterAnswer after = AfterAnswer::close) {
    LocalAnswer answer{HTTPResponseHead{HTTPVersion::http1_1(), std::move(status), {}}, std::move(body)};
    answer.head.headers.add("Content-Type", contentType);
    answer.head.headers.add("Content-Length", std::to_string(answer.body.size()));
    if (after == AfterAnswer::close) answer.head.headers.add("Connection", "close");
    return answer;
}

}  // namespace

LocalAnswer LocalAnswer::badGateway() {
    return textAnswer(HTTPResponseStatus(502, "Bad Gateway"), "Bad Gateway", "text/plain", AfterAnswer::keepOpen);
}

LocalAnswer LocalAnswer::requestTimeout() {
    return textAnswer(HTTPResponseStatus(408, "Request Timeout"), "Request Timeout");
}

LocalAnswer LocalAnswer::gatewayTimeout() {
    return textAnswer(HTTPResponseStatus(504, "Gateway Timeout"), "Gateway Timeout");
}

LocalAnswer LocalAnswer::serviceUnavailable() {
    return textAnswer(HTTPResponseStatus(503, "Service Unavailable"), "Service Unavailable");
}

bool isResourceExhaustion(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const std::system_error& e) {
        const auto code = e.code();
        if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
        switch (code.value()) {
            case EAGAIN:
            case ENOMEM:
            case EMFILE:
            case ENFILE:
            case ENOBUFS: return true;
            default: return false;
        }
    } catch (...) {
        return false;
    }
}

LocalAnswer LocalAnswer::badGateway(std::string reason) {
    return textAnswer(HTTPResponseStatus(502, "Bad Gateway"), std::move(reason), "text/plain; charset=utf-8",
                      AfterAnswer::keepOpen);
}

std::optional<RefusedRequestHead> refusedRequestHead(const std::exception_ptr& error) {
    int status = 400;
    std::shared_ptr<const HTTPParserError::RequestLine> requestLine;
    try {
        std::rethrow_exception(error);
    } catch (const HTTPParserError& refusal) {
        if (refusal.place() != HTTPParserError::Place::head) return std::nullopt;
        requestLine = refusal.requestLine();
        if (refusal.code() == HTTPParserError::Code::headTooLarge) status = requestLine ? 431 : 414;
    } catch (...) {
        return std::nullopt;
    }
    HTTPResponseStatus line(status);
    std::string reason = line.reasonPhrase;
    return RefusedRequestHead{textAnswer(std::move(line), std::move(reason)), std::move(requestLine)};
}

void answerAndClose(ChannelHandlerContext& context, HTTPResponseHead head, std::string body) {
    context.write(HTTPServerResponsePart(std::move(head)));
    if (!body.empty()) context.write(HTTPServerResponsePart(ByteBuffer(body)));
    context.writeAndFlush(HTTPServerResponsePart(HTTPEnd{}));
    context.close(CloseMode::lingering);
}

std::string loggableTarget(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    // The authority begins after "scheme://" or, in a target without a
    // scheme (a rule's match URL), at the start; an origin-form path has none.
    std::size_t authority = 0;
    const auto slash = target.find('/');
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && scheme < slash) {
        authority = scheme + 3;
    } else if (slash == 0) {
        return std::string(target);
    }
    const auto end = std::min(target.find('/', authority), target.size());
    const auto at = target.substr(authority, end - authority).rfind('@');
    if (at == std::string_view::npos) return std::string(target);
    std::string loggable(target.substr(0, authority));
    loggable += target.substr(authority + at + 1);
    return loggable;
}

}  // namespace vyre
