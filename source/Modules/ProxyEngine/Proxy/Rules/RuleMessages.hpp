#pragma once

// What the rule handlers share about the messages they hold, build and pass
// on.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Channels/Core/ChannelPipeline.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

// Whether the message in hand each way belongs to an exchange that bypasses
// the rules: each head says so for itself by the exchange it carries
// (ExchangeRecord), and the parts after it follow their head.
struct RuleBypass {
    bool request = false;
    bool response = false;
};

// The start of a rule handler's request read: parts of another kind, or of
// a request that bypasses the rules, go on untouched (nothing is returned).
HTTPServerRequestPart* admitRequestPart(ChannelHandlerContext& context, AnyMessage& data, RuleBypass& bypass);

// The start of a rule handler's response write. Returns the part to handle,
// or nothing when it was dealt with: parts of another kind, or of an exchange
// that bypasses the rules, go on untouched; once the client is gone a part
// fails its promise. A head's or body's promise is completed at once: only
// an end's promise follows the real write.
HTTPServerResponsePart* admitResponsePart(ChannelHandlerContext& context, AnyMessage& data, Promise<void>& promise,
                                          RuleBypass& bypass, bool channelClosed);

// Passes a collected request on: its head, the whole body as one part when
// it holds bytes, and an end without trailers.
void forwardCollectedRequest(ChannelHandlerContext& context, HTTPRequestHead head, ByteBuffer body);

// The bytes of a buffer as SharedBytes, sharing its storage (none copied).
SharedBytes sharedBytesOf(ByteBuffer buffer);

// Whether the first Content-Type names an event stream ("text/event-stream",
// any case, parameters allowed).
bool isEventStream(const HTTPHeaders& headers);

// Whether the first Content-Type names a stream of lines, one JSON value
// each: NDJSON ("application/x-ndjson", "application/ndjson") or JSON lines
// ("application/jsonl", "application/x-jsonl", "application/jsonlines",
// "application/x-jsonlines", "application/json-lines"), any case,
// parameters allowed.
bool isLineStream(const HTTPHeaders& headers);

// Framing from the body actually sent: every Content-Length and
// Transfer-Encoding goes, one Content-Length with `length` comes last.
void setContentLength(HTTPHeaders& headers, std::size_t length);

// A status from a rule or an edit. A listed code takes its standard reason
// phrase (the given one is dropped), any other code the given phrase. Codes
// outside 100...999 cannot be sent: they become 500, and `invalid` says so.
struct RuleStatus {
    HTTPResponseStatus status;
    bool invalid = false;
};
RuleStatus ruleStatus(std::int64_t code, std::string_view givenReason = {});
// The standard reason phrase of a listed code, "" for any other.
std::string_view listedReasonPhrase(std::int64_t code);

HeaderPairs headerPairs(const HTTPHeaders& headers);
HTTPHeaders httpHeaders(const HeaderPairs& headers);

// At most `limit` leading bytes, kept for a record (in captured memory, as
// long as the capture).
SharedBytes recordedBytes(std::string_view bytes, std::size_t limit);

// The error of a write that arrives after the client connection closed.
std::exception_ptr closedChannelError();

}  // namespace vyre
