#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"

#include <charconv>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "Platform/Channels/Core/ChannelPipeline.hpp"

namespace vyre {

namespace {

std::size_t headersSize(const HTTPHeaders& headers) {
    std::size_t size = 2;
    for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
    return size;
}

void appendVersion(ByteBuffer& out, HTTPVersion version) {
    char text[32] = "HTTP/";
    char* end = std::to_chars(text + 5, text + sizeof text, unsigned(version.major)).ptr;
    *end++ = '.';
    end = std::to_chars(end, text + sizeof text, unsigned(version.minor)).ptr;
    out.writeBytes(text, std::size_t(end - text));
}

void appendHeaders(ByteBuffer& out, const HTTPHeaders& headers) {
    for (const auto& [name, value] : headers) {
        out.writeString(name);
        out.writeString(": ");
        out.writeString(value);
        out.writeString("\r\n");
    }
    out.writeString("\r\n");
}

// Chunk sizes go in front of each body buffer; the CRLF that closes a chunk
// rides with the next chunk's size (or the last chunk), so each chunk costs
// one small buffer and the body is never copied.
void writeBody(ChannelHandlerContext& context, HTTPBodyFraming framing, bool& chunkOpen, ByteBuffer body,
               Promise<void> promise) {
    if (framing == HTTPBodyFraming::none) {
        promise.succeed();  // a message without a body: its bytes must not reach the wire
        return;
    }
    if (framing != HTTPBodyFraming::chunked || body.empty()) {
        context.write(std::move(body), std::move(promise));
        return;
    }
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%s%zx\r\n", chunkOpen ? "\r\n" : "", body.readableBytes());
    context.write(ByteBuffer(text, std::size_t(length)));
    context.write(std::move(body), std::move(promise));
    chunkOpen = true;
}

void writeEnd(ChannelHandlerContext& context, HTTPBodyFraming framing, bool& chunkOpen,
              const std::optional<HTTPHeaders>& trailers, Promise<void> promise) {
    if (framing != HTTPBodyFraming::chunked) {
        // An empty write keeps the promise in order with the bytes before it.
        context.write(ByteBuffer(), std::move(promise));
        return;
    }
    auto out = ByteBuffer::allocate(7 + (trailers ? headersSize(*trailers) : 2));
    if (chunkOpen) out.writeString("\r\n");
    out.writeString("0\r\n");
    if (trailers) {
        appendHeaders(out, *trailers);
    } else {
        out.writeString("\r\n");
    }
    chunkOpen = false;
    context.write(std::move(out), std::move(promise));
}

// Takes "chunked" out of the Transfer-Encoding fields (the field goes when
// nothing else is left in it): a body an HTTP/1.0 client cannot unchunk goes
// unchunked.
void removeChunkedCoding(HTTPHeaders& headers) {
    HTTPHeaders kept;
    for (const auto& [name, value] : headers) {
        if (!equalsIgnoringCase(name, "transfer-encoding")) {
            kept.add(name, value);
            continue;
        }
        std::string codings;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            auto coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (coding.empty() || equalsIgnoringCase(coding, "chunked")) continue;
            if (!codings.empty()) codings += ", ";
            codings += coding;
        }
        if (!codings.empty()) kept.add(name, std::move(codings));
    }
    headers = std::move(kept);
}

HTTPBodyFraming bodyFraming(HTTPRequestHead& head, bool automatic, bool, bool) {
    auto& headers = head.headers;
    if (headers.containsToken("transfer-encoding", "chunked")) return HTTPBodyFraming::chunked;
    if (headers.contains("content-length") || headers.contains("transfer-encoding")) return HTTPBodyFraming::raw;
    if (automatic && (head.method == "POST" || head.method == "PUT" || head.method == "PATCH")) {
        headers.add("transfer-encoding", "chunked");
        return HTTPBodyFraming::chunked;
    }
    return HTTPBodyFraming::raw;
}

HTTPBodyFraming bodyFraming(HTTPResponseHead& head, bool automatic, bool answersHEAD, bool answersHTTP10) {
    auto& headers = head.headers;
    if (head.status.code == 101) return HTTPBodyFraming::raw;  // what follows is the new protocol
    // The headers of these describe a body that is never sent.
    if (!head.status.mayHaveResponseBody() || answersHEAD) return HTTPBodyFraming::none;
    if (answersHTTP10) {
        if (headers.containsToken("transfer-encoding", "chunked")) removeChunkedCoding(headers);
        return HTTPBodyFraming::raw;
    }
    if (headers.containsToken("transfer-encoding", "chunked")) return HTTPBodyFraming::chunked;
    if (headers.contains("content-length")) return HTTPBodyFraming::raw;
    if (headers.contains("transfer-encoding")) return HTTPBodyFraming::raw;  // delimited by the close
    if (automatic && head.version >= HTTPVersion::http1_1()) {
        headers.add("transfer-encoding", "chunked");
        return HTTPBodyFraming::chunked;
    }
    return HTTPBodyFraming::raw;
}

}  // namespace

ByteBuffer encodeHTTPHead(const HTTPRequestHead& head) {
    auto out = ByteBuffer::allocate(head.method.size() + head.uri.size() + 12 + headersSize(head.headers));
    out.writeString(head.method);
    out.writeString(" ");
    out.writeString(head.uri);
    out.writeString(" ");
    appendVersion(out, head.version);
    out.writeString("\r\n");
    appendHeaders(out, head.headers);
    return out;
}

ByteBuffer encodeHTTPHead(const HTTPResponseHead& head) {
    auto out = ByteBuffer::allocate(16 + head.status.reasonPhrase.size() + headersSize(head.headers));
    appendVersion(out, head.version);
    char code[16] = " ";  // room for any int
    char* end = std::to_chars(code + 1, code + sizeof code - 1, head.status.code).ptr;
    *end++ = ' ';
    out.writeBytes(code, std::size_t(end - code));
    out.writeString(head.status.reasonPhrase);
    out.writeString("\r\n");
    appendHeaders(out, head.headers);
    return out;
}

template <class Head>
void HTTPEncoder<Head>::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    auto* part = data.getIf<HTTPPart<Head>>();
    if (!part) {
        context.write(std::move(data), std::move(promise));  // bytes written under the codec pass through
        return;
    }
    if (part->isHead()) {
        auto& head = part->head();
        const bool answersHTTP10 = std::exchange(nextAnswersHTTP10_, false);
        framing_ = bodyFraming(head, automaticFraming_, nextAnswersHEAD_, answersHTTP10);
        nextAnswersHEAD_ = false;
        chunkOpen_ = false;
        if constexpr (std::is_same_v<Head, HTTPResponseHead>) {
            if (answersHTTP10 && head.isInformational() && head.status.code != 101) {
                promise.succeed();  // HTTP/1.0 knows no interim answers
                return;
            }
        }
        context.write(encodeHTTPHead(head), std::move(promise));
    } else if (part->isBody()) {
        writeBody(context, framing_, chunkOpen_, std::move(part->body()), std::move(promise));
    } else {
        writeEnd(context, framing_, chunkOpen_, part->end().trailers, std::move(promise));
    }
}

template <class Head>
void HTTPEncoder<Head>::triggerUserOutboundEvent(ChannelHandlerContext& context, AnyMessage event,
                                                 Promise<void> promise) {
    if (event.is<HTTPResponseAnswersHEAD>() || event.is<HTTPResponseAnswersHTTP10>()) {
        if constexpr (std::is_same_v<Head, HTTPResponseHead>) {
            (event.is<HTTPResponseAnswersHEAD>() ? nextAnswersHEAD_ : nextAnswersHTTP10_) = true;
        }
        promise.succeed();
        return;
    }
    context.triggerUserOutboundEvent(std::move(event), std::move(promise));
}

template class HTTPEncoder<HTTPRequestHead>;
template class HTTPEncoder<HTTPResponseHead>;

}  // namespace vyre
