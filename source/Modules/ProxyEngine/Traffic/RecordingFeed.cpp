#include "ProxyEngine/Traffic/RecordingFeed.hpp"

#include <array>
#include <vector>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 7> kCaseNames = {
    "request", "response", "failure", "modifiedResponse", "webSocketUpgrade", "webSocketMessage", "ruleApplied",
};

using Continuation = AsyncStream<RecordingEvent>::Continuation;

// A coroutine function rather than a lambda coroutine: its arguments live
// in the frame, whatever happens to the subscription that started it.
Task<void> endSubscription(std::weak_ptr<RecordingFeed::State> feed, UUID id, Continuation continuation) {
    auto work = [feed = std::move(feed), id, continuation = std::move(continuation)] {
        if (auto state = feed.lock()) state->listeners.erase(id);
        continuation.finish();
    };
    co_await runOn(MainExecutor::shared().executor(), std::move(work));
}

Task<void> hopToMain() {
    auto work = [] {};
    co_await runOn(MainExecutor::shared().executor(), std::move(work));
}

std::optional<SharedBytes> modifiedBody(const HttpTransaction& t) {
    return t.modifiedResponse() ? t.modifiedResponse()->body : std::nullopt;
}

}  // namespace

// --- RecordingEvent ---------------------------------------------------------

RecordingEvent RecordingEvent::request(TrafficRow row, std::optional<SharedBytes> requestBody) {
    return RecordingEvent(Data{Kind::request, std::move(row), std::move(requestBody), {}, {}, {}, 0});
}
RecordingEvent RecordingEvent::response(TrafficRow row, std::optional<SharedBytes> requestBody,
                                        std::optional<SharedBytes> responseBody) {
    return RecordingEvent(Data{Kind::response, std::move(row), std::move(requestBody), std::move(responseBody), {}, {}, 0});
}
RecordingEvent RecordingEvent::failure(TrafficRow row, std::optional<SharedBytes> requestBody) {
    return RecordingEvent(Data{Kind::failure, std::move(row), std::move(requestBody), {}, {}, {}, 0});
}
RecordingEvent RecordingEvent::modifiedResponse(TrafficRow row, std::optional<SharedBytes> requestBody,
                                                std::optional<SharedBytes> modifiedBody) {
    return RecordingEvent(Data{Kind::modifiedResponse, std::move(row), std::move(requestBody), {}, std::move(modifiedBody), {}, 0});
}
RecordingEvent RecordingEvent::webSocketUpgrade(TrafficRow row, std::optional<SharedBytes> requestBody) {
    return RecordingEvent(Data{Kind::webSocketUpgrade, std::move(row), std::move(requestBody), {}, {}, {}, 0});
}
RecordingEvent RecordingEvent::webSocketMessage(TrafficRow row, std::optional<SharedBytes> requestBody, WebSocketMessage message,
                                                std::int64_t sortOrder) {
    return RecordingEvent(Data{Kind::webSocketMessage, std::move(row), std::move(requestBody), {}, {}, std::move(message), sortOrder});
}
RecordingEvent RecordingEvent::ruleApplied(TrafficRow row) {
    return RecordingEvent(Data{Kind::ruleApplied, std::move(row), {}, {}, {}, {}, 0});
}

void JSONCoding<RecordingEvent>::write(JSONWriter& w, const RecordingEvent& event) {
    using K = RecordingEvent::Kind;
    const K kind = event.kind();
    w.beginCase(kCaseNames[static_cast<std::size_t>(kind)]).member("_0", event.row());
    if (kind != K::ruleApplied) w.memberIfPresent("requestBody", event.requestBody());
    if (kind == K::response) w.memberIfPresent("responseBody", event.responseBody());
    if (kind == K::modifiedResponse) w.memberIfPresent("modifiedBody", event.modifiedBody());
    if (kind == K::webSocketMessage) w.member("message", *event.message()).member("sortOrder", event.sortOrder());
    w.endCase();
}

RecordingEvent JSONCoding<RecordingEvent>::read(const JSONReader& reader) {
    using K = RecordingEvent::Kind;
    const auto found = reader.keyedCase(kCaseNames);
    const JSONReader& v = found.values;
    auto row = v.read<TrafficRow>("_0");
    const auto body = [&](std::string_view key) { return v.readIfPresent<SharedBytes>(key); };
    switch (static_cast<K>(found.index)) {
        case K::request: return RecordingEvent::request(std::move(row), body("requestBody"));
        case K::response: return RecordingEvent::response(std::move(row), body("requestBody"), body("responseBody"));
        case K::failure: return RecordingEvent::failure(std::move(row), body("requestBody"));
        case K::modifiedResponse: return RecordingEvent::modifiedResponse(std::move(row), body("requestBody"), body("modifiedBody"));
        case K::webSocketUpgrade: return RecordingEvent::webSocketUpgrade(std::move(row), body("requestBody"));
        case K::webSocketMessage: {
            auto requestBody = body("requestBody");
            auto message = v.read<WebSocketMessage>("message");
            return RecordingEvent::webSocketMessage(std::move(row), std::move(requestBody), std::move(message),
                                                    v.read<std::int64_t>("sortOrder"));
        }
        case K::ruleApplied: return RecordingEvent::ruleApplied(std::move(row));
    }
    reader.fail(JSONDecodeError::Kind::typeMismatch, std::string(kInvalidNumberOfKeysDescription));
}

// --- RecordingSubscription -------------------------------------------------

RecordingSubscription RecordingSubscription::finished() {
    auto [stream, continuation] = AsyncStream<RecordingEvent>::make();
    continuation.finish();
    return RecordingSubscription{std::move(stream), [] { return hopToMain(); }};
}

// --- RecordingFeed ------------------------------------------------------------

RecordingFeed::RecordingFeed() : state_(std::make_shared<State>()) {}

UUID RecordingFeed::addListener(Listener listener) {
    VYRE_ASSERT_MAIN();
    const UUID id = UUID::random();
    state_->listeners.emplace(id, std::make_shared<Listener>(std::move(listener)));
    return id;
}

void RecordingFeed::removeListener(const UUID& id) {
    VYRE_ASSERT_MAIN();
    state_->listeners.erase(id);
}

RecordingSubscription RecordingFeed::subscribe() {
    VYRE_ASSERT_MAIN();
    // Named, not structured bindings: clang before 16 cannot capture those.
    auto made = AsyncStream<RecordingEvent>::make();
    auto& stream = made.first;
    auto& continuation = made.second;
    const UUID id = addListener([continuation](const RecordingEvent& event) { continuation.yield(event); });
    std::weak_ptr<State> feed = state_;
    // However the stream ends, its listener is dropped on the main thread.
    continuation.onTermination([feed, id] {
        MainExecutor::shared().post([feed, id] {
            if (auto state = feed.lock()) state->listeners.erase(id);
        });
    });
    auto end = [feed, id, continuation] { return endSubscription(feed, id, continuation); };
    return RecordingSubscription{std::move(stream), std::move(end)};
}

void RecordingFeed::deliver(const RecordingEvent& event) const {
    // Listeners added or removed while delivering do not change this delivery.
    std::vector<std::shared_ptr<Listener>> listeners;
    listeners.reserve(state_->listeners.size());
    for (const auto& [id, listener] : state_->listeners) listeners.push_back(listener);
    for (const auto& listener : listeners) (*listener)(event);
}

void RecordingFeed::didCaptureRequest(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners.empty()) return;
    deliver(RecordingEvent::request(TrafficRow::of(t), t.requestBody()));
}

void RecordingFeed::didCaptureResponse(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners.empty()) return;
    deliver(RecordingEvent::response(TrafficRow::of(t), t.requestBody(), t.responseBody()));
}

void RecordingFeed::didRecordFailure(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners.empty()) return;
    deliver(RecordingEvent::failure(TrafficRow::of(t), t.requestBody()));
}

void RecordingFeed::didUpgradeToWebSocket(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners.empty()) return;
    deliver(RecordingEvent::webSocketUpgrade(TrafficRow::of(t), t.requestBody()));
}

void RecordingFeed::didAppendWebSocketMessage(TrafficStore&, const WebSocketMessage& message, std::int64_t sortOrder,
                                              const HttpTransaction& t) {
    if (state_->listeners.empty()) return;
    deliver(RecordingEvent::webSocketMessage(TrafficRow::of(t), t.requestBody(), message, sortOrder));
}

void RecordingFeed::didApplyRule(TrafficStore& store, const AppliedRule&, const UUID& transactionID) {
    if (state_->listeners.empty()) return;
    const auto t = store.transaction(transactionID);
    if (!t) return;
    deliver(RecordingEvent::ruleApplied(TrafficRow::of(*t)));
}

void RecordingFeed::didModifyResponse(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners.empty()) return;
    deliver(RecordingEvent::modifiedResponse(TrafficRow::of(t), t.requestBody(), modifiedBody(t)));
}

void RecordingFeed::didUpdateTransactions(TrafficStore&, const std::vector<const HttpTransaction*>& transactions) {
    for (const HttpTransaction* t : transactions) {
        if (state_->listeners.empty()) return;
        deliver(RecordingEvent::ruleApplied(TrafficRow::of(*t)));
    }
}

}  // namespace vyre
