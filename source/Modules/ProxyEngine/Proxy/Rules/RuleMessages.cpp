#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Proxy/ExchangeRecord.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"

namespace vyre {

HTTPServerRequestPart* admitRequestPart(ChannelHandlerContext& context, AnyMessage& data, RuleBypass& bypass) {
    auto* part = data.getIf<HTTPServerRequestPart>();
    if (part && part->isHead()) bypass.request = bypassesRules(part->head());
    if (part && !bypass.request) return part;
    context.fireChannelRead(std::move(data));
    return nullptr;
}

HTTPServerResponsePart* admitResponsePart(ChannelHandlerContext& context, AnyMessage& data, Promise<void>& promise,
                                          RuleBypass& bypass, bool channelClosed) {
    auto* part = data.getIf<HTTPServerResponsePart>();
    if (part && part->isHead()) bypass.response = bypassesRules(part->head());
    if (!part || bypass.response) {
        context.write(std::move(data), std::move(promise));
        return nullptr;
    }
    if (channelClosed) {
        promise.fail(closedChannelError());
        return nullptr;
    }
    if (!part->isEnd()) {
        promise.succeed();
        promise = {};
    }
    return part;
}

void forwardCollectedRequest(ChannelHandlerContext& context, HTTPRequestHead head, ByteBuffer body) {
    context.fireChannelRead(HTTPServerRequestPart(std::move(head)));
    if (!body.empty()) context.fireChannelRead(HTTPServerRequestPart(std::move(body)));
    context.fireChannelRead(HTTPServerRequestPart(HTTPEnd{}));
}

SharedBytes sharedBytesOf(ByteBuffer buffer) {
    if (buffer.empty()) return {};
    const auto size = buffer.readableBytes();
    auto holder = std::make_shared<const ByteBuffer>(std::move(buffer));
    const auto* bytes = reinterpret_cast<const char*>(holder->readPointer());
    return SharedBytes::adopting(std::shared_ptr<const char>(holder, bytes), size);
}

bool isEventStream(const HTTPHeaders& headers) {
    constexpr std::string_view eventStream = "text/event-stream";
    const auto type = headers.first("Content-Type");
    return type && equalsIgnoringCase(type->substr(0, eventStream.size()), eventStream);
}

bool isLineStream(const HTTPHeaders& headers) {
    const auto type = headers.first("Content-Type");
    if (!type) return false;
    const auto mediaType = trimWhitespace(type->substr(0, type->find(';')));
    for (const std::string_view lines : {"application/x-ndjson", "application/ndjson", "application/jsonl",
                                         "application/x-jsonl", "application/jsonlines", "application/x-jsonlines",
                                         "application/json-lines"}) {
        if (equalsIgnoringCase(mediaType, lines)) return true;
    }
    return false;
}

void setContentLength(HTTPHeaders& headers, std::size_t length) {
    headers.remove("Transfer-Encoding");
    headers.replaceOrAdd("Content-Length", std::to_string(length));
}

std::string_view listedReasonPhrase(std::int64_t code) {
    // 103 has a phrase of its own in the codec but is not among the listed codes.
    if (code < 100 || code > 599 || code == 103) return {};
    return HTTPResponseStatus::standardReasonPhrase(int(code));
}

RuleStatus ruleStatus(std::int64_t code, std::string_view givenReason) {
    if (code < 100 || code > 999) return {HTTPResponseStatus(500, "Internal Server Error"), true};
    const auto listed = listedReasonPhrase(code);
    return {HTTPResponseStatus(int(code), std::string(listed.empty() ? givenReason : listed)), false};
}

HeaderPairs headerPairs(const HTTPHeaders& headers) {
    HeaderPairs pairs;
    pairs.reserve(headers.size());
    for (const auto& [name, value] : headers) pairs.push_back({name, value});
    return pairs;
}

HTTPHeaders httpHeaders(const HeaderPairs& headers) {
    HTTPHeaders result;
    for (const auto& header : headers) result.add(header.name, header.value);
    return result;
}

SharedBytes recordedBytes(std::string_view bytes, std::size_t limit) {
    const auto kept = bytes.substr(0, limit);
    SharedBytesBuilder record;
    record.reserve(kept.size());
    record.append(kept);
    return record.take();
}

std::exception_ptr closedChannelError() {
    return std::make_exception_ptr(ChannelError(ChannelError::Code::ioOnClosedChannel));
}

}  // namespace vyre
