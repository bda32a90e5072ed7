#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/TLS/TLSContext.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/URL.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ConnectionRecord.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"
#include "ProxyEngine/Proxy/ServerRelayHandler.hpp"

namespace vyre {

namespace {


// Method: a token. Target: not empty, no byte at or below space, no DEL.
bool isSendableRequestLine(const HTTPRequestHead& head) {
    if (!isHTTPToken(head.method) || head.uri.empty()) return false;
    for (const char c : head.uri) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte == 0x7F) return false;
    }
    return true;
}

// Absolute targets go upstream in origin form; the rest as received. The
// strict reading: a target HTTP does not allow is not mended here but refused.
HTTPClientRequestPart upstreamForm(HTTPServerRequestPart part) {
    if (part.isHead()) {
        auto& head = part.head();
        if (const auto url = URL::parseStrict(head.uri); url && url->host() && !url->host()->empty()) {
            head.uri = url->originFormTarget();
        }
    }
    return part;
}

}  // namespace

void DeferredUpstreamConnectionAttempt::cancel() {
    cancelled_ = true;
    // Held here while it closes: closing it can fail the opening, whose
    // callback drops the attempt's reference.
    auto opening = std::move(channel);
    channel = nullptr;
    if (opening) opening->close();
}

const std::string& DeferredUpstreamRelayHandler::refusalText(OutboundHeadRefusal::Case refusal) {
    static const std::string requestLine =
        "The method or URL has a space, a line break or another character HTTP doesn\u2019t allow, so Vyre didn\u2019t "
        "send the request.";
    static const std::string header =
        "A header has a line break or another character HTTP doesn\u2019t allow, so Vyre didn\u2019t send the request.";
    return refusal == OutboundHeadRefusal::Case::requestLine ? requestLine : header;
}

std::string DeferredUpstreamRelayHandler::brokenResponseText(const std::exception_ptr& error) {
    return "The origin\u2019s response isn\u2019t valid HTTP (" + describeError(error) +
           "), so Vyre didn\u2019t pass it on.";
}

std::string DeferredUpstreamRelayHandler::brokenOffResponseText(const std::exception_ptr& error) {
    return "The origin\u2019s response stopped being valid HTTP after it had begun (" + describeError(error) +
           "), so Vyre closed the client\u2019s connection.";
}

std::optional<std::string> DeferredUpstreamRelayHandler::certificateFailureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const TLSError& failure) {
        if (failure.code() != TLSError::Code::certificateVerificationFailed) return std::nullopt;
        return "The origin\u2019s certificate didn\u2019t pass verification (" + failure.detail() +
               "), so Vyre didn\u2019t send the request.";
    } catch (...) {
    }
    return std::nullopt;
}

DeferredUpstreamRelayHandler::DeferredUpstreamRelayHandler(UpstreamConnector connectUpstream, bool routesByAuthority,
                                                           std::optional<std::string> defaultAuthority,
                                                           std::shared_ptr<ConnectionRecord> connection,
                                                           std::shared_ptr<ConnectionCapture> capture)
    : connectUpstream_(std::move(connectUpstream)),
      routesByAuthority_(routesByAuthority),
      defaultAuthority_(std::move(defaultAuthority)),
      connection_(std::move(connection)),
      capture_(std::move(capture)) {}

std::optional<std::string> DeferredUpstreamRelayHandler::authority(std::string_view target) {
    const auto url = URL::parse(target);
    if (!url) return std::nullopt;
    const auto host = url->host();
    if (!host || host->empty()) return std::nullopt;
    const std::string scheme = url->scheme() ? lowercased(*url->scheme()) : "http";
    const int port = url->port() ? int(*url->port()) : scheme == "https" ? 443 : 80;
    return scheme + "://" + lowercased(*host) + ":" + std::to_string(port);
}

void DeferredUpstreamRelayHandler::handlerAdded(ChannelHandlerContext& context) {
    context_ = context.shared_from_this();
    if (!connection_) return;
    // The reader of the client, and what the origin side reaches.
    connection_->relay = weak_from_this();
    connection_->client.reads.whenReleased([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->releaseHeldRead();
    });
}

void DeferredUpstreamRelayHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    try {
        handleRead(context, std::move(data));
    } catch (...) {
        // What this handler throws would pass it by, to nobody.
        errorCaught(context, std::current_exception());
    }
}

void DeferredUpstreamRelayHandler::handleRead(ChannelHandlerContext& context, AnyMessage data) {
    if (std::holds_alternative<Closed>(state_)) return;
    auto part = data.take<HTTPServerRequestPart>();
    if (draining_) {
        if (!part.isHead()) {
            if (part.isEnd()) {
                draining_ = false;
                currentTransactionId_.reset();
            }
            return;
        }
        draining_ = false;
    }
    std::optional<UUID> id;
    if (part.isHead()) {
        connectionHead_ = part.head();
        if (routesByAuthority_) {
            auto requestAuthority = authority(part.head().uri);
            if (!requestAuthority && defaultAuthority_) requestAuthority = authority(*defaultAuthority_);
            if (requestAuthority) {
                if (connectedAuthority_ && *connectedAuthority_ != *requestAuthority) {
                    if (inFlightRequestCount_ != 0) {
                        fail(context, std::make_exception_ptr(
                                          ChannelError(ChannelError::Code::inappropriateOperationForState,
                                                       "a request for another origin while a response is outstanding")));
                        return;
                    }
                    if (auto* current = connected()) {
                        auto channel = current->channel;
                        state_ = Idle{};
                        channel->close();
                    } else if (std::holds_alternative<Connecting>(state_)) {
                        state_ = Idle{};  // its channel is closed when it arrives
                    }
                }
                connectedAuthority_ = std::move(requestAuthority);
            }
        }
        currentTransactionId_ = transactionIdOf(part.head());
        id = currentTransactionId_;
    } else {
        id = currentTransactionId_;
        if (part.isEnd()) currentTransactionId_.reset();
    }
    const bool isEnd = part.isEnd();
    pending_.push(PendingWrite{upstreamForm(std::move(part)), isEnd, id});
    connectIfNeeded(context);
    flushPendingWrites(context);
}

void DeferredUpstreamRelayHandler::connectIfNeeded(ChannelHandlerContext& context) {
    if (!std::holds_alternative<Idle>(state_)) return;
    auto attempt = std::make_shared<DeferredUpstreamConnectionAttempt>();
    state_ = Connecting{attempt};
    std::weak_ptr<DeferredUpstreamRelayHandler> weak = weak_from_this();
    Future<ChannelPtr> opening;
    try {
        opening = connectUpstream_(context.channelPtr(), attempt, connectionHead_);
    } catch (...) {
        proxyServerLogger().error("Deferred upstream connection failed: " + describeError(std::current_exception()));
        answerConnectFailure(context, std::current_exception());
        return;
    }
    opening
        .whenComplete([weak, attempt, context = context.shared_from_this()](const Result<ChannelPtr>& result) {
            attempt->channel = nullptr;
            auto self = weak.lock();
            const auto* connecting = self ? std::get_if<Connecting>(&self->state_) : nullptr;
            const bool current = connecting && connecting->attempt == attempt;
            if (result.isSuccess()) {
                const auto& upstream = result.value();
                if (!current || !context->channel().isActive()) {
                    upstream->close();
                    return;
                }
                self->state_ = Connected{upstream};
                self->flushPendingWrites(*context);
                // What waited goes now, not with the client's next read: it
                // may be all the client sends before it hears back.
                if (self->unflushed_ && self->connected()) {
                    self->unflushed_ = false;
                    upstream->flush();
                }
                self->releaseHeldRead();
                return;
            }
            if (!current) return;
            proxyServerLogger().warning("Deferred upstream connection failed: " + describeError(result.error()));
            self->answerConnectFailure(*context, result.error());
        });
}

void DeferredUpstreamRelayHandler::answerConnectFailure(ChannelHandlerContext& context,
                                                        const std::exception_ptr& error) {
    // The client gets an answer for the request it is waiting on; every
    // queued request is failed, the first with the answer it got.
    state_ = Closed{};
    const auto writes = pending_.take();
    currentTransactionId_.reset();
    std::optional<UUID> answered;
    for (const auto& write : writes) {
        if (write.part.isHead()) {
            answered = write.transactionId;
            break;
        }
    }
    std::vector<std::optional<UUID>> ids;
    ids.reserve(writes.size());
    for (const auto& write : writes) ids.push_back(write.transactionId);
    if (isResourceExhaustion(error)) {
        answerAndEnd(context, LocalAnswer::serviceUnavailable(), answered, ids);
        return;
    }
    answerBadGateway(context, answered, ids, certificateFailureText(error));
}

void DeferredUpstreamRelayHandler::answerBadGateway(ChannelHandlerContext& context, std::optional<UUID> answered,
                                                    const std::vector<std::optional<UUID>>& failed,
                                                    std::optional<std::string> reason) {
    auto answer = reason ? LocalAnswer::badGateway(std::move(*reason)) : LocalAnswer::badGateway();
    answer.head.headers.add("Connection", "close");
    answerAndEnd(context, std::move(answer), answered, failed);
}

void DeferredUpstreamRelayHandler::answerAndEnd(ChannelHandlerContext& context, LocalAnswer answer,
                                                std::optional<UUID> answered,
                                                const std::vector<std::optional<UUID>>& failed) {
    cancelAnswerDeadline();
    if (answered && capture_) {
        capture_->recordResponse(*answered, answer.head.status.code, answer.head.status.reasonPhrase,
                                 headerPairs(answer.head.headers), SharedBytes(answer.body), std::nullopt, false);
    }
    failTransactions(failed, std::nullopt);
    // The proxy's own answer: no rule touches it.
    answer.head.attachment = std::make_shared<ExchangeRecord>(answered, true);
    answerAndClose(context, std::move(answer.head), std::move(answer.body));
}

void DeferredUpstreamRelayHandler::flushPendingWrites(ChannelHandlerContext& context) {
    auto* current = connected();
    if (!current || pending_.empty()) return;
    auto upstream = current->channel;
    auto writes = pending_.take();
    for (std::size_t index = 0; index < writes.size(); ++index) {
        auto& write = writes[index];
        if (write.part.isBody()) {
            upstream->write(std::move(write.part));
            unflushed_ = true;
            continue;
        }
        if (write.flush) {
            sendingRequest_ = false;
            upstream->writeAndFlush(std::move(write.part));
            unflushed_ = false;
            if (!originSpoke_ && !awaitingAnswer_.empty()) {
                silentSince_ = std::chrono::steady_clock::now();
                armAnswerDeadline(context);
            }
            continue;
        }
        auto head = write.part.head();
        const auto id = write.transactionId;
        // Outstanding from here: the origin may answer (or fail) before the
        // rest of the request has gone.
        awaitingAnswer_.push_back(sharedExchangeOf(head));
        ++inFlightRequestCount_;
        sendingRequest_ = true;
        originSpoke_ = false;
        silentSince_.reset();
        auto promise = context.eventLoop().makePromise<void>();
        std::weak_ptr<DeferredUpstreamRelayHandler> weak = weak_from_this();
        promise.future().whenFailure([weak, head, id, context = context.shared_from_this()](std::exception_ptr error) {
            const auto refusal = classifyRefusal(error);
            auto self = weak.lock();
            if (refusal && self) self->refuse(head, id, *refusal, *context);
        });
        if (isSendableRequestLine(head)) {
            upstream->write(std::move(write.part), promise);
            unflushed_ = true;  // a head alone goes too (one waiting for 100 Continue)
        } else {
            promise.fail(OutboundHeadRefusal(OutboundHeadRefusal::Case::requestLine));
        }
        if (!connected()) {
            // A refusal has just closed the relay: nothing after this head goes.
            std::vector<PendingWrite> dropped(std::make_move_iterator(writes.begin() + std::ptrdiff_t(index) + 1),
                                              std::make_move_iterator(writes.end()));
            failTransactions(dropped, id);
            return;
        }
    }
    pending_.reuse(std::move(writes));
}

void DeferredUpstreamRelayHandler::refuse(const HTTPRequestHead& head, std::optional<UUID> transactionId,
                                          OutboundHeadRefusal::Case refusal, ChannelHandlerContext& context) {
    auto* current = connected();
    if (!current) return;
    proxyServerLogger().warning("Refused to forward a request: " + std::string(OutboundHeadRefusal::name(refusal)));
    auto upstream = current->channel;
    state_ = Closed{};
    currentTransactionId_.reset();
    pending_.clear();
    upstream->close();
    const auto& text = refusalText(refusal);
    HTTPHeaders headers{{"Content-Type", "text/plain; charset=utf-8"},
                        {"Content-Length", std::to_string(text.size())},
                        {"Connection", "close"}};
    if (transactionId && capture_) {
        capture_->recordResponse(*transactionId, 502, "Bad Gateway", headerPairs(headers), SharedBytes(text),
                                 std::nullopt, true);
        capture_->markFailed(*transactionId);
    }
    context.pipeline().fireUserInboundEventTriggered(ChannelShouldQuiesceEvent{});
    answerAndClose(context,
                   HTTPResponseHead{head.version, HTTPResponseStatus(502, "Bad Gateway"), std::move(headers),
                                    std::make_shared<ExchangeRecord>(transactionId, true)},
                   text);
}

void DeferredUpstreamRelayHandler::failTransactions(const std::vector<PendingWrite>& writes,
                                                    std::optional<UUID> excluding) {
    std::vector<std::optional<UUID>> ids;
    ids.reserve(writes.size());
    for (const auto& write : writes) ids.push_back(write.transactionId);
    failTransactions(ids, excluding);
}

void DeferredUpstreamRelayHandler::failTransactions(const std::vector<std::optional<UUID>>& ids,
                                                    std::optional<UUID> excluding) {
    if (!capture_) return;
    std::vector<UUID> seen;
    for (const auto& id : ids) {
        if (!id || id == excluding) continue;
        if (std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
        seen.push_back(*id);
        capture_->markFailed(*id);
    }
}

std::vector<std::optional<UUID>> DeferredUpstreamRelayHandler::takeAwaitingAnswer() {
    std::vector<std::optional<UUID>> ids;
    ids.reserve(awaitingAnswer_.size());
    for (const auto& exchange : awaitingAnswer_) ids.push_back(exchange ? exchange->transactionId : std::nullopt);
    awaitingAnswer_.clear();
    return ids;
}

std::size_t DeferredUpstreamRelayHandler::failAwaitingResponses() {
    const auto awaiting = takeAwaitingAnswer();
    failTransactions(awaiting, std::nullopt);
    return awaiting.size();
}

void DeferredUpstreamRelayHandler::upstreamResponseCompleted(const Channel& upstream) {
    auto* current = connected();
    if (!current || current->channel.get() != &upstream) return;
    if (inFlightRequestCount_ >= 1) --inFlightRequestCount_;
    if (!awaitingAnswer_.empty()) awaitingAnswer_.pop_front();
    if (!sendingRequest_ || inFlightRequestCount_ != 0) return;
    // Answered before the whole request went: the origin is done with it,
    // and its connection holds half a request.
    if (proxyServerLogger().isEnabled(LogLevel::debug)) {
        proxyServerLogger().debug("The origin answered before the request's end; the rest of it is dropped");
    }
    sendingRequest_ = false;
    draining_ = true;
    auto channel = current->channel;
    state_ = Idle{};
    unflushed_ = false;
    channel->close();
    releaseHeldRead();
}

bool DeferredUpstreamRelayHandler::upstreamChannelTerminated(const Channel& upstream, bool responseBegun,
                                                             const std::exception_ptr& brokenResponse) {
    auto* current = connected();
    if (!current || current->channel.get() != &upstream) return false;
    cancelAnswerDeadline();
    const auto outstanding = inFlightRequestCount_;
    inFlightRequestCount_ = 0;
    const bool midRequest = std::exchange(sendingRequest_, false);
    if (outstanding > 0) {
        proxyServerLogger().warning("Upstream closed with " + std::to_string(outstanding) + " response(s) outstanding" +
                                    (brokenResponse ? ": " + describeError(brokenResponse) : std::string()));
        state_ = Closed{};
        pending_.clear();
        auto context = context_.lock();
        if ((midRequest || brokenResponse) && !responseBegun && context && !context->isRemoved()) {
            // The client has no answer (and may still be sending): it gets
            // one now rather than waiting on a connection nothing comes back on.
            const auto awaiting = takeAwaitingAnswer();
            currentTransactionId_.reset();
            answerBadGateway(*context, awaiting.empty() ? std::nullopt : awaiting.front(), awaiting,
                             brokenResponse ? std::optional(brokenResponseText(brokenResponse)) : std::nullopt);
            return false;
        }
        // Cut short: the capture says why.
        if (brokenResponse && capture_ && !awaitingAnswer_.empty() && awaitingAnswer_.front() &&
            awaitingAnswer_.front()->transactionId) {
            capture_->addNotice(brokenOffResponseText(brokenResponse), *awaitingAnswer_.front()->transactionId);
        }
        failAwaitingResponses();
        return true;
    }
    if (proxyServerLogger().isEnabled(LogLevel::debug)) proxyServerLogger().debug("Idle upstream closed; next released request will reconnect");
    state_ = Idle{};
    releaseHeldRead();
    return false;
}

void DeferredUpstreamRelayHandler::upstreamBytesArrived(const Channel& upstream) {
    auto* current = connected();
    if (!current || current->channel.get() != &upstream) return;
    originSpoke_ = true;
    silentSince_.reset();
}

void DeferredUpstreamRelayHandler::armAnswerDeadline(ChannelHandlerContext& context) {
    // One timer for the connection, armed for what is left of the silence
    // it times: a busy connection does not make and cancel one per request.
    if (answerDeadline_ || !silentSince_) return;
    const auto limit = connection_ ? connection_->timeLimits.originAnswer : ProxyTimeLimits{}.originAnswer;
    const auto left = *silentSince_ + limit - std::chrono::steady_clock::now();
    answerDeadline_ = context.eventLoop().scheduleTask(
        left, [weak = weak_from_this(), weakContext = std::weak_ptr<ChannelHandlerContext>(context.shared_from_this())] {
            auto self = weak.lock();
            auto context = weakContext.lock();
            if (!self || !context || context->isRemoved()) return;
            self->answerDeadline_ = {};
            self->answerDeadlinePassed(*context);
        });
}

void DeferredUpstreamRelayHandler::cancelAnswerDeadline() {
    silentSince_.reset();
    if (!answerDeadline_) return;
    answerDeadline_.cancel();
    answerDeadline_ = {};
}

void DeferredUpstreamRelayHandler::answerDeadlinePassed(ChannelHandlerContext& context) {
    if (!silentSince_) return;
    const auto limit = connection_ ? connection_->timeLimits.originAnswer : ProxyTimeLimits{}.originAnswer;
    if (std::chrono::steady_clock::now() - *silentSince_ < limit) {
        armAnswerDeadline(context);  // a later request's silence, not yet its limit
        return;
    }
    answerGatewayTimeout(context);
}

void DeferredUpstreamRelayHandler::answerGatewayTimeout(ChannelHandlerContext& context) {
    auto* current = connected();
    if (!current || originSpoke_ || awaitingAnswer_.empty()) return;
    const auto limit = connection_ ? connection_->timeLimits.originAnswer : ProxyTimeLimits{}.originAnswer;
    proxyServerLogger().warning("The origin sent no answer within " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                " s; answered 504 Gateway Timeout");
    auto upstream = current->channel;
    state_ = Closed{};
    failTransactions(pending_.take(), std::nullopt);
    inFlightRequestCount_ = 0;
    sendingRequest_ = false;
    currentTransactionId_.reset();
    const auto awaiting = takeAwaitingAnswer();
    upstream->close();
    answerAndEnd(context, LocalAnswer::gatewayTimeout(), awaiting.empty() ? std::nullopt : awaiting.front(), awaiting);
}

void DeferredUpstreamRelayHandler::upstreamWritabilityChanged(const Channel& upstream) {
    auto* current = connected();
    if (current && current->channel.get() == &upstream && upstream.isWritable()) releaseHeldRead();
}

bool DeferredUpstreamRelayHandler::mustHoldReads() {
    return upstreamIsFull() || (connection_ && connection_->client.reads.isHeld());
}

bool DeferredUpstreamRelayHandler::upstreamIsFull() {
    if (std::holds_alternative<Connecting>(state_)) return pending_.bodyBytes() > kMaximumBytesWhileConnecting;
    auto* current = connected();
    if (!current) return false;
    if (unflushed_) {
        unflushed_ = false;
        current->channel->flush();
    }
    return !current->channel->isWritable();
}

void DeferredUpstreamRelayHandler::releaseHeldRead() {
    if (!readHeld_ || mustHoldReads()) return;
    readHeld_ = false;
    if (auto context = context_.lock(); context && !context->isRemoved()) context->read();
}

void DeferredUpstreamRelayHandler::read(ChannelHandlerContext& context) {
    if (mustHoldReads()) {
        readHeld_ = true;
        return;
    }
    context.read();
}

void DeferredUpstreamRelayHandler::channelWritabilityChanged(ChannelHandlerContext& context) {
    if (connection_ && context.channel().isWritable()) {
        if (auto relay = connection_->serverRelay.lock()) relay->resumeReads();
    }
    context.fireChannelWritabilityChanged();
}

void DeferredUpstreamRelayHandler::channelReadComplete(ChannelHandlerContext& context) {
    // The end of what one read brought: it goes out now, not with the
    // request's end.
    if (auto* current = connected(); current && unflushed_) {
        unflushed_ = false;
        current->channel->flush();
    }
    context.fireChannelReadComplete();
}

void DeferredUpstreamRelayHandler::closeUpstream() {
    cancelAnswerDeadline();
    // Closed first, so an opening that fails on the cancellation finds itself
    // no longer current; the old state keeps the attempt alive meanwhile.
    auto previous = std::exchange(state_, State{Closed{}});
    if (auto* connecting = std::get_if<Connecting>(&previous)) {
        connecting->attempt->cancel();
    } else if (auto* current = std::get_if<Connected>(&previous)) {
        current->channel->close();
    }
}

void DeferredUpstreamRelayHandler::channelInactive(ChannelHandlerContext& context) {
    failTransactions(pending_.take(), std::nullopt);
    // Requests sent on whose responses had not ended will never end now.
    if (const auto outstanding = failAwaitingResponses(); outstanding > 0) {
        proxyServerLogger().info("The client closed the connection with " + std::to_string(outstanding) +
                                 " response(s) outstanding");
    }
    inFlightRequestCount_ = 0;
    currentTransactionId_.reset();
    readHeld_ = false;
    sendingRequest_ = false;
    draining_ = false;
    closeUpstream();
    context.fireChannelInactive();
}

void DeferredUpstreamRelayHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    if (isResourceExhaustion(error) && !std::holds_alternative<Closed>(state_) && !context.isRemoved()) {
        proxyServerLogger().error("An exchange ran out of resources: " + describeError(error));
        const auto serverRelay = connection_ ? connection_->serverRelay.lock() : nullptr;
        if (!serverRelay || !serverRelay->isAnswering()) {
            // Nothing of an answer reached the client: it gets the 503.
            closeUpstream();
            std::vector<std::optional<UUID>> ids = takeAwaitingAnswer();
            for (const auto& write : pending_.take()) ids.push_back(write.transactionId);
            if (currentTransactionId_) ids.push_back(currentTransactionId_);
            inFlightRequestCount_ = 0;
            sendingRequest_ = false;
            currentTransactionId_.reset();
            const auto answered = ids.empty() ? std::nullopt : ids.front();
            answerAndEnd(context, LocalAnswer::serviceUnavailable(), answered, ids);
            return;
        }
    }
    auto refused = refusedRequestHead(error);
    if (!refused) {
        fail(context, error);
        return;
    }
    // Between requests (the pipelining handler holds it behind any answer
    // still going out): the origin connection has nothing left to carry.
    proxyServerLogger().warning("Refused a request head: " + describeError(error));
    closeUpstream();
    failTransactions(pending_.take(), std::nullopt);
    inFlightRequestCount_ = 0;
    currentTransactionId_.reset();
    // The proxy's own answer: no rule touches it.
    refused->answer.head.attachment = std::make_shared<ExchangeRecord>(std::nullopt, true);
    answerAndClose(context, std::move(refused->answer.head), std::move(refused->answer.body));
}

void DeferredUpstreamRelayHandler::fail(ChannelHandlerContext& context, std::exception_ptr error) {
    if (proxyServerLogger().isEnabled(LogLevel::debug)) proxyServerLogger().debug("DeferredUpstreamRelayHandler error: " + describeError(error));
    closeUpstream();
    failTransactions(pending_.take(), std::nullopt);
    inFlightRequestCount_ = 0;
    currentTransactionId_.reset();
    context.close();
}

}  // namespace vyre
