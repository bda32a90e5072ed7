#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Body/StreamingContentDecoder.hpp"
#include "ProxyEngine/Proxy/ReadHolds.hpp"
#include "ProxyEngine/Proxy/Rules/EventStreamSplitter.hpp"
#include "ProxyEngine/Proxy/Rules/MessageCollector.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"
#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

class ConnectionCapture;

// The rewrite rules of a client connection, behind MapLocalHandler and in
// front of BreakpointHandler (HTTPServerRequestPart in and out,
// HTTPServerResponsePart written through it).
//
// Requests: one that a rule with request actions may match is collected
// whole, the engine picks every matching rule on the main thread, and the
// request goes on with their request actions applied, in request order;
// others pass part by part. A body larger than the rules hold
// (RequestCollector) goes on unchanged as it comes, and the transaction says
// so; while requests before it still wait for their rules, the client is not
// read.
//
// Responses, paired with their requests by position (an interim response
// does not use its request up): a response no rule touches passes part by
// part. With rules, header and status actions change the head, which goes
// out at once; a response with body actions is collected whole (up to the
// rules' limit, ResponseCollector), decoded when it carries a content coding,
// rewritten and sent with framing for the body actually sent (uncoded when a
// body action changed it); past the limit the held part and the rest go on
// as the origin sent them, the rules step aside, and the transaction says so.
// An event stream with body actions is decoded and rewritten event by event
// as it streams, and a line-delimited one (NDJSON, JSON lines) line by line,
// each line's end kept. While the rules for a response are asked, the origin is not
// read. Rules that acted and the response the client got (its body cut to
// the capture limit) are recorded on the transaction. A failing event stream
// ends the connection.
// Owns: the requests it collects or asks about, one entry per request it
// forwards (for pairing), and the response in hand.
// Touches: the exchange on each head (read: what bypasses the rules passes
// untouched), the origin leg's read holds (one while a response's rules are
// asked), the capture.
class RewriteHandler final : public ChannelDuplexHandler {
public:
    // The most bytes kept for the record of a streamed or rewritten response
    // unless told (the capture limit).
    static constexpr std::size_t kRecordingLimit = 10 * 1024 * 1024;
    // The most decoded bytes of a collected body; a body that decodes to
    // more is rewritten as it came.
    static constexpr std::size_t kMaximumDecodedBodySize = 64 * 1024 * 1024;
    static constexpr auto kStreamPreviewInterval = std::chrono::milliseconds(100);

    // `targetHost` completes origin-form targets for matching; `origin`
    // ("https://host[:port]") is handed to URL rewriting. `originReads`: the
    // holds on the origin's reads, one taken while a response's rules are asked.
    // `bodyLimit`: the most body bytes of a message held for the rules.
    // `recordLimit`: the most body bytes of the response recorded as sent.
    RewriteHandler(RuleEngines::Handle engines, std::shared_ptr<ConnectionCapture> capture, std::string targetHost,
                   std::optional<std::string> origin, ReadHolds originReads,
                   std::size_t maximumEventSize = EventStreamSplitter::kDefaultMaximumEventSize,
                   std::size_t bodyLimit = RuleBodyLimit::defaultBytes, std::size_t recordLimit = kRecordingLimit);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void read(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;
    void handlerRemoved(ChannelHandlerContext& context) override;

private:
    // What the response side needs of a forwarded request.
    struct PendingRewrite {
        std::optional<UUID> transactionID;
        std::string method;
        std::string url;                          // the target as forwarded
        std::optional<std::string> requestedURL;  // as received, when a rewrite changed it
    };
    // A collected request waiting for its rules, oldest first.
    struct Ask {
        std::uint64_t sequence = 0;
        HTTPRequestHead head;
        ByteBuffer body;
        std::optional<UUID> transactionID;
        std::string matchURL;
        std::optional<std::vector<RewriteRule>> rules;  // set once answered
    };
    struct EventStream {
        StreamingContentDecoder decoder;
        EventStreamSplitter splitter;
    };

    // Requests.
    void collectedRequestEnded(ChannelHandlerContext& context);
    // A request over the body limit goes on once no request before it waits.
    void spillWhenFree(ChannelHandlerContext& context);
    void forwardAnswered(ChannelHandlerContext& context);
    void forward(ChannelHandlerContext& context, Ask ask);
    void recordAppliedRules(const std::vector<RewriteRule>& rules, RewritePhase phase,
                            const std::optional<UUID>& transactionID) const;

    // Responses.
    void handleHead(ChannelHandlerContext& context, HTTPResponseHead head);
    void handleResponseRuleMatch(ChannelHandlerContext& context, std::vector<RewriteRule> rules,
                                 const std::string& method, bool afterWait);
    void handleBody(ChannelHandlerContext& context, ByteBuffer body);
    void handleEnd(ChannelHandlerContext& context, HTTPEnd end, Promise<void> promise);
    void collectResponsePart(ChannelHandlerContext& context, AnyMessage& data, HTTPServerResponsePart& part,
                             Promise<void>& promise);
    // A response over the body limit goes on as it came.
    void stepAsideResponse(ChannelHandlerContext& context);
    void finishResponse();
    void appendToRecord(std::string_view bytes);
    void replayDeferredResponseParts(ChannelHandlerContext& context);
    void rewriteEvents(ChannelHandlerContext& context, std::string_view decoded);
    void writeEvent(ChannelHandlerContext& context, std::string_view event);
    void failEventStream(ChannelHandlerContext& context, std::exception_ptr error, Promise<void> promise);
    void publishModifiedResponse(const HTTPResponseHead& head, std::optional<SharedBytes> body,
                                 const std::vector<RewriteAction>& actions) const;
    static RewriteEngine::Response rewriteCollected(HTTPResponseHead head, ByteBuffer received,
                                                    const std::vector<RewriteAction>& actions);
    void writeRewrittenResponse(ChannelHandlerContext& context, HTTPResponseHead head, ByteBuffer body, HTTPEnd end,
                                Promise<void> promise);

    RuleEngines::Handle engines_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::string targetHost_;
    std::optional<std::string> origin_;
    ReadHolds originReads_;
    RuleBypass bypass_;
    std::size_t maximumEventSize_;
    std::size_t recordLimit_;

    // Request side.
    RequestCollector collector_;
    bool currentNeedsEngine_ = false;
    std::deque<Ask> asks_;
    std::uint64_t nextAskSequence_ = 0;
    std::deque<PendingRewrite> pendingResponses_;

    // Response side.
    std::optional<HTTPResponseHead> currentResponseHead_;  // one that passes (rewritten)
    ResponseCollector responseCollector_;                   // one with body actions
    SharedBytesBuilder responseRecord_;                     // what the client got of one that passes
    std::vector<RewriteRule> responseRules_;
    std::optional<UUID> responseTransactionID_;
    std::string responseMethod_;    // of its request
    std::string responseMatchURL_;  // of its request
    bool responsePassesThrough_ = false;
    // The rules for the response are being asked; the origin's reads are held meanwhile.
    std::optional<ReadHolds::Token> checkingResponseRules_;
    std::deque<std::pair<AnyMessage, Promise<void>>> deferredResponseParts_;
    bool channelClosed_ = false;
    std::optional<EventStream> eventStream_;
    std::optional<std::chrono::steady_clock::time_point> lastStreamPreviewTime_;
};

}  // namespace vyre
