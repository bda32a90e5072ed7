#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/FilterableTransaction.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "ProxyEngine/Rules/AppliedRule.hpp"
#include "ProxyEngine/Traffic/SharedValue.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

struct TrafficRow;
struct TrafficBodies;

// The live record of one captured exchange. Main-thread confined and shared
// by reference (the store's list and index, N+1 runs, observers). Every
// property but the bodies and the WebSocket messages is observed on its own:
// a set notifies once when the value changes (header lists and the modified
// response on every set); the bodies and messages are carried to observers by
// their companions (sizes, flags, the message count). The URL, host, header
// lists and client application are held as shared immutable values, so the
// rows and recording events made of the transaction share them.
class HttpTransaction final : public FilterableTransaction {
public:
    enum class Property {
        method,
        url,
        host,
        requestHeaders,
        requestSize,
        hasRequestBody,
        statusCode,
        statusMessage,
        responseHeaders,
        responseSize,
        hasResponseBody,
        requestSentTime,
        firstByteTime,
        completionTime,
        isHTTPS,
        connectionState,
        contentType,
        clientAddress,
        clientApp,
        isSentByVyre,
        duplicateOf,
        nPlusOneGroup,
        isWebSocket,
        webSocketMessageCount,
        isBreakpointed,
        breakpointPhase,
        highlightColor,
        bodiesLoaded,
        appliedRules,
        modifiedResponse,
    };

    HttpTransaction(UUID id, std::int64_t sequenceNumber, Date startTime, std::string method, Shared<URL> url,
                    Shared<std::string> host, Shared<HeaderPairs> requestHeaders, std::optional<SharedBytes> requestBody,
                    std::int64_t requestSize, bool isHTTPS, ConnectionState connectionState,
                    std::optional<std::string> clientAddress, Shared<std::optional<TrafficClientApp>> clientApp);
    HttpTransaction(const HttpTransaction&) = delete;
    HttpTransaction& operator=(const HttpTransaction&) = delete;

    // A transaction equal to the row, without bodies (`bodiesLoaded` false).
    static std::shared_ptr<HttpTransaction> fromRow(const TrafficRow& row);
    // A transaction equal to the bodies' row, with the bodies.
    static std::shared_ptr<HttpTransaction> fromBodies(const TrafficBodies& bodies);

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }
    [[nodiscard]] ObservationToken observeAll(ObservationRegistrar::Callback callback) const {
        return registrar_.observe(ObservationRegistrar::kAnyProperty, std::move(callback));
    }

    // --- constants ---
    const UUID& id() const { return id_; }
    std::int64_t sequenceNumber() const { return sequenceNumber_; }
    Date startTime() const override { return startTime_; }

    // --- reads ---
    const std::string& method() const override { return method_; }
    const URL& url() const override { return *url_; }
    const std::string& host() const override { return *host_; }
    const HeaderPairs& requestHeaders() const { return *requestHeaders_; }
    const std::optional<SharedBytes>& requestBody() const { return requestBody_; }
    std::int64_t requestSize() const override { return requestSize_; }
    bool hasRequestBody() const { return hasRequestBody_; }
    std::optional<std::int64_t> statusCode() const override { return statusCode_; }
    const std::optional<std::string>& statusMessage() const { return statusMessage_; }
    const std::optional<HeaderPairs>& responseHeaders() const override { return *responseHeaders_; }
    const std::optional<SharedBytes>& responseBody() const { return responseBody_; }
    std::optional<std::int64_t> responseSize() const override { return responseSize_; }
    bool hasResponseBody() const { return hasResponseBody_; }
    std::optional<Date> requestSentTime() const { return requestSentTime_; }
    std::optional<Date> firstByteTime() const { return firstByteTime_; }
    std::optional<Date> completionTime() const override { return completionTime_; }
    bool isHTTPS() const override { return isHTTPS_; }
    ConnectionState connectionState() const { return connectionState_; }
    const ContentType& contentType() const { return contentType_; }
    const std::optional<std::string>& clientAddress() const { return clientAddress_; }
    const std::optional<TrafficClientApp>& clientApp() const { return *clientApp_; }
    // The same values as held, for rows and events to share.
    const Shared<URL>& sharedURL() const { return url_; }
    const Shared<std::string>& sharedHost() const { return host_; }
    const Shared<HeaderPairs>& sharedRequestHeaders() const { return requestHeaders_; }
    const Shared<std::optional<HeaderPairs>>& sharedResponseHeaders() const { return responseHeaders_; }
    const Shared<std::optional<TrafficClientApp>>& sharedClientApp() const { return clientApp_; }
    bool isSentByVyre() const override { return isSentByVyre_; }
    const std::optional<UUID>& duplicateOf() const { return duplicateOf_; }
    const std::optional<UUID>& nPlusOneGroup() const { return nPlusOneGroup_; }
    bool isWebSocket() const override { return isWebSocket_; }
    const std::vector<WebSocketMessage>& webSocketMessages() const;
    std::int64_t webSocketMessageCount() const { return webSocketMessageCount_; }
    bool isBreakpointed() const { return isBreakpointed_; }
    std::optional<BreakpointPhase> breakpointPhase() const { return breakpointPhase_; }
    std::optional<HighlightColor> highlightColor() const { return highlightColor_; }
    bool bodiesLoaded() const { return bodiesLoaded_; }
    const std::vector<AppliedRule>& appliedRules() const;
    const std::optional<ModifiedResponse>& modifiedResponse() const;
    // What the proxy says about how it handled the exchange (a rule that
    // stepped aside), oldest first. Kept in memory only: the rows, the
    // mirror and the recorded runs do not carry it.
    const std::vector<std::string>& notices() const;

    // The bodies the store released to keep the capture within its memory
    // budget (ReleasedBody bits): absent now, their sizes kept. In memory
    // only, like the notices: rows, the mirror and recorded runs know a
    // released body as absent, a released message payload as empty.
    enum ReleasedBody : std::uint8_t { releasedRequest = 1, releasedResponse = 2, releasedModifiedResponse = 4 };
    std::uint8_t releasedBodies() const { return releasedBodies_; }
    // The byte count of a released modified response body.
    std::int64_t releasedModifiedBodyBytes() const;
    // How many WebSocket messages had their payloads released (each keeps its size).
    std::int64_t releasedWebSocketMessageCount() const;
    // The sentence that says what was released; none when nothing was.
    std::optional<std::string> releaseNotice() const;

    // --- derived ---
    bool isDuplicate() const override { return duplicateOf_.has_value(); }
    bool isNPlusOne() const override { return nPlusOneGroup_.has_value(); }
    // The method is exactly "CONNECT".
    bool isTunnel() const { return method_ == "CONNECT"; }
    // Seconds from the start to the completion, once completed.
    std::optional<double> duration() const;
    TrafficClientID clientID() const { return TrafficClientID(isSentByVyre_, clientAddress_); }
    TrafficSearchSubject searchSubject() const override;

    // --- writes ---
    void setMethod(std::string value);
    void setURL(Shared<URL> value);
    void setHost(Shared<std::string> value);
    void setRequestHeaders(Shared<HeaderPairs> value);
    void setRequestBody(std::optional<SharedBytes> value) { requestBody_ = std::move(value); }
    void setRequestSize(std::int64_t value);
    void setHasRequestBody(bool value);
    void setStatusCode(std::optional<std::int64_t> value);
    void setStatusMessage(std::optional<std::string> value);
    void setResponseHeaders(Shared<std::optional<HeaderPairs>> value);
    void setResponseBody(std::optional<SharedBytes> value) { responseBody_ = std::move(value); }
    void setResponseSize(std::optional<std::int64_t> value);
    void setHasResponseBody(bool value);
    void setRequestSentTime(std::optional<Date> value);
    void setFirstByteTime(std::optional<Date> value);
    void setCompletionTime(std::optional<Date> value);
    void setIsHTTPS(bool value);
    void setConnectionState(ConnectionState value);
    void setContentType(ContentType value);
    void setClientAddress(std::optional<std::string> value);
    void setClientApp(Shared<std::optional<TrafficClientApp>> value);
    void setIsSentByVyre(bool value);
    void setDuplicateOf(std::optional<UUID> value);
    void setNPlusOneGroup(std::optional<UUID> value);
    void setIsWebSocket(bool value);
    // Not observed: the store updates the message count alongside.
    void setWebSocketMessages(std::vector<WebSocketMessage> value);
    void appendWebSocketMessage(WebSocketMessage message);
    void setWebSocketMessageCount(std::int64_t value);
    void setIsBreakpointed(bool value);
    void setBreakpointPhase(std::optional<BreakpointPhase> value);
    void setHighlightColor(std::optional<HighlightColor> value);
    void setBodiesLoaded(bool value);
    void setAppliedRules(std::vector<AppliedRule> value);
    void setModifiedResponse(std::optional<ModifiedResponse> value);

    // Records a rule unless one with the same id, kind and phase is already
    // recorded (its first name stays); returns whether it was appended.
    bool appendAppliedRule(const AppliedRule& rule);
    // Not observed: the store records the change.
    void appendNotice(std::string text);

    // Brings every property but the constants, the bodies and `bodiesLoaded`
    // to the row's value, assigning only what differs; returns whether
    // anything changed.
    bool updateFrom(const TrafficRow& row);
    // Whether the row shows a change that makes loaded bodies outdated.
    bool bodiesAreStale(const TrafficRow& row) const;

private:
    // The store makes a captured request's transaction on the capturing
    // thread and gives it its id and place in the list on the main thread,
    // before anyone else sees it.
    friend class TrafficStore;
    void place(const UUID& id, std::int64_t sequenceNumber) {
        id_ = id;
        sequenceNumber_ = sequenceNumber;
    }

    template <class T, class U>
    void assign(Property property, T& storage, U&& value) {
        assignObserved(registrar_, property, storage, std::forward<U>(value));
    }

    mutable ObservationRegistrar registrar_;  // observing does not change the object
    UUID id_;
    std::int64_t sequenceNumber_;
    const Date startTime_;
    std::string method_;
    Shared<URL> url_;
    Shared<std::string> host_;
    Shared<HeaderPairs> requestHeaders_;
    std::optional<SharedBytes> requestBody_;
    std::int64_t requestSize_;
    bool hasRequestBody_;
    std::optional<std::int64_t> statusCode_;
    std::optional<std::string> statusMessage_;
    Shared<std::optional<HeaderPairs>> responseHeaders_;
    std::optional<SharedBytes> responseBody_;
    std::optional<std::int64_t> responseSize_;
    bool hasResponseBody_ = false;
    std::optional<Date> requestSentTime_;
    std::optional<Date> firstByteTime_;
    std::optional<Date> completionTime_;
    bool isHTTPS_;
    ConnectionState connectionState_;
    ContentType contentType_;
    std::optional<std::string> clientAddress_;
    Shared<std::optional<TrafficClientApp>> clientApp_;
    bool isSentByVyre_ = false;
    std::optional<UUID> duplicateOf_;
    std::optional<UUID> nPlusOneGroup_;
    bool isWebSocket_ = false;
    std::int64_t webSocketMessageCount_ = 0;
    bool isBreakpointed_ = false;
    std::optional<BreakpointPhase> breakpointPhase_;
    std::optional<HighlightColor> highlightColor_;
    bool bodiesLoaded_ = true;
    std::uint8_t releasedBodies_ = 0;
    std::uint8_t keptBodies_ = 0;  // the store's: bodies queued for release (ReleasedBody bits)
    // The store's: what the exchange counts against the capture's budget
    // besides its bodies (TrafficStore::exchangeCharge when last counted).
    std::uint32_t chargedBytes_ = 0;
    // What most exchanges never have, behind one pointer: every captured
    // exchange is kept, and these would add about a fifth to each.
    struct Rare {
        std::vector<WebSocketMessage> webSocketMessages;
        std::vector<AppliedRule> appliedRules;
        std::optional<ModifiedResponse> modifiedResponse;
        std::vector<std::string> notices;
        std::int64_t releasedModifiedBodyBytes = 0;
        std::int64_t releasedWebSocketMessages = 0;
        // Frames relayed and not kept past a budget, and the notice that counts them.
        WebSocketShortfall webSocketShortfall;
        std::optional<std::size_t> webSocketShortfallNotice;
    };
    Rare& rare();
    std::unique_ptr<Rare> rare_;
    // The N+1 run the store has filed this call in (its bookkeeping, not a
    // property): a change of the group is found by comparing the two.
    std::optional<UUID> filedNPlusOneGroup_;
};

}  // namespace vyre
