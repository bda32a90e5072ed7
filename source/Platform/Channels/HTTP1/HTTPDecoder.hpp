#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "Platform/Channels/Core/ByteToMessageHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"

namespace vyre {

namespace detail {
class HTTPMessageParser;

// What both decoders share: an llhttp parser fed from the buffered bytes.
// Chunk lines take extensions as RFC 9112 7.1.1 writes them (any number,
// whitespace before ";" and around "=", quoted values), which llhttp alone
// does not; a chunk line is bounded as a head is.
class HTTPDecoderBase : public ByteToMessageHandler {
protected:
    HTTPDecoderBase(LeftoverStrategy leftover, std::unique_ptr<HTTPMessageParser> parser);
    ~HTTPDecoderBase() override;
    DecodingState decode(ChannelHandlerContext& context, ByteBuffer& buffer) override;
    void decodeLast(ChannelHandlerContext& context, ByteBuffer& buffer, bool seenEOF) override;
    std::unique_ptr<HTTPMessageParser> parser_;
};
}  // namespace detail

// Bound on one message head (request or status line and header fields), and
// on its trailers.
inline constexpr std::size_t kDefaultMaximumHTTPHeadSize = 80 * 1024;

// Server side: bytes in, HTTPServerRequestPart out (head, body pieces sliced
// from the bytes read without copying, end). Pipelined requests come out one
// after the other. A malformed request, or a head past the size bound, fires
// an HTTPParserError (saying whether the head was refused, and with the
// request line when that was whole) and every later byte is ignored; the
// handler that sees the error decides how the connection ends. After a CONNECT or an upgrade
// request nothing more is parsed, and no more is read: the bytes that follow
// stay buffered for the next protocol (see the leftover strategy) until the
// decoder leaves or a final response that refuses the switch has been
// written, after which parsing and reading resume.
// It pairs the responses written through it with the requests it decoded and
// tells the response encoder in front of it which ones answer HEAD, and
// which ones (interim answers too) answer an HTTP/1.0 request.
// A close of the connection while the client may still be sending (a
// request not read to its end, bytes not parsed, or a refused request whose
// rest is ignored) becomes a lingering close, so an answer already written
// is not lost to a reset.
class HTTPRequestDecoder final : public detail::HTTPDecoderBase {
public:
    explicit HTTPRequestDecoder(LeftoverStrategy leftover = LeftoverStrategy::drop,
                                std::size_t maximumHeadSize = kDefaultMaximumHTTPHeadSize);

    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;
    void read(ChannelHandlerContext& context) override;
    void close(ChannelHandlerContext& context, CloseMode mode, Promise<void> promise) override;
    void handlerRemoved(ChannelHandlerContext& context) override;

    // Part of a request head has been read, not its end (a time limit on
    // heads watches this after each read).
    bool isReadingHead() const;

private:
    void releaseHeldRead(ChannelHandlerContext& context);

    struct DecodedRequest {
        bool head = false;    // HEAD: its answer has no body
        bool http10 = false;  // HTTP/1.0: its answer is never chunked
    };

    bool resumeAfterResponse_ = false;
    bool readHeld_ = false;
    std::deque<DecodedRequest> requests_;  // decoded, not answered yet
};

// Client side: bytes in, HTTPClientResponsePart out. It watches the requests
// written through it, so a response to HEAD has no body and a 2xx response to
// CONNECT switches protocols; a 101 with an upgrade does too. Interim (1xx)
// responses other than 101 are passed on or dropped.
class HTTPResponseDecoder final : public detail::HTTPDecoderBase {
public:
    enum class InformationalResponseStrategy { forward, drop };

    explicit HTTPResponseDecoder(LeftoverStrategy leftover = LeftoverStrategy::drop,
                                 InformationalResponseStrategy informational = InformationalResponseStrategy::forward,
                                 std::size_t maximumHeadSize = kDefaultMaximumHTTPHeadSize);

    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;

private:
    std::deque<std::string> requestMethods_;
};

}  // namespace vyre
