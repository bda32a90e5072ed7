#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "Platform/Channels/Core/ChannelHandler.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ReadHolds.hpp"
#include "ProxyEngine/Proxy/Rules/MessageCollector.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"
#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

class ConnectionCapture;

// The last rule handler, in front of the relay (HTTPServerRequestPart in and
// out, HTTPServerResponsePart written through it): pauses exchanges that a
// breakpoint rule selects until the engine's interception is resolved.
//
// Requests, one at a time in arrival order: one that a request rule may
// match is collected whole and matched on the main thread; a paused request
// goes on rebuilt from its resolution (framing from its body), or is dropped
// by closing the connection without an answer. Others pass part by part. A
// body larger than the rules hold (RequestCollector) goes on unchanged as it
// comes, unpaused, and the transaction says so; while a request before it is
// still held, the client is not read.
//
// Responses, one at a time in arrival order, paired with their requests by
// position: a response that a response rule pauses is collected whole (up
// to the rules' limit, ResponseCollector; an event stream is held at its
// head only) and written as resolved, recording the change on the
// transaction (its body cut to the capture limit); past the limit it goes on
// unpaused as it came, and the transaction says so. Others pass part by part.
// Parts written while a response is matched or held wait, in order, and the
// origin is not read meanwhile (a hold on its reads, which goes with the
// handler).
//
// When the client goes away, interceptions still pending are cancelled in
// the engine and nothing more is forwarded or written.
// Owns: the requests and responses it holds or pauses, one entry per request
// it forwards (for pairing), its pending interceptions.
// Touches: the exchange on each head (read: what bypasses the rules passes
// untouched; a resolved request or response keeps it), the origin leg's read
// holds (one while a response is matched or held), the capture.
class BreakpointHandler final : public ChannelDuplexHandler {
public:
    // `targetHost` completes origin-form targets for matching and is the
    // host the user sees. `originReads`: the holds on the origin's reads, one
    // taken while a response is matched or held.
    // `bodyLimit`: the most body bytes of a message held for the rules (a
    // request's also kept for a response rule to show). `recordLimit`: the
    // most body bytes of an edited response recorded as sent.
    BreakpointHandler(RuleEngines::Handle engines, std::shared_ptr<ConnectionCapture> capture, std::string targetHost,
                      ReadHolds originReads, std::size_t bodyLimit = RuleBodyLimit::defaultBytes,
                      std::size_t recordLimit = 10 * 1024 * 1024);

    void channelRead(ChannelHandlerContext& context, AnyMessage data) override;
    void read(ChannelHandlerContext& context) override;
    void channelInactive(ChannelHandlerContext& context) override;
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override;
    void handlerRemoved(ChannelHandlerContext& context) override;

private:
    // What the response side needs of the request a response answers.
    struct RequestContext {
        std::string method;
        std::string url;  // the target as received
        HeaderPairs headers;
        ByteBuffer body;  // empty: none
        UUID transactionId;
    };
    using RequestContextPtr = std::shared_ptr<RequestContext>;
    struct PendingRequest {
        HTTPRequestHead head;
        ByteBuffer body;
        UUID transactionId;
    };
    struct PendingResponse {
        HTTPResponseHead head;
        ByteBuffer body;  // empty: none
        Promise<void> promise;  // the end's; none for an event stream held at its head
        RequestContextPtr requestContext;
        bool streaming = false;
        std::optional<BreakpointRule> rule;
    };

    // Requests.
    void processNextRequest(ChannelHandlerContext& context);
    void finishRequest(ChannelHandlerContext& context);
    void processRequest(ChannelHandlerContext& context, PendingRequest request);
    void handleRequestMatch(ChannelHandlerContext& context, std::optional<BreakpointRule> rule, PendingRequest request,
                            RequestContextPtr requestContext);
    void forwardResolvedRequest(ChannelHandlerContext& context, const BreakpointResolution& resolution,
                                const HTTPRequestHead& received);
    // Starts passing the request whose head this is: its context for the
    // response side (with `keepsRequest`, its headers) and its id for the relay.
    RequestContextPtr passRequest(const HTTPRequestHead& head, bool keepsRequest, const UUID& transactionId);
    // A request over the body limit goes on once no request before it waits.
    void spillWhenFree(ChannelHandlerContext& context);
    // Responses.
    void takeUpHead(ChannelHandlerContext& context, HTTPResponseHead head);
    void handleResponseHeadMatch(ChannelHandlerContext& context, std::optional<BreakpointRule> rule, bool afterWait);
    void collectResponsePart(ChannelHandlerContext& context, AnyMessage& data, HTTPServerResponsePart& part,
                             Promise<void>& promise);
    // A response over the body limit goes on unpaused, as it came.
    void stepAsideResponse(ChannelHandlerContext& context);
    void processNextResponse(ChannelHandlerContext& context);
    void processResponse(ChannelHandlerContext& context, PendingResponse response);
    void resolveResponse(ChannelHandlerContext& context, PendingResponse response, const UUID& transactionId,
                         const UUID& interceptionId, const Result<BreakpointResolution>& outcome);
    void replayDeferredResponseParts(ChannelHandlerContext& context);
    // The origin is read only while no response is matched or processed.
    void syncResponseReadHold();
    Promise<void> makeResponseCompletionPromise(ChannelHandlerContext& context, Promise<void> writePromise);
    void finishResponse(ChannelHandlerContext& context);
    void writeOriginalResponse(ChannelHandlerContext& context, PendingResponse response, Promise<void> completion,
                               const UUID& transactionId);
    void writeResolvedResponse(ChannelHandlerContext& context, const BreakpointResolution& resolution,
                               PendingResponse response, Promise<void> completion, const UUID& transactionId);

    void recordAppliedRule(const BreakpointRule& rule, BreakpointPhase phase, const UUID& transactionId) const;
    // The breakpoint's rule, and the end of an exchange that will never finish.
    void recordDrop(const BreakpointRule& rule, BreakpointPhase phase, const UUID& transactionId) const;

    RuleEngines::Handle engines_;
    std::shared_ptr<ConnectionCapture> capture_;
    std::string targetHost_;
    ReadHolds originReads_;
    RuleBypass bypass_;
    std::size_t recordLimit_;

    // Request side.
    RequestCollector collector_;
    std::deque<PendingRequest> inboundQueue_;
    bool isProcessingRequest_ = false;
    // A request passing part by part, and its context while its body is
    // kept (up to the body limit).
    bool passingRequest_ = false;
    RequestContextPtr passingContext_;

    // Response side.
    std::optional<HTTPResponseHead> currentResponseHead_;  // taken up, matched or passing
    ResponseCollector responseCollector_;                   // one a rule pauses
    bool checkingResponseRule_ = false;
    ReadHolds::Token responseReadHold_;  // while a response is matched or processed
    RequestContextPtr responseContext_;
    std::optional<BreakpointRule> responseRule_;
    std::deque<std::pair<AnyMessage, Promise<void>>> deferredResponseParts_;
    std::deque<RequestContextPtr> requestContextQueue_;
    std::deque<PendingResponse> outboundQueue_;
    bool isProcessingResponse_ = false;

    std::unordered_set<UUID> pendingInterceptionIds_;
    bool channelClosed_ = false;
};

}  // namespace vyre
