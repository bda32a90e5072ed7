#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "ProxyEngine/Traffic/TrafficObservers.hpp"

namespace vyre {

// One step of a capture, self-contained: the transaction's row at that
// moment and exactly the bodies the step concerns. Copies share one value.
class HttpTransaction;

class RecordingEvent {
public:
    enum class Kind : std::uint8_t { request, response, failure, modifiedResponse, webSocketUpgrade, webSocketMessage, ruleApplied };

    static RecordingEvent request(TrafficRow row, std::optional<SharedBytes> requestBody);
    static RecordingEvent response(TrafficRow row, std::optional<SharedBytes> requestBody, std::optional<SharedBytes> responseBody);
    static RecordingEvent failure(TrafficRow row, std::optional<SharedBytes> requestBody);
    static RecordingEvent modifiedResponse(TrafficRow row, std::optional<SharedBytes> requestBody,
                                           std::optional<SharedBytes> modifiedBody);
    static RecordingEvent webSocketUpgrade(TrafficRow row, std::optional<SharedBytes> requestBody);
    static RecordingEvent webSocketMessage(TrafficRow row, std::optional<SharedBytes> requestBody, WebSocketMessage message,
                                           std::int64_t sortOrder);
    static RecordingEvent ruleApplied(TrafficRow row);

    Kind kind() const { return data_->kind; }
    const TrafficRow& row() const { return data_->row; }
    const std::optional<SharedBytes>& requestBody() const { return data_->requestBody; }
    const std::optional<SharedBytes>& responseBody() const { return data_->responseBody; }
    const std::optional<SharedBytes>& modifiedBody() const { return data_->modifiedBody; }
    const std::optional<WebSocketMessage>& message() const { return data_->message; }
    // The message's zero-based position among its transaction's messages.
    std::int64_t sortOrder() const { return data_->sortOrder; }

private:
    friend class RecordingFeed;
    struct Data {
        Data(Kind kind, TrafficRow row, std::optional<SharedBytes> requestBody, std::optional<SharedBytes> responseBody = {},
             std::optional<SharedBytes> modifiedBody = {}, std::optional<WebSocketMessage> message = {}, std::int64_t sortOrder = 0);
        // The row made in place: an event is made per captured step.
        Data(Kind kind, const HttpTransaction& transaction);
        Kind kind;
        TrafficRow row;
        std::optional<SharedBytes> requestBody;
        std::optional<SharedBytes> responseBody;
        std::optional<SharedBytes> modifiedBody;
        std::optional<WebSocketMessage> message;
        std::int64_t sortOrder = 0;
    };
    explicit RecordingEvent(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    // The event of a step of the transaction as it is now, with the bodies that step concerns.
    static RecordingEvent of(Kind kind, const HttpTransaction& transaction);
    std::shared_ptr<const Data> data_;
};

// Keyed enumeration form: {"<case>":{"_0":row, ...}}; absent bodies left out.
template <>
struct JSONCoding<RecordingEvent> {
    static void write(JSONWriter& writer, const RecordingEvent& event);
    static RecordingEvent read(const JSONReader& reader);
};

// One subscriber's stream of recording events.
struct RecordingSubscription {
    AsyncStream<RecordingEvent> events;
    // Ends the subscription on the main thread (callable from any thread):
    // no event is yielded after it; events already buffered are still read.
    std::function<Task<void>()> end;

    Task<void> cancel() const { return end(); }
    // A subscription whose stream has already ended.
    static RecordingSubscription finished();
};

// Turns the store's capture notifications into recording events and hands
// each to every current subscriber, in the store's order. Main thread; the
// store holds it weakly, so keep it in a shared_ptr.
class RecordingFeed final : public TrafficRecordingObserver {
public:
    using Listener = std::function<void(const RecordingEvent&)>;

    RecordingFeed();

    RecordingSubscription subscribe();
    UUID addListener(Listener listener);
    void removeListener(const UUID& id);
    std::size_t listenerCount() const { return state_->listeners->size(); }

    void didCaptureRequest(TrafficStore& store, const HttpTransaction& transaction) override;
    void didCaptureResponse(TrafficStore& store, const HttpTransaction& transaction) override;
    void didRecordFailure(TrafficStore& store, const HttpTransaction& transaction) override;
    void didUpgradeToWebSocket(TrafficStore& store, const HttpTransaction& transaction) override;
    void didAppendWebSocketMessage(TrafficStore& store, const WebSocketMessage& message, std::int64_t sortOrder,
                                   const HttpTransaction& transaction) override;
    void didApplyRule(TrafficStore& store, const AppliedRule& rule, const UUID& transactionID) override;
    void didModifyResponse(TrafficStore& store, const HttpTransaction& transaction) override;
    void didUpdateTransactions(TrafficStore& store, const std::vector<const HttpTransaction*>& transactions) override;

    // Shared with subscriptions, which hold it weakly so they never keep the feed alive.
    struct State {
        struct Entry {
            UUID id;
            Listener listener;
        };
        // Replaced on every change, never changed in place: a delivery keeps
        // the list it began with.
        std::shared_ptr<const std::vector<Entry>> listeners = std::make_shared<const std::vector<Entry>>();
        void add(const UUID& id, Listener listener);
        void remove(const UUID& id);
    };

private:
    void deliver(const RecordingEvent& event) const;
    std::shared_ptr<State> state_;
};

}  // namespace vyre
