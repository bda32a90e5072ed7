#include "ProxyEngine/Traffic/HttpTransaction.hpp"

#include "ProxyEngine/Traffic/TrafficMirror.hpp"

namespace vyre {

namespace {

using P = HttpTransaction::Property;

// Status, message and headers; the body is not compared.
bool sameHead(const ModifiedResponse& a, const ModifiedResponse& b) {
    return a.statusCode == b.statusCode && a.statusMessage == b.statusMessage && a.headers == b.headers;
}

}  // namespace

HttpTransaction::HttpTransaction(UUID id, std::int64_t sequenceNumber, Date startTime, std::string method,
                                 Shared<URL> url, Shared<std::string> host, Shared<HeaderPairs> requestHeaders,
                                 std::optional<SharedBytes> requestBody, std::int64_t requestSize, bool isHTTPS,
                                 ConnectionState connectionState, std::optional<std::string> clientAddress,
                                 Shared<std::optional<TrafficClientApp>> clientApp)
    : id_(id),
      sequenceNumber_(sequenceNumber),
      startTime_(startTime),
      method_(std::move(method)),
      url_(std::move(url)),
      host_(std::move(host)),
      requestHeaders_(std::move(requestHeaders)),
      requestBody_(std::move(requestBody)),
      requestSize_(requestSize),
      hasRequestBody_(requestBody_.has_value()),
      isHTTPS_(isHTTPS),
      connectionState_(connectionState),
      clientAddress_(std::move(clientAddress)),
      clientApp_(std::move(clientApp)) {}

std::optional<double> HttpTransaction::duration() const {
    if (!completionTime_) return std::nullopt;
    return completionTime_->secondsSince(startTime_);
}

HttpTransaction::Rare& HttpTransaction::rare() {
    if (!rare_) rare_ = std::make_unique<Rare>();
    return *rare_;
}

const std::vector<WebSocketMessage>& HttpTransaction::webSocketMessages() const {
    static const std::vector<WebSocketMessage> none;
    return rare_ ? rare_->webSocketMessages : none;
}

const std::vector<AppliedRule>& HttpTransaction::appliedRules() const {
    static const std::vector<AppliedRule> none;
    return rare_ ? rare_->appliedRules : none;
}

const std::vector<std::string>& HttpTransaction::notices() const {
    static const std::vector<std::string> none;
    return rare_ ? rare_->notices : none;
}

std::int64_t HttpTransaction::releasedModifiedBodyBytes() const { return rare_ ? rare_->releasedModifiedBodyBytes : 0; }

std::int64_t HttpTransaction::releasedWebSocketMessageCount() const {
    return rare_ ? rare_->releasedWebSocketMessages : 0;
}

std::optional<std::string> HttpTransaction::releaseNotice() const {
    std::vector<std::string> released;
    if (releasedBodies_ & releasedRequest) released.emplace_back("request body");
    if (releasedBodies_ & releasedResponse) released.emplace_back("response body");
    if (releasedBodies_ & releasedModifiedResponse) released.emplace_back("modified response body");
    if (const auto messages = releasedWebSocketMessageCount()) {
        released.push_back("payloads of " + std::to_string(messages) + (messages == 1 ? " message" : " messages"));
    }
    if (released.empty()) return std::nullopt;
    std::string text = "Vyre released the ";
    for (std::size_t i = 0; i < released.size(); ++i) {
        if (i > 0) text += i + 1 == released.size() ? " and the " : ", the ";
        text += released[i];
    }
    return text + " to keep the live capture within its memory budget (VYRE_CAPTURE_MEMORY_MIB); sizes and headers are "
                  "kept.";
}

const std::optional<ModifiedResponse>& HttpTransaction::modifiedResponse() const {
    static const std::optional<ModifiedResponse> none;
    return rare_ ? rare_->modifiedResponse : none;
}

TrafficSearchSubject HttpTransaction::searchSubject() const {
    const auto& modified = modifiedResponse();
    if (!modified) {
        return makeSearchSubject(*requestHeaders_, requestBody_, *responseHeaders_, responseBody_, std::nullopt, std::nullopt);
    }
    return makeSearchSubject(*requestHeaders_, requestBody_, *responseHeaders_, responseBody_, modified->headers,
                             modified->body);
}

void HttpTransaction::setMethod(std::string value) { assign(P::method, method_, std::move(value)); }
void HttpTransaction::setURL(Shared<URL> value) { assign(P::url, url_, std::move(value)); }
void HttpTransaction::setHost(Shared<std::string> value) { assign(P::host, host_, std::move(value)); }
void HttpTransaction::setRequestHeaders(Shared<HeaderPairs> value) {
    assignObservedAlways(registrar_, P::requestHeaders, requestHeaders_, std::move(value));
}
void HttpTransaction::setRequestSize(std::int64_t value) { assign(P::requestSize, requestSize_, value); }
void HttpTransaction::setHasRequestBody(bool value) { assign(P::hasRequestBody, hasRequestBody_, value); }
void HttpTransaction::setStatusCode(std::optional<std::int64_t> value) { assign(P::statusCode, statusCode_, value); }
void HttpTransaction::setStatusMessage(std::optional<std::string> value) {
    assign(P::statusMessage, statusMessage_, std::move(value));
}
void HttpTransaction::setResponseHeaders(Shared<std::optional<HeaderPairs>> value) {
    assignObservedAlways(registrar_, P::responseHeaders, responseHeaders_, std::move(value));
}
void HttpTransaction::setResponseSize(std::optional<std::int64_t> value) { assign(P::responseSize, responseSize_, value); }
void HttpTransaction::setHasResponseBody(bool value) { assign(P::hasResponseBody, hasResponseBody_, value); }
void HttpTransaction::setRequestSentTime(std::optional<Date> value) { assign(P::requestSentTime, requestSentTime_, value); }
void HttpTransaction::setFirstByteTime(std::optional<Date> value) { assign(P::firstByteTime, firstByteTime_, value); }
void HttpTransaction::setCompletionTime(std::optional<Date> value) { assign(P::completionTime, completionTime_, value); }
void HttpTransaction::setIsHTTPS(bool value) { assign(P::isHTTPS, isHTTPS_, value); }
void HttpTransaction::setConnectionState(ConnectionState value) { assign(P::connectionState, connectionState_, value); }
void HttpTransaction::setContentType(ContentType value) { assign(P::contentType, contentType_, std::move(value)); }
void HttpTransaction::setClientAddress(std::optional<std::string> value) {
    assign(P::clientAddress, clientAddress_, std::move(value));
}
void HttpTransaction::setClientApp(Shared<std::optional<TrafficClientApp>> value) { assign(P::clientApp, clientApp_, std::move(value)); }
void HttpTransaction::setIsSentByVyre(bool value) { assign(P::isSentByVyre, isSentByVyre_, value); }
void HttpTransaction::setDuplicateOf(std::optional<UUID> value) { assign(P::duplicateOf, duplicateOf_, value); }
void HttpTransaction::setNPlusOneGroup(std::optional<UUID> value) { assign(P::nPlusOneGroup, nPlusOneGroup_, value); }
void HttpTransaction::setIsWebSocket(bool value) { assign(P::isWebSocket, isWebSocket_, value); }
void HttpTransaction::setWebSocketMessageCount(std::int64_t value) {
    assign(P::webSocketMessageCount, webSocketMessageCount_, value);
}
void HttpTransaction::setIsBreakpointed(bool value) { assign(P::isBreakpointed, isBreakpointed_, value); }
void HttpTransaction::setBreakpointPhase(std::optional<BreakpointPhase> value) {
    assign(P::breakpointPhase, breakpointPhase_, value);
}
void HttpTransaction::setHighlightColor(std::optional<HighlightColor> value) {
    assign(P::highlightColor, highlightColor_, value);
}
void HttpTransaction::setBodiesLoaded(bool value) { assign(P::bodiesLoaded, bodiesLoaded_, value); }
void HttpTransaction::setWebSocketMessages(std::vector<WebSocketMessage> value) {
    if (value.empty() && !rare_) return;
    rare().webSocketMessages = std::move(value);
}
void HttpTransaction::appendWebSocketMessage(WebSocketMessage message) {
    rare().webSocketMessages.push_back(std::move(message));
}
void HttpTransaction::setAppliedRules(std::vector<AppliedRule> value) {
    if (value.empty() && !rare_) return;  // already none
    assign(P::appliedRules, rare().appliedRules, std::move(value));
}
void HttpTransaction::setModifiedResponse(std::optional<ModifiedResponse> value) {
    // Told even when equal, as before; nothing to keep when there is none.
    if (!value && !rare_) {
        registrar_.notify(static_cast<ObservationRegistrar::Property>(P::modifiedResponse));
        return;
    }
    assignObservedAlways(registrar_, P::modifiedResponse, rare().modifiedResponse, std::move(value));
}

bool HttpTransaction::appendAppliedRule(const AppliedRule& rule) {
    for (const auto& recorded : appliedRules()) {
        if (recorded.ruleID == rule.ruleID && recorded.phase == rule.phase && recorded.kind == rule.kind) return false;
    }
    rare().appliedRules.push_back(rule);
    registrar_.notify(static_cast<ObservationRegistrar::Property>(P::appliedRules));
    return true;
}

void HttpTransaction::appendNotice(std::string text) { rare().notices.push_back(std::move(text)); }

bool HttpTransaction::updateFrom(const TrafficRow& row) {
    bool changed = false;
    const auto update = [&](P property, auto& storage, const auto& value) {
        if (storage == value) return;
        storage = value;
        registrar_.notify(static_cast<ObservationRegistrar::Property>(property));
        changed = true;
    };
    update(P::method, method_, row.method);
    update(P::url, url_, row.url);
    update(P::host, host_, row.host);
    update(P::requestHeaders, requestHeaders_, row.requestHeaders);
    update(P::requestSize, requestSize_, row.requestSize);
    update(P::hasRequestBody, hasRequestBody_, row.hasRequestBody);
    update(P::statusCode, statusCode_, row.statusCode);
    update(P::statusMessage, statusMessage_, row.statusMessage);
    update(P::responseHeaders, responseHeaders_, row.responseHeaders);
    update(P::responseSize, responseSize_, row.responseSize);
    update(P::hasResponseBody, hasResponseBody_, row.hasResponseBody);
    update(P::requestSentTime, requestSentTime_, row.requestSentTime);
    update(P::firstByteTime, firstByteTime_, row.firstByteTime);
    update(P::completionTime, completionTime_, row.completionTime);
    update(P::isHTTPS, isHTTPS_, row.isHTTPS);
    update(P::connectionState, connectionState_, row.connectionState);
    update(P::contentType, contentType_, row.contentType);
    update(P::clientAddress, clientAddress_, row.clientAddress);
    update(P::clientApp, clientApp_, row.clientApp);
    update(P::isSentByVyre, isSentByVyre_, row.isSentByVyre);
    update(P::duplicateOf, duplicateOf_, row.duplicateOf);
    update(P::nPlusOneGroup, nPlusOneGroup_, row.nPlusOneGroup);
    update(P::isWebSocket, isWebSocket_, row.isWebSocket);
    update(P::webSocketMessageCount, webSocketMessageCount_, row.webSocketMessageCount);
    update(P::isBreakpointed, isBreakpointed_, row.isBreakpointed);
    update(P::breakpointPhase, breakpointPhase_, row.breakpointPhase);
    update(P::highlightColor, highlightColor_, row.highlightColor);
    if (rare_ || !row.appliedRules.empty()) update(P::appliedRules, rare().appliedRules, row.appliedRules);

    const auto& modified = modifiedResponse();
    if (!row.modifiedResponse) {
        if (modified) {
            setModifiedResponse(std::nullopt);
            changed = true;
        }
    } else if (!modified || !sameHead(*modified, *row.modifiedResponse)) {
        auto body = modified ? modified->body : std::nullopt;
        setModifiedResponse(ModifiedResponse{row.modifiedResponse->statusCode, row.modifiedResponse->statusMessage,
                                             row.modifiedResponse->headers, std::move(body)});
        changed = true;
    }
    return changed;
}

bool HttpTransaction::bodiesAreStale(const TrafficRow& row) const {
    if (requestSize_ != row.requestSize || responseSize_ != row.responseSize || hasResponseBody_ != row.hasResponseBody ||
        statusCode_ != row.statusCode || completionTime_ != row.completionTime ||
        webSocketMessageCount_ != row.webSocketMessageCount) {
        return true;
    }
    const auto& modified = modifiedResponse();
    if (modified.has_value() != row.modifiedResponse.has_value()) return true;
    return modified && modified->statusCode != row.modifiedResponse->statusCode;
}

std::shared_ptr<HttpTransaction> HttpTransaction::fromRow(const TrafficRow& row) {
    auto transaction = std::make_shared<HttpTransaction>(row.id, row.sequenceNumber, row.startTime, row.method, row.url,
                                                         row.host, row.requestHeaders, std::nullopt, row.requestSize,
                                                         row.isHTTPS, row.connectionState, row.clientAddress, row.clientApp);
    transaction->bodiesLoaded_ = false;
    transaction->updateFrom(row);
    return transaction;
}

std::shared_ptr<HttpTransaction> HttpTransaction::fromBodies(const TrafficBodies& bodies) {
    auto transaction = fromRow(bodies.row);
    transaction->requestBody_ = bodies.requestBody;
    transaction->responseBody_ = bodies.responseBody;
    transaction->setWebSocketMessages(bodies.webSocketMessages);
    if (transaction->modifiedResponse()) transaction->rare().modifiedResponse->body = bodies.modifiedResponseBody;
    transaction->bodiesLoaded_ = true;
    return transaction;
}

}  // namespace vyre
