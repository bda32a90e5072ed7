#include "ProxyEngine/Proxy/Rules/BreakpointHandler.hpp"

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ExchangeRecord.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/OutboundHeadRefusal.hpp"
#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

namespace vyre {

namespace {


// The body a paused exchange shows, sharing the held buffer's storage.
std::optional<SharedBytes> heldBytesOrNone(const ByteBuffer& body) {
    if (body.empty()) return std::nullopt;
    return sharedBytesOf(body);
}

// Whether a resolution's body is the one held (none for an empty one).
bool isHeldBody(const std::optional<SharedBytes>& resolved, const ByteBuffer& held) {
    return resolved ? !held.empty() && resolved->view() == held.readableView() : held.empty();
}

// The edited headers HTTP can carry; the others are left out, since one of
// them would get the whole message refused.
HTTPHeaders sendableHeaders(const HeaderPairs& edited) {
    HTTPHeaders headers;
    for (const auto& header : edited) {
        if (isHTTPToken(header.name) && isValidHeaderValue(header.value)) {
            headers.add(header.name, header.value);
        } else {
            proxyServerLogger().warning("Breakpoint edit: a header HTTP cannot carry was left out");
        }
    }
    return headers;
}

// The transaction a head's exchange names; a paused request or response of
// one that is not captured still needs an id to be shown by.
template <class Head>
UUID transactionIdFor(const Head& head) {
    const auto id = transactionIdOf(head);
    return id ? *id : UUID::random();
}

bool isDrop(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const BreakpointError& breakpointError) {
        return breakpointError.kind() == BreakpointError::Kind::dropped;
    } catch (...) {
        return false;
    }
}

}  // namespace

BreakpointHandler::BreakpointHandler(RuleEngines::Handle engines, std::shared_ptr<ConnectionCapture> capture,
                                     std::string targetHost, ReadHolds originReads, std::size_t bodyLimit,
                                     std::size_t recordLimit)
    : engines_(std::move(engines)),
      capture_(std::move(capture)),
      targetHost_(std::move(targetHost)),
      originReads_(std::move(originReads)),
      recordLimit_(recordLimit),
      collector_(bodyLimit),
      responseCollector_(bodyLimit) {}

void BreakpointHandler::recordAppliedRule(const BreakpointRule& rule, BreakpointPhase phase,
                                          const UUID& transactionId) const {
    if (!capture_) return;
    capture_->ingest().recordAppliedRule(
        AppliedRule{rule.id, rule.name, AppliedRule::Kind::breakpoint,
                    phase == BreakpointPhase::request ? AppliedRule::Phase::request : AppliedRule::Phase::response},
        transactionId);
}

void BreakpointHandler::recordDrop(const BreakpointRule& rule, BreakpointPhase phase, const UUID& transactionId) const {
    recordAppliedRule(rule, phase, transactionId);
    if (capture_) capture_->markFailed(transactionId);
}

// --- requests ---------------------------------------------------------------

void BreakpointHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto* part = admitRequestPart(context, data, bypass_);
    if (!part) return;
    if (part->isHead()) {
        auto& head = part->head();
        const auto matchURL = PatternMatcher::matchTarget(targetHost_, head.uri);
        const bool idle = !isProcessingRequest_ && inboundQueue_.empty();
        if (idle && !engines_.mayPause(matchURL, head.method, BreakpointPhase::request)) {
            // No rule can pause it: it passes as it comes. Its body is kept
            // only for a response a rule may pause.
            const bool keepsRequest = engines_.mayPause(matchURL, head.method, BreakpointPhase::response);
            auto requestContext = passRequest(head, keepsRequest, transactionIdFor(head));
            passingRequest_ = true;
            passingContext_ = keepsRequest ? std::move(requestContext) : nullptr;
            context.fireChannelRead(std::move(data));
            return;
        }
        passingRequest_ = false;
        collector_.begin(std::move(head));
        if (collector_.isOverLimit()) spillWhenFree(context);
        return;
    }
    if (passingRequest_) {
        if (part->isBody() && passingContext_) {
            const auto bytes = part->body().readableView();
            if (passingContext_->body.readableBytes() + bytes.size() > collector_.limit()) {
                // Too large to show with a paused response: none is kept.
                passingContext_->body = ByteBuffer();
                passingContext_.reset();
            } else {
                passingContext_->body.writeString(bytes);
            }
        }
        if (part->isEnd()) {
            passingRequest_ = false;
            passingContext_.reset();
        }
        context.fireChannelRead(std::move(data));
        return;
    }
    switch (collector_.add(context, data, *part)) {
        case RequestCollector::Step::ended: {
            auto [head, body] = collector_.take();
            const auto transactionId = transactionIdFor(head);
            inboundQueue_.push_back(PendingRequest{std::move(head), std::move(body), transactionId});
            processNextRequest(context);
            break;
        }
        case RequestCollector::Step::overLimit: spillWhenFree(context); break;
        case RequestCollector::Step::passed:
        case RequestCollector::Step::held: break;
    }
}

void BreakpointHandler::read(ChannelHandlerContext& context) {
    if (!collector_.holdsRead()) context.read();
}

BreakpointHandler::RequestContextPtr BreakpointHandler::passRequest(const HTTPRequestHead& head, bool keepsRequest,
                                                                    const UUID& transactionId) {
    auto requestContext = std::make_shared<RequestContext>(RequestContext{
        head.method, head.uri, keepsRequest ? headerPairs(head.headers) : HeaderPairs{}, {}, transactionId});
    requestContextQueue_.push_back(requestContext);
    return requestContext;
}

void BreakpointHandler::spillWhenFree(ChannelHandlerContext& context) {
    if (isProcessingRequest_ || !inboundQueue_.empty()) return;  // finishRequest comes back here
    const auto& head = collector_.head();
    const auto matchURL = PatternMatcher::matchTarget(targetHost_, head.uri);
    const auto transactionID = transactionIdFor(head);
    // Held only to keep its place otherwise: then no rule stepped aside.
    std::optional<SteppedAside> report;
    if (engines_.mayPause(matchURL, head.method, BreakpointPhase::request)) {
        report = steppedAside(collector_, AppliedRule::Kind::breakpoint, engines_, targetHost_, transactionID);
    }
    // Its body is too large to show with a paused response.
    passRequest(head, engines_.mayPause(matchURL, head.method, BreakpointPhase::response), transactionID);
    collector_.spill(context, std::move(report), capture_);
}

void BreakpointHandler::processNextRequest(ChannelHandlerContext& context) {
    if (isProcessingRequest_ || channelClosed_ || inboundQueue_.empty()) return;
    auto request = std::move(inboundQueue_.front());
    inboundQueue_.pop_front();
    isProcessingRequest_ = true;
    processRequest(context, std::move(request));
}

void BreakpointHandler::finishRequest(ChannelHandlerContext& context) {
    isProcessingRequest_ = false;
    processNextRequest(context);
    if (!isProcessingRequest_ && inboundQueue_.empty() && collector_.isOverLimit()) spillWhenFree(context);
}

void BreakpointHandler::processRequest(ChannelHandlerContext& context, PendingRequest request) {
    const auto& head = request.head;
    auto requestContext = std::make_shared<RequestContext>(
        RequestContext{head.method, head.uri, headerPairs(head.headers), request.body, request.transactionId});
    auto matchURL = PatternMatcher::matchTarget(targetHost_, head.uri);
    if (!engines_.mayPause(matchURL, head.method, BreakpointPhase::request)) {
        handleRequestMatch(context, std::nullopt, std::move(request), std::move(requestContext));
        return;
    }
    std::weak_ptr<ChannelHandlerContext> weak = context.shared_from_this();
    engines_.breakpointRule(std::move(matchURL), head.method, BreakpointPhase::request, context.eventLoop())
        .whenComplete([weak, request = std::move(request),
                       requestContext = std::move(requestContext)](const Result<std::optional<BreakpointRule>>& answer) mutable {
            auto context = weak.lock();
            if (!context || context->isRemoved()) return;
            dynamic_cast<BreakpointHandler&>(context->handler())
                .handleRequestMatch(*context, answer.isSuccess() ? answer.value() : std::nullopt, std::move(request),
                                    std::move(requestContext));
        });
}

void BreakpointHandler::handleRequestMatch(ChannelHandlerContext& context, std::optional<BreakpointRule> rule,
                                           PendingRequest request, RequestContextPtr requestContext) {
    if (channelClosed_) return;
    if (!rule) {
        requestContextQueue_.push_back(std::move(requestContext));
        forwardCollectedRequest(context, std::move(request.head), std::move(request.body));
        finishRequest(context);
        return;
    }
    proxyServerLogger().info("Breakpoint hit for " + request.head.method + " " + loggableTarget(request.head.uri));
    const auto interceptionId = UUID::random();
    pendingInterceptionIds_.insert(interceptionId);
    BreakpointInterception interception;
    interception.id = interceptionId;
    interception.transactionId = request.transactionId;
    interception.phase = BreakpointPhase::request;
    interception.matchedRule = *rule;
    interception.method = request.head.method;
    interception.url = request.head.uri;
    interception.host = targetHost_;
    interception.headers = requestContext->headers;
    interception.body = heldBytesOrNone(request.body);
    // A held request keeps its handler (through the context) until resolved.
    engines_.intercept(std::move(interception), context.eventLoop())
        .whenComplete([context = context.shared_from_this(), rule = std::move(*rule), request = std::move(request),
                       requestContext = std::move(requestContext),
                       interceptionId](const Result<BreakpointResolution>& outcome) mutable {
            auto& self = dynamic_cast<BreakpointHandler&>(context->handler());
            self.pendingInterceptionIds_.erase(interceptionId);
            if (!outcome.isSuccess()) {
                proxyServerLogger().warning("Breakpoint cancelled: " + describeError(outcome.error()));
                if (self.channelClosed_) return;
                // While the client is there, only a drop fails an interception.
                self.recordDrop(rule, BreakpointPhase::request, request.transactionId);
                context->close();
                return;
            }
            if (self.channelClosed_) return;
            self.recordAppliedRule(rule, BreakpointPhase::request, request.transactionId);
            self.requestContextQueue_.push_back(std::move(requestContext));
            self.forwardResolvedRequest(*context, outcome.value(), request.head);
            self.finishRequest(*context);
        });
}

void BreakpointHandler::forwardResolvedRequest(ChannelHandlerContext& context, const BreakpointResolution& resolution,
                                               const HTTPRequestHead& received) {
    HTTPRequestHead head{received.version, resolution.method, resolution.url, sendableHeaders(resolution.headers),
                         received.attachment};
    const auto body = resolution.body ? resolution.body->view() : std::string_view();
    setContentLength(head.headers, body.size());
    if (received.isKeepAlive() && !head.headers.contains("Connection")) head.headers.add("Connection", "keep-alive");
    forwardCollectedRequest(context, std::move(head), ByteBuffer(body));
}

// --- responses --------------------------------------------------------------

void BreakpointHandler::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    auto* part = admitResponsePart(context, data, promise, bypass_, channelClosed_);
    if (!part) return;
    if (checkingResponseRule_ || isProcessingResponse_) {
        deferredResponseParts_.emplace_back(std::move(data), std::move(promise));
        return;
    }
    if (part->isHead()) {
        takeUpHead(context, std::move(part->head()));
    } else if (responseCollector_.isBusy()) {
        collectResponsePart(context, data, *part, promise);
    } else if (part->isBody()) {
        context.write(std::move(data));
    } else {
        currentResponseHead_.reset();
        context.write(std::move(data), std::move(promise));
    }
}

void BreakpointHandler::takeUpHead(ChannelHandlerContext& context, HTTPResponseHead head) {
    const int code = head.status.code;
    const bool final = code >= 200 || code == 101;
    responseContext_ = requestContextQueue_.empty() ? nullptr : requestContextQueue_.front();
    if (final && !requestContextQueue_.empty()) requestContextQueue_.pop_front();
    currentResponseHead_ = std::move(head);
    const auto matchURL = responseContext_ ? PatternMatcher::matchTarget(targetHost_, responseContext_->url) : targetHost_;
    const std::string method = responseContext_ ? responseContext_->method : "";
    if (!final || code == 101 || !engines_.mayPause(matchURL, method, BreakpointPhase::response)) {
        handleResponseHeadMatch(context, std::nullopt, false);
        return;
    }
    // Nothing of the response is read meanwhile: the parts that came wait here.
    checkingResponseRule_ = true;
    syncResponseReadHold();
    std::weak_ptr<ChannelHandlerContext> weak = context.shared_from_this();
    engines_.breakpointRule(matchURL, method, BreakpointPhase::response, context.eventLoop())
        .whenComplete([weak](const Result<std::optional<BreakpointRule>>& answer) {
            auto context = weak.lock();
            if (!context || context->isRemoved()) return;
            dynamic_cast<BreakpointHandler&>(context->handler())
                .handleResponseHeadMatch(*context, answer.isSuccess() ? answer.value() : std::nullopt, true);
        });
}

void BreakpointHandler::handleResponseHeadMatch(ChannelHandlerContext& context, std::optional<BreakpointRule> rule,
                                                bool afterWait) {
    if (channelClosed_ || !currentResponseHead_) return;
    checkingResponseRule_ = false;
    responseRule_ = rule;
    if (rule && isEventStream(currentResponseHead_->headers)) {
        // Held at its head; the events follow once it has gone on.
        outboundQueue_.push_back(
            PendingResponse{*currentResponseHead_, {}, {}, responseContext_, true, std::move(rule)});
        processNextResponse(context);
        syncResponseReadHold();
        replayDeferredResponseParts(context);
        context.flush();
        return;
    }
    if (rule) {
        // Held whole (up to the rules' limit) until it is resolved.
        responseCollector_.begin(std::move(*currentResponseHead_));
        currentResponseHead_.reset();
        if (responseCollector_.isOverLimit()) stepAsideResponse(context);
    } else {
        // From here only the head's presence counts for a response that passes.
        context.write(HTTPServerResponsePart(std::move(*currentResponseHead_)));
    }
    syncResponseReadHold();
    replayDeferredResponseParts(context);
    if (afterWait) context.flush();
}

void BreakpointHandler::collectResponsePart(ChannelHandlerContext& context, AnyMessage& data,
                                            HTTPServerResponsePart& part, Promise<void>& promise) {
    switch (responseCollector_.add(context, data, part, promise)) {
        case ResponseCollector::Step::ended: {
            auto [head, body] = responseCollector_.take();
            outboundQueue_.push_back(PendingResponse{std::move(head), std::move(body), std::move(promise),
                                                     responseContext_, false, responseRule_});
            processNextResponse(context);
            break;
        }
        case ResponseCollector::Step::overLimit: stepAsideResponse(context); break;
        case ResponseCollector::Step::passed:
        case ResponseCollector::Step::held: break;
    }
}

void BreakpointHandler::stepAsideResponse(ChannelHandlerContext& context) {
    // Too large to show and hold: it goes on unpaused, as it came.
    const auto& request = responseContext_;
    SteppedAside report{true,
                        AppliedRule::Kind::breakpoint,
                        {responseRule_ ? responseRule_->name : std::string()},
                        request ? request->method : std::string(),
                        request ? PatternMatcher::matchTarget(targetHost_, request->url) : targetHost_,
                        request ? std::optional(request->transactionId) : std::nullopt,
                        responseCollector_.limit()};
    responseRule_.reset();
    responseCollector_.spill(context, std::move(report), capture_);
}

void BreakpointHandler::processNextResponse(ChannelHandlerContext& context) {
    if (isProcessingResponse_ || channelClosed_ || outboundQueue_.empty()) return;
    auto response = std::move(outboundQueue_.front());
    outboundQueue_.pop_front();
    isProcessingResponse_ = true;
    syncResponseReadHold();
    processResponse(context, std::move(response));
}

void BreakpointHandler::processResponse(ChannelHandlerContext& context, PendingResponse response) {
    const auto& requestContext = response.requestContext;
    const UUID transactionId = requestContext ? requestContext->transactionId : transactionIdFor(response.head);
    if (channelClosed_) {
        response.promise.fail(closedChannelError());
        return;
    }
    if (!response.rule) {
        auto completion = makeResponseCompletionPromise(context, response.promise);
        writeOriginalResponse(context, std::move(response), std::move(completion), transactionId);
        return;
    }
    const std::string method = requestContext ? requestContext->method : "";
    const std::string url = requestContext ? requestContext->url : "";
    proxyServerLogger().info("Response breakpoint hit for " + method + " " + loggableTarget(url));
    const auto interceptionId = UUID::random();
    pendingInterceptionIds_.insert(interceptionId);
    BreakpointInterception interception;
    interception.id = interceptionId;
    interception.transactionId = transactionId;
    interception.phase = BreakpointPhase::response;
    interception.matchedRule = *response.rule;
    interception.method = method;
    interception.url = url;
    interception.host = targetHost_;
    interception.headers = headerPairs(response.head.headers);
    interception.body = heldBytesOrNone(response.body);  // the held bytes, not a copy
    interception.statusCode = std::uint64_t(response.head.status.code);
    interception.statusMessage = response.head.status.reasonPhrase;
    if (requestContext) {
        interception.requestHeaders = requestContext->headers;
        interception.requestBody = heldBytesOrNone(requestContext->body);
    }
    // A held response keeps its handler (through the context) until resolved.
    engines_.intercept(std::move(interception), context.eventLoop())
        .whenComplete([context = context.shared_from_this(), response = std::move(response), transactionId,
                       interceptionId](const Result<BreakpointResolution>& outcome) mutable {
            dynamic_cast<BreakpointHandler&>(context->handler())
                .resolveResponse(*context, std::move(response), transactionId, interceptionId, outcome);
        });
}

void BreakpointHandler::resolveResponse(ChannelHandlerContext& context, PendingResponse response,
                                        const UUID& transactionId, const UUID& interceptionId,
                                        const Result<BreakpointResolution>& outcome) {
    pendingInterceptionIds_.erase(interceptionId);
    if (!outcome.isSuccess()) {
        proxyServerLogger().warning("Response breakpoint cancelled: " + describeError(outcome.error()));
        if (channelClosed_) {
            response.promise.fail(closedChannelError());
            return;
        }
        if (isDrop(outcome.error())) {
            // Nothing more goes out on this connection.
            recordDrop(*response.rule, BreakpointPhase::response, transactionId);
            response.promise.fail(closedChannelError());
            context.close();
            return;
        }
        auto completion = makeResponseCompletionPromise(context, response.promise);
        writeOriginalResponse(context, std::move(response), std::move(completion), transactionId);
        return;
    }
    if (channelClosed_) {
        response.promise.fail(closedChannelError());
        return;
    }
    const auto& resolution = outcome.value();
    recordAppliedRule(*response.rule, BreakpointPhase::response, transactionId);
    const auto& head = response.head;
    const std::int64_t effectiveCode =
        resolution.statusCode ? std::int64_t(std::min<std::uint64_t>(*resolution.statusCode, 1000)) : head.status.code;
    const bool unchanged = effectiveCode == head.status.code && resolution.headers == headerPairs(head.headers) &&
                           isHeldBody(resolution.body, response.body);
    if (!unchanged && capture_) {
        const auto sent = resolution.statusCode ? ruleStatus(effectiveCode, resolution.statusMessage.value_or("")).status
                                                : head.status;
        std::optional<SharedBytes> recorded;
        if (resolution.body) {
            recorded = resolution.body->size() <= recordLimit_ ? *resolution.body
                                                               : recordedBytes(resolution.body->view(), recordLimit_);
        }
        capture_->ingest().setModifiedResponse(
            ModifiedResponse{sent.code, resolution.statusMessage.value_or(head.status.reasonPhrase), resolution.headers,
                             std::move(recorded)},
            transactionId);
    }
    auto completion = makeResponseCompletionPromise(context, response.promise);
    writeResolvedResponse(context, resolution, std::move(response), std::move(completion), transactionId);
}

Promise<void> BreakpointHandler::makeResponseCompletionPromise(ChannelHandlerContext& context,
                                                               Promise<void> writePromise) {
    auto completion = context.eventLoop().makePromise<void>();
    std::weak_ptr<ChannelHandlerContext> weak = context.shared_from_this();
    completion.future().whenComplete([writePromise, weak](const Result<void>& result) {
        writePromise.complete(result);
        auto context = weak.lock();
        if (!context) return;
        // Never inline: the write that completed may still be on the stack.
        context->eventLoop().execute([weak] {
            auto context = weak.lock();
            if (!context || context->isRemoved()) return;
            dynamic_cast<BreakpointHandler&>(context->handler()).finishResponse(*context);
        });
    });
    return completion;
}

void BreakpointHandler::finishResponse(ChannelHandlerContext& context) {
    isProcessingResponse_ = false;
    processNextResponse(context);
    syncResponseReadHold();
    replayDeferredResponseParts(context);
    context.flush();
}

void BreakpointHandler::writeOriginalResponse(ChannelHandlerContext& context, PendingResponse response,
                                              Promise<void> completion, const UUID& transactionId) {
    if (response.streaming) {
        writeOutboundPart(HTTPServerResponsePart(std::move(response.head)), context, transactionId,
                          std::move(completion), capture_);
        context.flush();
        return;
    }
    writeOutboundPart(HTTPServerResponsePart(std::move(response.head)), context, transactionId, {}, capture_);
    if (!response.body.empty()) context.write(HTTPServerResponsePart(std::move(response.body)));
    context.write(HTTPServerResponsePart(HTTPEnd{}), std::move(completion));
    context.flush();
}

void BreakpointHandler::writeResolvedResponse(ChannelHandlerContext& context, const BreakpointResolution& resolution,
                                              PendingResponse response, Promise<void> completion,
                                              const UUID& transactionId) {
    const auto& received = response.head;
    HTTPResponseStatus status = received.status;
    if (resolution.statusCode) {
        const auto code = std::int64_t(std::min<std::uint64_t>(*resolution.statusCode, 1000));
        auto [built, invalid] = ruleStatus(code, resolution.statusMessage.value_or(""));
        if (invalid) {
            proxyServerLogger().warning("Breakpoint edit has status code " + std::to_string(*resolution.statusCode) +
                                        ", which HTTP cannot carry; answering 500");
        }
        status = std::move(built);
    }
    HTTPResponseHead head{received.version, std::move(status), sendableHeaders(resolution.headers),
                          received.attachment};
    if (response.streaming) {
        head.headers.remove("Content-Length");
        if (const auto transferEncoding = received.headers.first("Transfer-Encoding")) {
            head.headers.replaceOrAdd("Transfer-Encoding", std::string(*transferEncoding));
        }
        writeOutboundPart(HTTPServerResponsePart(std::move(head)), context, transactionId, std::move(completion),
                          capture_);
        context.flush();
        return;
    }
    // The held bytes go as they are unless the edit changed them.
    ByteBuffer body = isHeldBody(resolution.body, response.body)
                          ? std::move(response.body)
                          : ByteBuffer(resolution.body ? resolution.body->view() : std::string_view());
    setContentLength(head.headers, body.readableBytes());
    writeOutboundPart(HTTPServerResponsePart(std::move(head)), context, transactionId, {}, capture_);
    if (!body.empty()) context.write(HTTPServerResponsePart(std::move(body)));
    context.write(HTTPServerResponsePart(HTTPEnd{}), std::move(completion));
    context.flush();
}

void BreakpointHandler::replayDeferredResponseParts(ChannelHandlerContext& context) {
    while (!checkingResponseRule_ && !isProcessingResponse_ && !channelClosed_ && !deferredResponseParts_.empty()) {
        auto [part, promise] = std::move(deferredResponseParts_.front());
        deferredResponseParts_.pop_front();
        write(context, std::move(part), std::move(promise));
    }
}

void BreakpointHandler::syncResponseReadHold() {
    const bool holds = !channelClosed_ && (checkingResponseRule_ || isProcessingResponse_);
    if (!holds) {
        responseReadHold_.release();
    } else if (!responseReadHold_) {
        responseReadHold_ = originReads_.hold();
    }
}

// --- both sides ---------------------------------------------------------------

void BreakpointHandler::handlerRemoved(ChannelHandlerContext&) {
    // A paused response keeps the handler alive: its hold goes with the pipeline.
    responseReadHold_.release();
}

void BreakpointHandler::channelInactive(ChannelHandlerContext& context) {
    channelClosed_ = true;
    syncResponseReadHold();
    inboundQueue_.clear();
    requestContextQueue_.clear();
    responseCollector_.drop();
    auto outbound = std::move(outboundQueue_);
    outboundQueue_.clear();
    for (auto& response : outbound) response.promise.fail(closedChannelError());
    auto deferred = std::move(deferredResponseParts_);
    deferredResponseParts_.clear();
    for (auto& [part, promise] : deferred) promise.fail(closedChannelError());
    if (!pendingInterceptionIds_.empty()) {
        engines_.cancelInterceptions({pendingInterceptionIds_.begin(), pendingInterceptionIds_.end()});
        pendingInterceptionIds_.clear();
    }
    context.fireChannelInactive();
}

}  // namespace vyre
