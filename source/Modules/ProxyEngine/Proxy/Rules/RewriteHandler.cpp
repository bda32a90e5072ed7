#include "ProxyEngine/Proxy/Rules/RewriteHandler.hpp"

#include <algorithm>

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ExchangeRecord.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/OutboundHeadRefusal.hpp"
#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"

namespace vyre {

namespace {


bool isBodyAction(const RewriteAction& action) {
    return action.type == RewriteActionType::replaceBody || action.type == RewriteActionType::modifyBody;
}

// Whether an action of `phase` changes anything in that phase.
bool acts(const RewriteAction& action, RewritePhase phase) {
    if (action.phase != phase) return false;
    switch (action.type) {
        case RewriteActionType::addHeader:
        case RewriteActionType::removeHeader:
        case RewriteActionType::modifyHeader: return !action.headerName.empty();
        case RewriteActionType::replaceBody: return true;
        case RewriteActionType::modifyBody: return !action.findPattern.empty();
        case RewriteActionType::modifyURL: return phase == RewritePhase::request && !action.findPattern.empty();
        case RewriteActionType::setStatusCode:
            return phase == RewritePhase::response && action.statusCode >= 100 && action.statusCode <= 599;
    }
    return false;
}

// The actions of every rule, rule after rule, that pass `keep`.
template <class Keep>
std::vector<RewriteAction> actionsOf(const std::vector<RewriteRule>& rules, Keep keep) {
    std::vector<RewriteAction> actions;
    for (const auto& rule : rules) {
        for (const auto& action : rule.actions) {
            if (keep(action)) actions.push_back(action);
        }
    }
    return actions;
}

std::vector<RewriteAction> actingResponseActions(const std::vector<RewriteRule>& rules) {
    return actionsOf(rules, [](const RewriteAction& action) { return acts(action, RewritePhase::response); });
}

std::optional<ByteBuffer> collectedBodyOrNone(ByteBuffer bytes) {
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

std::string_view viewOf(const std::optional<ByteBuffer>& body) {
    return body ? body->readableView() : std::string_view();
}

// A streamed message keeps the framing its sender gave it: header actions
// on Content-Length or Transfer-Encoding are undone.
void keepFraming(HTTPHeaders& rewritten, const HTTPHeaders& original) {
    auto framing = [](const HTTPHeaders& headers) {
        std::vector<HTTPHeaders::Field> fields;
        for (const auto& field : headers) {
            if (equalsIgnoringCase(field.first, "Content-Length") || equalsIgnoringCase(field.first, "Transfer-Encoding"))
                fields.push_back(field);
        }
        return fields;
    };
    const auto before = framing(original);
    if (framing(rewritten) == before) return;
    rewritten.remove("Content-Length");
    rewritten.remove("Transfer-Encoding");
    for (const auto& [name, value] : before) rewritten.add(name, value);
}

bool hasContentCoding(const HTTPHeaders& headers) {
    for (const auto value : headers.values("Content-Encoding")) {
        const auto trimmed = trimWhitespace(value);
        if (!trimmed.empty() && !equalsIgnoringCase(trimmed, "identity")) return true;
    }
    return false;
}

// What a stream under body actions is cut into to be rewritten as it comes:
// events, lines, or nothing (it is collected whole).
std::optional<EventStreamSplitter::Unit> streamUnitOf(const HTTPHeaders& headers) {
    if (isEventStream(headers)) return EventStreamSplitter::Unit::event;
    if (isLineStream(headers)) return EventStreamSplitter::Unit::line;
    return std::nullopt;
}

std::vector<std::string> contentCodings(const HTTPHeaders& headers) {
    std::vector<std::string> values;
    for (const auto value : headers.values("Content-Encoding")) values.emplace_back(value);
    return values;
}

}  // namespace

RewriteHandler::RewriteHandler(RuleEngines::Handle engines, std::shared_ptr<ConnectionCapture> capture,
                               std::string targetHost, std::optional<std::string> origin,
                               ReadHolds originReads, std::size_t maximumEventSize,
                               std::size_t bodyLimit, std::size_t recordLimit)
    : engines_(std::move(engines)),
      capture_(std::move(capture)),
      targetHost_(std::move(targetHost)),
      origin_(std::move(origin)),
      originReads_(std::move(originReads)),
      maximumEventSize_(maximumEventSize),
      recordLimit_(recordLimit),
      collector_(bodyLimit),
      responseCollector_(bodyLimit) {}

// --- requests ---------------------------------------------------------------

void RewriteHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    auto* part = admitRequestPart(context, data, bypass_);
    if (!part) return;
    if (part->isHead()) {
        auto& head = part->head();
        const std::string matchURL = PatternMatcher::matchTarget(targetHost_, head.uri);
        currentNeedsEngine_ = engines_.mayRewrite(std::span(&matchURL, 1), head.method, RewritePhase::request);
        if (!currentNeedsEngine_ && asks_.empty()) {
            // No rule can act: it passes as it comes.
            pendingResponses_.push_back({transactionIdOf(head), head.method, head.uri, std::nullopt});
            context.fireChannelRead(std::move(data));
            return;
        }
        collector_.begin(std::move(head));
        if (collector_.isOverLimit()) spillWhenFree(context);
        return;
    }
    switch (collector_.add(context, data, *part)) {
        case RequestCollector::Step::ended: collectedRequestEnded(context); break;
        case RequestCollector::Step::overLimit: spillWhenFree(context); break;
        case RequestCollector::Step::passed:
        case RequestCollector::Step::held: break;
    }
}

void RewriteHandler::read(ChannelHandlerContext& context) {
    if (!collector_.holdsRead()) context.read();
}

void RewriteHandler::spillWhenFree(ChannelHandlerContext& context) {
    if (!asks_.empty()) return;  // forwardAnswered comes back here
    const auto& head = collector_.head();
    const auto transactionID = transactionIdOf(head);
    pendingResponses_.push_back({transactionID, head.method, head.uri, std::nullopt});
    // Held only to keep its place otherwise: then no rule stepped aside.
    std::optional<SteppedAside> report;
    if (currentNeedsEngine_) {
        report = steppedAside(collector_, AppliedRule::Kind::rewrite, engines_, targetHost_, transactionID);
    }
    collector_.spill(context, std::move(report), capture_);
}

void RewriteHandler::collectedRequestEnded(ChannelHandlerContext& context) {
    Ask ask;
    ask.sequence = nextAskSequence_++;
    std::tie(ask.head, ask.body) = collector_.take();
    ask.transactionID = transactionIdOf(ask.head);
    ask.matchURL = PatternMatcher::matchTarget(targetHost_, ask.head.uri);
    if (!currentNeedsEngine_) {
        // Waits only for the requests before it.
        ask.rules.emplace();
        asks_.push_back(std::move(ask));
        forwardAnswered(context);
        return;
    }
    const auto sequence = ask.sequence;
    auto asking = engines_.rewriteRules({ask.matchURL}, ask.head.method, context.eventLoop());
    asks_.push_back(std::move(ask));
    std::weak_ptr<ChannelHandlerContext> weak = context.shared_from_this();
    asking.whenComplete([weak, sequence](const Result<std::vector<RewriteRule>>& answer) {
        auto context = weak.lock();
        if (!context || context->isRemoved()) return;
        auto& self = dynamic_cast<RewriteHandler&>(context->handler());
        for (auto& ask : self.asks_) {
            if (ask.sequence != sequence) continue;
            ask.rules = answer.isSuccess() ? answer.value() : std::vector<RewriteRule>{};
            break;
        }
        self.forwardAnswered(*context);
    });
}

void RewriteHandler::forwardAnswered(ChannelHandlerContext& context) {
    while (!asks_.empty() && asks_.front().rules) {
        auto ask = std::move(asks_.front());
        asks_.pop_front();
        forward(context, std::move(ask));
    }
    if (asks_.empty() && collector_.isOverLimit()) spillWhenFree(context);
}

void RewriteHandler::forward(ChannelHandlerContext& context, Ask ask) {
    const auto actions =
        actionsOf(*ask.rules, [](const RewriteAction& action) { return action.phase == RewritePhase::request; });
    if (actions.empty()) {
        pendingResponses_.push_back({ask.transactionID, ask.head.method, ask.head.uri, std::nullopt});
        forwardCollectedRequest(context, std::move(ask.head), std::move(ask.body));
        return;
    }
    if (proxyServerLogger().isEnabled(LogLevel::info)) {
        proxyServerLogger().info("Rewrite: applying " + std::to_string(actions.size()) + " request action(s) to " +
                                 ask.head.method + " " + loggableTarget(ask.matchURL));
    }
    const std::string method = ask.head.method;
    const std::string receivedTarget = ask.head.uri;
    auto rewritten = RewriteEngine::applyRequestActions(
        actions, {std::move(ask.head), collectedBodyOrNone(std::move(ask.body))}, origin_);
    recordAppliedRules(*ask.rules, RewritePhase::request, ask.transactionID);
    auto& headers = rewritten.head.headers;
    ByteBuffer body = rewritten.body ? std::move(*rewritten.body) : ByteBuffer();
    if (!body.empty() || headers.contains("Content-Length") || headers.contains("Transfer-Encoding")) {
        setContentLength(headers, body.readableBytes());
    }
    pendingResponses_.push_back({ask.transactionID, method, rewritten.head.uri,
                                 receivedTarget != rewritten.head.uri ? std::optional(receivedTarget) : std::nullopt});
    forwardCollectedRequest(context, std::move(rewritten.head), std::move(body));
}

void RewriteHandler::recordAppliedRules(const std::vector<RewriteRule>& rules, RewritePhase phase,
                                        const std::optional<UUID>& transactionID) const {
    if (!transactionID || !capture_) return;
    for (const auto& rule : rules) {
        const bool acted = std::any_of(rule.actions.begin(), rule.actions.end(),
                                       [phase](const RewriteAction& action) { return acts(action, phase); });
        if (!acted) continue;
        capture_->ingest().recordAppliedRule(
            AppliedRule{rule.id, rule.name, AppliedRule::Kind::rewrite,
                        phase == RewritePhase::request ? AppliedRule::Phase::request : AppliedRule::Phase::response},
            *transactionID);
    }
}

// --- responses --------------------------------------------------------------

void RewriteHandler::write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) {
    auto* part = admitResponsePart(context, data, promise, bypass_, channelClosed_);
    if (!part) return;
    if (checkingResponseRules_) {
        deferredResponseParts_.emplace_back(std::move(data), std::move(promise));
        return;
    }
    if (part->isHead()) {
        handleHead(context, std::move(part->head()));
    } else if (responseCollector_.isBusy()) {
        collectResponsePart(context, data, *part, promise);
    } else if (part->isBody()) {
        handleBody(context, std::move(part->body()));
    } else {
        handleEnd(context, std::move(part->end()), std::move(promise));
    }
}

void RewriteHandler::handleHead(ChannelHandlerContext& context, HTTPResponseHead head) {
    const bool informational = head.status.code < 200 && head.status.code != 101;
    std::optional<PendingRewrite> pending;
    if (!pendingResponses_.empty()) {
        pending = pendingResponses_.front();
        if (!informational) pendingResponses_.pop_front();
    }
    responseTransactionID_ = pending ? pending->transactionID : std::nullopt;
    currentResponseHead_ = std::move(head);
    responseRecord_.clear();
    lastStreamPreviewTime_.reset();
    std::vector<std::string> matchURLs{PatternMatcher::matchTarget(targetHost_, pending ? pending->url : "")};
    if (pending && pending->requestedURL) matchURLs.push_back(PatternMatcher::matchTarget(targetHost_, *pending->requestedURL));
    std::string method = pending ? pending->method : "";
    if (!engines_.mayRewrite(matchURLs, method, RewritePhase::response)) {
        handleResponseRuleMatch(context, {}, method, false);
        return;
    }
    responseMatchURL_ = matchURLs.front();  // for a notice, should a rule step aside
    // Nothing of the response is read meanwhile: the parts that came wait here.
    checkingResponseRules_.emplace(originReads_.hold());
    std::weak_ptr<ChannelHandlerContext> weak = context.shared_from_this();
    engines_.rewriteRules(std::move(matchURLs), method, context.eventLoop())
        .whenComplete([weak, method](const Result<std::vector<RewriteRule>>& answer) {
            auto context = weak.lock();
            if (!context || context->isRemoved()) return;
            dynamic_cast<RewriteHandler&>(context->handler())
                .handleResponseRuleMatch(*context, answer.isSuccess() ? answer.value() : std::vector<RewriteRule>{},
                                         method, true);
        });
}

void RewriteHandler::handleResponseRuleMatch(ChannelHandlerContext& context, std::vector<RewriteRule> rules,
                                             const std::string& method, bool afterWait) {
    if (channelClosed_ || !currentResponseHead_) return;
    checkingResponseRules_.reset();
    responseRules_ = std::move(rules);
    if (!responseRules_.empty()) responseMethod_ = method;
    const auto acting = actingResponseActions(responseRules_);
    const bool hasBodyAction = std::any_of(acting.begin(), acting.end(), isBodyAction);
    const auto& head = *currentResponseHead_;
    const auto streamUnit = streamUnitOf(head.headers);
    const bool streamed = streamUnit.has_value();
    // HEAD answers, interim answers, 204 and 304 carry no body to rewrite.
    const bool mayHaveBody = method != "HEAD" && head.status.mayHaveResponseBody();
    eventStream_.reset();
    if (mayHaveBody && streamed && hasBodyAction) {
        try {
            eventStream_.emplace(EventStream{StreamingContentDecoder(contentCodings(head.headers)),
                                             EventStreamSplitter(maximumEventSize_, *streamUnit)});
        } catch (...) {
            failEventStream(context, std::current_exception(), {});
            return;
        }
    }
    if (hasBodyAction && mayHaveBody && !streamed) {
        // Collected (up to the rules' limit): written whole at its end.
        responsePassesThrough_ = false;
        responseCollector_.begin(std::move(*currentResponseHead_));
        currentResponseHead_.reset();
        if (responseCollector_.isOverLimit()) stepAsideResponse(context);
        replayDeferredResponseParts(context);
        if (afterWait) context.flush();
        return;
    }
    responsePassesThrough_ = true;
    if (responseRules_.empty()) {
        // Nothing to apply or record: from here only the head's presence counts.
        context.write(HTTPServerResponsePart(std::move(*currentResponseHead_)));
    } else {
        HTTPResponseHead rewritten = head;
        if (!acting.empty()) {
            std::vector<RewriteAction> headActions;
            std::copy_if(acting.begin(), acting.end(), std::back_inserter(headActions),
                         [](const RewriteAction& action) { return !isBodyAction(action); });
            rewritten = RewriteEngine::applyResponseActions(headActions, {head, std::nullopt}).head;
            keepFraming(rewritten.headers, head.headers);
        }
        if (eventStream_) {
            for (const auto* name : {"Content-Length", "Content-Encoding", "Content-MD5", "Digest"}) {
                rewritten.headers.remove(name);
            }
            rewritten.headers.replaceOrAdd("Transfer-Encoding", "chunked");
        }
        currentResponseHead_ = rewritten;
        recordAppliedRules(responseRules_, RewritePhase::response, responseTransactionID_);
        writeOutboundPart(HTTPServerResponsePart(std::move(rewritten)), context, responseTransactionID_, {}, capture_);
    }
    replayDeferredResponseParts(context);
    if (afterWait) context.flush();
}

void RewriteHandler::collectResponsePart(ChannelHandlerContext& context, AnyMessage& data,
                                         HTTPServerResponsePart& part, Promise<void>& promise) {
    const bool end = part.isEnd();
    switch (responseCollector_.add(context, data, part, promise)) {
        case ResponseCollector::Step::ended: {
            auto [head, body] = responseCollector_.take();
            writeRewrittenResponse(context, std::move(head), std::move(body), std::move(part.end()),
                                   std::move(promise));
            break;
        }
        case ResponseCollector::Step::overLimit: stepAsideResponse(context); break;
        case ResponseCollector::Step::passed:
            if (end) finishResponse();
            break;
        case ResponseCollector::Step::held: break;
    }
}

void RewriteHandler::stepAsideResponse(ChannelHandlerContext& context) {
    // The whole response goes on as the origin sent it: no rule of it applies.
    std::vector<std::string> names;
    for (const auto& rule : responseRules_) {
        if (std::any_of(rule.actions.begin(), rule.actions.end(),
                        [](const RewriteAction& action) { return acts(action, RewritePhase::response); })) {
            names.push_back(rule.name);
        }
    }
    responseRules_.clear();
    responsePassesThrough_ = true;
    SteppedAside report{true,          AppliedRule::Kind::rewrite, std::move(names), responseMethod_, responseMatchURL_,
                        responseTransactionID_, responseCollector_.limit()};
    responseCollector_.spill(context, std::move(report), capture_);
    if (!responseCollector_.isBusy()) finishResponse();
}

void RewriteHandler::handleBody(ChannelHandlerContext& context, ByteBuffer body) {
    if (eventStream_) {
        try {
            eventStream_->decoder.decode(body.readableView(),
                                         [this, &context](std::string_view decoded) { rewriteEvents(context, decoded); });
        } catch (...) {
            failEventStream(context, std::current_exception(), {});
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (currentResponseHead_ && !responseRecord_.empty() &&
            (!lastStreamPreviewTime_ || now - *lastStreamPreviewTime_ >= kStreamPreviewInterval)) {
            publishModifiedResponse(*currentResponseHead_, responseRecord_.share(),
                                    actionsOf(responseRules_, [](const RewriteAction&) { return true; }));
            lastStreamPreviewTime_ = now;
        }
        return;
    }
    if (!responseRules_.empty()) appendToRecord(body.readableView());
    context.write(HTTPServerResponsePart(std::move(body)));
}

void RewriteHandler::appendToRecord(std::string_view bytes) {
    if (responseRecord_.size() < recordLimit_) responseRecord_.append(bytes.substr(0, recordLimit_ - responseRecord_.size()));
}

void RewriteHandler::rewriteEvents(ChannelHandlerContext& context, std::string_view decoded) {
    eventStream_->splitter.append(decoded, [this, &context](std::string_view event) { writeEvent(context, event); });
}

void RewriteHandler::writeEvent(ChannelHandlerContext& context, std::string_view event) {
    if (!currentResponseHead_) return;
    // A line is rewritten without its end, which follows what it became: a
    // line replaced is still one line. A blank one holds nothing to rewrite.
    std::string_view lineEnd;
    if (eventStream_->splitter.unit() == EventStreamSplitter::Unit::line && event.ends_with('\n')) {
        lineEnd = event.substr(event.size() - (event.ends_with("\r\n") ? 2 : 1));
        event.remove_suffix(lineEnd.size());
        if (event.empty()) {
            appendToRecord(lineEnd);
            context.write(HTTPServerResponsePart(ByteBuffer(lineEnd)));
            return;
        }
    }
    const auto actions = actionsOf(responseRules_, [](const RewriteAction& action) {
        return action.phase == RewritePhase::response && isBodyAction(action);
    });
    auto rewritten = RewriteEngine::applyResponseActions(actions, {*currentResponseHead_, ByteBuffer(event)}).body;
    if (!rewritten || rewritten->empty()) return;  // an event or line rewritten to nothing is dropped
    rewritten->writeString(lineEnd);
    appendToRecord(rewritten->readableView());
    context.write(HTTPServerResponsePart(std::move(*rewritten)));
}

void RewriteHandler::handleEnd(ChannelHandlerContext& context, HTTPEnd end, Promise<void> promise) {
    if (!currentResponseHead_) {
        context.write(HTTPServerResponsePart(std::move(end)), std::move(promise));
        return;
    }
    if (eventStream_) {
        try {
            eventStream_->decoder.finish();
            eventStream_->splitter.finish([this, &context](std::string_view event) { writeEvent(context, event); });
        } catch (...) {
            failEventStream(context, std::current_exception(), std::move(promise));
            return;
        }
    }
    publishModifiedResponse(*currentResponseHead_,
                            responseRecord_.empty() ? std::nullopt : std::optional(responseRecord_.take()),
                            actingResponseActions(responseRules_));
    context.write(HTTPServerResponsePart(std::move(end)), std::move(promise));
    finishResponse();
}

void RewriteHandler::writeRewrittenResponse(ChannelHandlerContext& context, HTTPResponseHead head, ByteBuffer body,
                                            HTTPEnd end, Promise<void> promise) {
    const auto acting = actingResponseActions(responseRules_);
    auto rewritten = rewriteCollected(std::move(head), std::move(body), acting);
    recordAppliedRules(responseRules_, RewritePhase::response, responseTransactionID_);
    publishModifiedResponse(rewritten.head,
                            rewritten.body ? std::optional(recordedBytes(rewritten.body->readableView(), recordLimit_))
                                           : std::nullopt,
                            acting);
    writeOutboundPart(HTTPServerResponsePart(std::move(rewritten.head)), context, responseTransactionID_, {}, capture_);
    if (rewritten.body && !rewritten.body->empty()) context.write(HTTPServerResponsePart(std::move(*rewritten.body)));
    context.write(HTTPServerResponsePart(std::move(end)), std::move(promise));
    context.flush();
    finishResponse();
}

void RewriteHandler::finishResponse() {
    currentResponseHead_.reset();
    responseRecord_.clear();
    responseRules_.clear();
    eventStream_.reset();
}

RewriteEngine::Response RewriteHandler::rewriteCollected(HTTPResponseHead head, ByteBuffer received,
                                                         const std::vector<RewriteAction>& actions) {
    const bool coded = hasContentCoding(head.headers);
    // Body actions work on the decoded body; one that cannot be decoded is
    // given to them as it came.
    std::optional<ByteBuffer> decoded;
    if (coded && !received.empty()) {
        try {
            StreamingContentDecoder decoder(contentCodings(head.headers));
            ByteBuffer output;
            decoder.decode(received.readableView(), [&output](std::string_view piece) {
                if (output.readableBytes() + piece.size() > kMaximumDecodedBodySize)
                    throw ContentEncodingDecoder::DecodeError::outputSizeLimitExceeded();
                output.writeString(piece);
            });
            decoder.finish();
            decoded = std::move(output);
        } catch (...) {
            if (proxyServerLogger().isEnabled(LogLevel::debug)) {
                proxyServerLogger().debug("Rewrite: body left coded: " + describeError(std::current_exception()));
            }
        }
    }
    // The body actions see the bytes without a copy; they make a new body
    // only when they change it.
    const ByteBuffer given = decoded ? *decoded : received;
    auto rewritten = RewriteEngine::applyResponseActions(
        actions, {std::move(head), given.empty() ? std::nullopt : std::optional(given)});
    decoded.reset();
    if (viewOf(rewritten.body) == given.readableView()) {
        // Unchanged: the body goes as it came, coding and all.
        rewritten.body = collectedBodyOrNone(std::move(received));
    } else if (coded) {
        rewritten.head.headers.remove("Content-Encoding");
    }
    setContentLength(rewritten.head.headers, viewOf(rewritten.body).size());
    return rewritten;
}

void RewriteHandler::replayDeferredResponseParts(ChannelHandlerContext& context) {
    while (!checkingResponseRules_ && !channelClosed_ && !deferredResponseParts_.empty()) {
        auto [part, promise] = std::move(deferredResponseParts_.front());
        deferredResponseParts_.pop_front();
        write(context, std::move(part), std::move(promise));
    }
}

void RewriteHandler::failEventStream(ChannelHandlerContext& context, std::exception_ptr error, Promise<void> promise) {
    if (proxyServerLogger().isEnabled(LogLevel::warning)) {
        const bool lines = currentResponseHead_ && isLineStream(currentResponseHead_->headers);
        proxyServerLogger().warning((lines ? "Line stream rewrite failed: " : "SSE rewrite failed: ") +
                                    describeError(error));
    }
    promise.fail(error);
    if (responseTransactionID_ && capture_) capture_->markFailed(*responseTransactionID_);
    channelClosed_ = true;
    for (auto& [part, deferred] : deferredResponseParts_) deferred.fail(error);
    deferredResponseParts_.clear();
    eventStream_.reset();
    context.close();
}

void RewriteHandler::publishModifiedResponse(const HTTPResponseHead& head, std::optional<SharedBytes> body,
                                             const std::vector<RewriteAction>& actions) const {
    if (actions.empty() || !responseTransactionID_ || !capture_) return;
    capture_->ingest().setModifiedResponse(
        ModifiedResponse{head.status.code, head.status.reasonPhrase, headerPairs(head.headers), std::move(body)},
        *responseTransactionID_);
}

void RewriteHandler::handlerRemoved(ChannelHandlerContext&) {
    // An answer still to come finds the handler gone: its hold goes now.
    checkingResponseRules_.reset();
}

void RewriteHandler::channelInactive(ChannelHandlerContext& context) {
    channelClosed_ = true;
    checkingResponseRules_.reset();
    auto deferred = std::move(deferredResponseParts_);
    deferredResponseParts_.clear();
    for (auto& [part, promise] : deferred) promise.fail(closedChannelError());
    responseCollector_.drop();
    responseRecord_.clear();
    eventStream_.reset();
    context.fireChannelInactive();
}

}  // namespace vyre
