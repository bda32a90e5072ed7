#include "ProxyEngine/Traffic/RecordingFeed.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 7> kEventCaseNames = {
    "request", "response", "failure", "modifiedResponse", "webSocketUpgrade", "webSocketMessage", "ruleApplied",
};

using Continuation = AsyncStream<RecordingEvent>::Continuation;

// A coroutine function rather than a lambda coroutine: its arguments live
// in the frame, whatever happens to the subscription that started it.
Task<void> endSubscription(std::weak_ptr<RecordingFeed::State> feed, UUID id, Continuation continuation) {
    auto work = [feed = std::move(feed), id, continuation = std::move(continuation)] {
        if (auto state = feed.lock()) state->remove(id);
        continuation.finish();
    };
    co_await runOn(MainExecutor::shared().executor(), std::move(work));
}

Task<void> hopToMain() {
    auto work = [] {};
    co_await runOn(MainExecutor::shared().executor(), std::move(work));
}

std::optional<SharedBytes> modifiedBodyOf(const HttpTransaction& t) {
    return t.modifiedResponse() ? t.modifiedResponse()->body : std::nullopt;
}

}  // namespace

// --- RecordingEvent ---------------------------------------------------------

RecordingEvent::Data::Data(Kind kind, TrafficRow row, std::optional<SharedBytes> requestBody,
                           std::optional<SharedBytes> responseBody, std::optional<SharedBytes> modifiedBody,
                           std::optional<WebSocketMessage> message, std::int64_t sortOrder)
    : kind(kind),
      row(std::move(row)),
      requestBody(std::move(requestBody)),
      responseBody(std::move(responseBody)),
      modifiedBody(std::move(modifiedBody)),
      message(std::move(message)),
      sortOrder(sortOrder) {}

RecordingEvent::Data::Data(Kind kind, const HttpTransaction& t) : kind(kind), row(TrafficRow::of(t)) {
    if (kind != Kind::ruleApplied) requestBody = t.requestBody();
    if (kind == Kind::response) responseBody = t.responseBody();
    if (kind == Kind::modifiedResponse) modifiedBody = modifiedBodyOf(t);
}

RecordingEvent RecordingEvent::of(Kind kind, const HttpTransaction& t) {
    return RecordingEvent(std::make_shared<const Data>(kind, t));
}

RecordingEvent RecordingEvent::request(TrafficRow row, std::optional<SharedBytes> requestBody) {
    return RecordingEvent(std::make_shared<const Data>(Kind::request, std::move(row), std::move(requestBody)));
}
RecordingEvent RecordingEvent::response(TrafficRow row, std::optional<SharedBytes> requestBody,
                                        std::optional<SharedBytes> responseBody) {
    return RecordingEvent(std::make_shared<const Data>(Kind::response, std::move(row), std::move(requestBody), std::move(responseBody)));
}
RecordingEvent RecordingEvent::failure(TrafficRow row, std::optional<SharedBytes> requestBody) {
    return RecordingEvent(std::make_shared<const Data>(Kind::failure, std::move(row), std::move(requestBody)));
}
RecordingEvent RecordingEvent::modifiedResponse(TrafficRow row, std::optional<SharedBytes> requestBody,
                                                std::optional<SharedBytes> modifiedBody) {
    return RecordingEvent(
        std::make_shared<const Data>(Kind::modifiedResponse, std::move(row), std::move(requestBody), std::nullopt, std::move(modifiedBody)));
}
RecordingEvent RecordingEvent::webSocketUpgrade(TrafficRow row, std::optional<SharedBytes> requestBody) {
    return RecordingEvent(std::make_shared<const Data>(Kind::webSocketUpgrade, std::move(row), std::move(requestBody)));
}
RecordingEvent RecordingEvent::webSocketMessage(TrafficRow row, std::optional<SharedBytes> requestBody, WebSocketMessage message,
                                                std::int64_t sortOrder) {
    return RecordingEvent(std::make_shared<const Data>(Kind::webSocketMessage, std::move(row), std::move(requestBody), std::nullopt,
                                                       std::nullopt, std::move(message), sortOrder));
}
RecordingEvent RecordingEvent::ruleApplied(TrafficRow row) {
    return RecordingEvent(std::make_shared<const Data>(Kind::ruleApplied, std::move(row), std::nullopt));
}

void JSONCoding<RecordingEvent>::write(JSONWriter& w, const RecordingEvent& event) {
    using K = RecordingEvent::Kind;
    const K kind = event.kind();
    w.beginCase(kEventCaseNames[static_cast<std::size_t>(kind)]).member("_0", event.row());
    if (kind != K::ruleApplied) w.memberIfPresent("requestBody", event.requestBody());
    if (kind == K::response) w.memberIfPresent("responseBody", event.responseBody());
    if (kind == K::modifiedResponse) w.memberIfPresent("modifiedBody", event.modifiedBody());
    if (kind == K::webSocketMessage) w.member("message", *event.message()).member("sortOrder", event.sortOrder());
    w.endCase();
}

RecordingEvent JSONCoding<RecordingEvent>::read(const JSONReader& reader) {
    using K = RecordingEvent::Kind;
    const auto found = reader.keyedCase(kEventCaseNames);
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

void RecordingFeed::State::add(const UUID& id, Listener listener) {
    auto next = std::make_shared<std::vector<Entry>>(*listeners);
    next->push_back(Entry{id, std::move(listener)});
    listeners = std::move(next);
}

void RecordingFeed::State::remove(const UUID& id) {
    const auto found = std::find_if(listeners->begin(), listeners->end(), [&](const Entry& entry) { return entry.id == id; });
    if (found == listeners->end()) return;
    auto next = std::make_shared<std::vector<Entry>>();
    next->reserve(listeners->size() - 1);
    for (const auto& entry : *listeners) {
        if (entry.id != id) next->push_back(entry);
    }
    listeners = std::move(next);
}

RecordingFeed::RecordingFeed() : state_(std::make_shared<State>()) {}

UUID RecordingFeed::addListener(Listener listener) {
    VYRE_ASSERT_MAIN();
    const UUID id = UUID::random();
    state_->add(id, std::move(listener));
    return id;
}

void RecordingFeed::removeListener(const UUID& id) {
    VYRE_ASSERT_MAIN();
    state_->remove(id);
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
            if (auto state = feed.lock()) state->remove(id);
        });
    });
    auto end = [feed, id, continuation] { return endSubscription(feed, id, continuation); };
    return RecordingSubscription{std::move(stream), std::move(end)};
}

void RecordingFeed::deliver(const RecordingEvent& event) const {
    // Listeners added or removed while delivering replace the list: this
    // delivery keeps the one it began with.
    const auto listeners = state_->listeners;
    for (const auto& entry : *listeners) entry.listener(event);
}

void RecordingFeed::didCaptureRequest(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners->empty()) return;
    deliver(RecordingEvent::of(RecordingEvent::Kind::request, t));
}

void RecordingFeed::didCaptureResponse(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners->empty()) return;
    deliver(RecordingEvent::of(RecordingEvent::Kind::response, t));
}

void RecordingFeed::didRecordFailure(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners->empty()) return;
    deliver(RecordingEvent::of(RecordingEvent::Kind::failure, t));
}

void RecordingFeed::didUpgradeToWebSocket(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners->empty()) return;
    deliver(RecordingEvent::of(RecordingEvent::Kind::webSocketUpgrade, t));
}

void RecordingFeed::didAppendWebSocketMessage(TrafficStore&, const WebSocketMessage& message, std::int64_t sortOrder,
                                              const HttpTransaction& t) {
    if (state_->listeners->empty()) return;
    deliver(RecordingEvent::webSocketMessage(TrafficRow::of(t), t.requestBody(), message, sortOrder));
}

void RecordingFeed::didApplyRule(TrafficStore& store, const AppliedRule&, const UUID& transactionID) {
    if (state_->listeners->empty()) return;
    const auto t = store.transaction(transactionID);
    if (!t) return;
    deliver(RecordingEvent::of(RecordingEvent::Kind::ruleApplied, *t));
}

void RecordingFeed::didModifyResponse(TrafficStore&, const HttpTransaction& t) {
    if (state_->listeners->empty()) return;
    deliver(RecordingEvent::of(RecordingEvent::Kind::modifiedResponse, t));
}

void RecordingFeed::didUpdateTransactions(TrafficStore&, const std::vector<const HttpTransaction*>& transactions) {
    for (const HttpTransaction* t : transactions) {
        if (state_->listeners->empty()) return;
        deliver(RecordingEvent::of(RecordingEvent::Kind::ruleApplied, *t));
    }
}

}  // namespace vyre
