#pragma once

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"

namespace vyre {

// How an encoder frames the body of the message in hand (none: there is no
// body, and body parts are dropped).
enum class HTTPBodyFraming { none, raw, chunked };

// Sent by the request decoder, as an outbound user event just before the head
// of a response to a HEAD request, to the response encoder in front of it.
struct HTTPResponseAnswersHEAD {};
// The same before the head of any response (interim ones too) to an HTTP/1.0
// request.
struct HTTPResponseAnswersHTTP10 {};

// Turns the parts of messages with heads of type Head into bytes.
template <class Head>
class HTTPEncoder : public ChannelOutboundHandler {
public:
    explicit HTTPEncoder(bool automaticFraming = true) : automaticFraming_(automaticFraming) {}
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;
    void triggerUserOutboundEvent(ChannelHandlerContext& context, AnyMessage event, Promise<void> promise) override;

private:
    bool automaticFraming_;
    HTTPBodyFraming framing_ = HTTPBodyFraming::none;
    bool chunkOpen_ = false;
    bool nextAnswersHEAD_ = false;
    bool nextAnswersHTTP10_ = false;
};

// Server side: HTTPServerResponsePart in, bytes out. A body is chunked when
// the head says "Transfer-Encoding: chunked"; an HTTP/1.1 response that may
// have a body and names neither Content-Length nor Transfer-Encoding gets
// "transfer-encoding: chunked" added (unless automatic framing is off).
// Responses that carry no body (1xx, 204, 304, and answers to HEAD, which the
// request decoder behind it points out) are written as a head alone, whatever
// their headers announce. Body buffers go out as they are, without a copy.
// An HTTP/1.0 request (the request decoder behind it points it out) gets no
// interim answer, and no chunked body: "chunked" leaves the head and a body
// of unknown length goes as it comes, delimited by the close
// (HTTPServerPipelineHandler closes after it).
// Nothing here validates: the header validators do.
class HTTPResponseEncoder final : public HTTPEncoder<HTTPResponseHead> {
public:
    using HTTPEncoder::HTTPEncoder;
};

// Client side: HTTPClientRequestPart in, bytes out. POST, PUT and PATCH
// requests without Content-Length or Transfer-Encoding are sent chunked.
class HTTPRequestEncoder final : public HTTPEncoder<HTTPRequestHead> {
public:
    using HTTPEncoder::HTTPEncoder;
};

// The serialised head, for tests and for code that writes raw bytes.
ByteBuffer encodeHTTPHead(const HTTPRequestHead& head);
ByteBuffer encodeHTTPHead(const HTTPResponseHead& head);

}  // namespace vyre
