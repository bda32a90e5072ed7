#include "ProxyEngine/Proxy/RequestCaptureHandler.hpp"

#include "Platform/Channels/Core/Channel.hpp"
#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "ProxyEngine/Proxy/ClientProcessResolver.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ControlHeaders.hpp"
#include "ProxyEngine/Proxy/ExchangeRecord.hpp"
#include "ProxyEngine/Proxy/LocalAnswer.hpp"
#include "ProxyEngine/Proxy/Rules/RuleMessages.hpp"
#include "ProxyEngine/Traffic/CapturedBytes.hpp"

namespace vyre {

RequestCaptureHandler::RequestCaptureHandler(std::shared_ptr<ConnectionCapture> capture, std::int64_t maxBodyCaptureSize,
                                             HostFilter shouldCaptureHost, bool isHTTPS, std::string targetHost,
                                             std::string origin, ReadHolds clientReads, bool trustsOwnClient)
    : capture_(std::move(capture)),
      maxBodyCaptureSize_(std::size_t(std::max<std::int64_t>(maxBodyCaptureSize, 0))),
      shouldCaptureHost_(std::move(shouldCaptureHost)),
      isHTTPS_(isHTTPS),
      targetHost_(std::move(targetHost)),
      origin_(std::move(origin)),
      clientReads_(std::move(clientReads)),
      trustsOwnClient_(trustsOwnClient),
      headers_(capturedMemoryResource()) {}

std::optional<URL> RequestCaptureHandler::requestURL(std::string_view uri) const {
    const bool absolute = uri.starts_with("http://") || uri.starts_with("https://");
    if (auto url = absolute ? URL::parse(uri) : URL::parse(origin_ + std::string(uri))) return url;
    return URL::parse(origin_ + "/");
}

void RequestCaptureHandler::channelRead(ChannelHandlerContext& context, AnyMessage data) {
    if (holding_) {
        held_.push_back(std::move(data));
        return;
    }
    handlePart(context, std::move(data));
}

void RequestCaptureHandler::release(ChannelHandlerContext& context) {
    holding_ = false;
    if (context.isRemoved()) {
        lookupHold_.release();
        return;
    }
    if (heldHead_) {
        auto head = std::move(*heldHead_);
        heldHead_.reset();
        context.fireChannelRead(std::move(head));
    }
    auto held = std::move(held_);
    held_.clear();
    for (auto& part : held) {
        if (holding_) {
            held_.push_back(std::move(part));
        } else {
            handlePart(context, std::move(part));
        }
    }
    if (!holding_) lookupHold_.release();
}

void RequestCaptureHandler::handlePart(ChannelHandlerContext& context, AnyMessage data) {
    auto* part = data.getIf<HTTPServerRequestPart>();
    if (!part) {
        context.fireChannelRead(std::move(data));
        return;
    }
    if (part->isHead()) {
        auto& head = part->head();
        auto& headers = head.headers;
        const bool bypass = headers.remove(ControlHeaders::bypassRules) > 0;
        bool inspected = headers.remove(ControlHeaders::inspect) > 0;
        url_ = requestURL(head.uri);
        if (!inspected) {
            const auto host = url_ ? url_->host() : std::nullopt;
            inspected = shouldCaptureHost_ && shouldCaptureHost_(host && !host->empty() ? *host : targetHost_);
        }
        isInspected_ = inspected;
        // The program's own client proves itself with the process's token;
        // from anyone else a transaction id is removed and ignored.
        const auto token = headers.first(ControlHeaders::clientToken);
        const bool ownClient = trustsOwnClient_ || (token && ControlHeaders::isOwnClientToken(*token));
        headers.remove(ControlHeaders::clientToken);
        std::optional<UUID> ownId;
        if (const auto idText = headers.first(ControlHeaders::transactionID); idText && ownClient) {
            ownId = UUID::parse(*idText);
        }
        headers.remove(ControlHeaders::transactionID);
        // Time-ordered: the recorded transactions and their bodies are keyed
        // by it, and indexes on ids that sort by time grow at their end.
        transactionId_ = ownId ? *ownId : UUID::timeOrdered();
        isSentByVyre_ = ownId.has_value();
        startTime_ = Date::now();
        // Only a recorded request keeps it; formatting it costs every other one.
        clientAddress_ = isInspected_ ? ClientProcessResolver::clientAddress(context.channel()) : std::nullopt;
        // Without a URL no rule can match it, and it is recorded as failed.
        head.attachment = std::make_shared<ExchangeRecord>(isInspected_ && url_ ? transactionId_ : std::nullopt,
                                                           bypass || !inspected || !url_);
        method_ = head.method;
        uri_ = head.uri;
        headers_.clear();
        if (isInspected_) {  // only a recorded request keeps a copy
            headers_.reserve(headers.size());
            for (const auto& [name, value] : headers) headers_.push_back({name, value});
        }
        bodyBuffer_.clear();
        announcedBodyLength_ = announcedBodyLength(headers);
        if (isInspected_ && url_ && capture_) {
            if (self_.expired()) self_ = std::dynamic_pointer_cast<RequestCaptureHandler>(context.handlerPtr());
            capture_->requestArriving(*transactionId_, self_);
        }
        // Only what is recorded needs the application.
        if (isInspected_ && !isSentByVyre_ && capture_) {
            auto resolving = capture_->resolveClientApp(context.channel());
            if (!resolving.isCompleted()) {
                holding_ = true;
                lookupHold_ = clientReads_.hold();
                heldHead_.emplace(std::move(data));
                auto self = std::dynamic_pointer_cast<RequestCaptureHandler>(context.handlerPtr());
                resolving.whenComplete([self, context = context.shared_from_this()](const Result<void>&) {
                    self->release(*context);
                });
                return;
            }
        }
    } else if (part->isBody() && isInspected_ && !recorded_) {  // kept only for a request that is recorded
        const auto room = maxBodyCaptureSize_ > bodyBuffer_.size() ? maxBodyCaptureSize_ - bodyBuffer_.size() : 0;
        const auto bytes = part->body().readableView();
        if (bodyBuffer_.empty() && announcedBodyLength_) bodyBuffer_.reserve(std::min(*announcedBodyLength_, room));
        bodyBuffer_.append(bytes.substr(0, std::min(room, bytes.size())));
    } else if (part->isEnd()) {
        recordNow();
        resetForNextRequest();
    }
    context.fireChannelRead(std::move(data));
}

void RequestCaptureHandler::recordNow() {
    if (!recorded_) {
        recorded_ = true;
        if (capture_ && transactionId_) capture_->requestRecorded(*transactionId_);
        if (transactionId_ && method_ && uri_ && isInspected_ && capture_) {
            const auto& logger = proxyServerLogger();
            const bool failed = !url_;
            if (failed) {
                // Recorded all the same, under the connection's host with
                // every character a host may not hold escaped, so the user
                // sees that something went by.
                logger.warning("Captured a request to " + targetHost_ + " as failed: its target makes no URL: " +
                               loggableTarget(*uri_));
                url_ = URL::parse(std::string(isHTTPS_ ? "https://" : "http://") +
                                  percentEncode(targetHost_, URLCharacters::host) + "/");
            }
            if (url_) {
                const auto host = url_->host();
                std::string hostText = host && !host->empty() && !failed ? recordedHost(*url_) : targetHost_;
                if (logger.isEnabled(LogLevel::debug)) {
                    logger.debug("Captured request: " + *method_ + " " + loggableTarget(url_->absoluteString()) +
                                 ", body: " + std::to_string(bodyBuffer_.size()) + " bytes");
                }
                std::optional<SharedBytes> body;
                if (!bodyBuffer_.empty()) body = bodyBuffer_.take();
                // Kept as long as the capture: in captured memory, not on the event loop's heap.
                capture_->recordRequest(CapturedRequest{.id = *transactionId_,
                                                        .method = std::move(*method_),
                                                        .url = makeCapturedShared(std::move(*url_)),
                                                        .host = makeCapturedShared(std::move(hostText)),
                                                        .headers = makeCapturedShared(std::move(headers_)),
                                                        .body = std::move(body),
                                                        .isHTTPS = isHTTPS_,
                                                        .startTime = startTime_.value_or(Date::now()),
                                                        .clientAddress = std::move(clientAddress_),
                                                        .isSentByVyre = isSentByVyre_});
                if (failed) capture_->markFailed(*transactionId_);
            }
        }
    }
}

void RequestCaptureHandler::errorCaught(ChannelHandlerContext& context, std::exception_ptr error) {
    if (auto refused = refusedRequestHead(error); refused && refused->requestLine && capture_) {
        auto url = requestURL(refused->requestLine->uri);
        const auto host = url ? url->host() : std::nullopt;
        const bool inspected = shouldCaptureHost_ && shouldCaptureHost_(host && !host->empty() ? *host : targetHost_);
        if (url && inspected) {
            recordRefusedRequest(*capture_, *refused, std::move(*url), isHTTPS_,
                                 ClientProcessResolver::clientAddress(context.channel()));
        }
    }
    context.fireErrorCaught(std::move(error));
}

void RequestCaptureHandler::resetForNextRequest() {
    recorded_ = false;
    transactionId_.reset();
    isInspected_ = true;
    isSentByVyre_ = false;
    startTime_.reset();
    method_.reset();
    uri_.reset();
    url_.reset();
    headers_.clear();
    bodyBuffer_.clear();
    announcedBodyLength_.reset();
    clientAddress_.reset();
}

std::string recordedHost(const URL& url) {
    const auto host = url.host().value_or("");
    std::string text = url.isIPLiteral() ? "[" + host + "]" : host;
    if (url.port()) text += ":" + std::to_string(*url.port());
    return text;
}

void recordRefusedRequest(ConnectionCapture& capture, const RefusedRequestHead& refused, URL url, bool isHTTPS,
                          std::optional<std::string> clientAddress) {
    const auto& line = *refused.requestLine;
    const auto& answer = refused.answer;
    const auto id = UUID::timeOrdered();
    auto host = recordedHost(url);
    capture.recordRequest(CapturedRequest{.id = id,
                                          .method = line.method,
                                          .url = makeCapturedShared(std::move(url)),
                                          .host = makeCapturedShared(std::move(host)),
                                          .headers = makeCapturedShared(HeaderPairs(capturedMemoryResource())),
                                          .isHTTPS = isHTTPS,
                                          .startTime = Date::now(),
                                          .clientAddress = std::move(clientAddress)});
    capture.recordResponse(id, answer.head.status.code, answer.head.status.reasonPhrase,
                           headerPairs(answer.head.headers), SharedBytes(answer.body), std::nullopt, true);
}

}  // namespace vyre
