#include <gtest/gtest.h>

#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;
using EventKind = RecordingEvent::Kind;

namespace {

struct Consumer {
    std::vector<RecordingEvent> events;
    bool ended = false;

    std::vector<EventKind> kinds() const {
        std::vector<EventKind> result;
        for (const auto& event : events) result.push_back(event.kind());
        return result;
    }
};

Task<void> consume(AsyncStream<RecordingEvent>& stream, Consumer& consumer) {
    while (auto event = co_await stream.next()) consumer.events.push_back(std::move(*event));
    consumer.ended = true;
}

Task<void> awaitEnd(const RecordingSubscription& subscription, bool& done) {
    co_await subscription.end();
    done = true;
}

class RecordingFeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        mainExecutor();
        store.setRecordingObserver(feed);
    }
    void runUntil(const std::function<bool()>& done) { ASSERT_TRUE(mainExecutor().runUntil(done)); }

    TrafficStore store;
    std::shared_ptr<RecordingFeed> feed = std::make_shared<RecordingFeed>();
};

}  // namespace

TEST_F(RecordingFeedTest, SubscribersReceiveTheSameOrderedEvents) {
    auto first = feed->subscribe();
    auto second = feed->subscribe();
    Consumer a, b, late;
    spawnOnMain(consume(first.events, a));
    spawnOnMain(consume(second.events, b));

    std::vector<UUID> ids;
    for (int i = 1; i <= 5; ++i) {
        ids.push_back(UUID::random());
        capture(store, ids.back(), "https://api.test/users/" + std::to_string(i), "POST", {}, bytes("{\"n\":" + std::to_string(i) + "}"));
    }
    respond(store, ids[0], 200, {}, bytes("answer"));
    store.markFailed(ids[1]);
    store.markWebSocket(ids[2]);
    store.appendWebSocketMessage(WebSocketMessage{UUID::random(), Date{1}, WebSocketMessage::Direction::received,
                                                  WebSocketMessage::Opcode::text, bytes("m")}, ids[2]);
    store.recordAppliedRule(AppliedRule{UUID::random(), "r", AppliedRule::Kind::rewrite, AppliedRule::Phase::response}, ids[3]);
    store.setModifiedResponse(ModifiedResponse{202, std::nullopt, {}, bytes("changed")}, ids[3]);
    drainMain();

    auto third = feed->subscribe();
    spawnOnMain(consume(third.events, late));
    respond(store, ids[4]);

    const std::vector<EventKind> expected = {EventKind::request, EventKind::request, EventKind::request, EventKind::request, EventKind::request,
                                        // the fifth request marked the first four as one N+1 run
                                        EventKind::ruleApplied, EventKind::ruleApplied, EventKind::ruleApplied, EventKind::ruleApplied,
                                        EventKind::response, EventKind::failure, EventKind::webSocketUpgrade, EventKind::webSocketMessage,
                                        EventKind::ruleApplied, EventKind::modifiedResponse, EventKind::response};
    runUntil([&] { return a.events.size() == expected.size() && b.events.size() == expected.size() && late.events.size() == 1; });
    EXPECT_EQ(a.kinds(), expected);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(a.events[i].row().id, b.events[i].row().id) << i;
    EXPECT_EQ(late.kinds(), std::vector<EventKind>{EventKind::response});

    EXPECT_EQ(a.events[0].requestBody()->view(), "{\"n\":1}");
    EXPECT_FALSE(a.events[0].row().nPlusOneGroup);
    EXPECT_EQ(a.events[5].row().nPlusOneGroup, ids[0]);
    EXPECT_EQ(a.events[9].responseBody()->view(), "answer");
    EXPECT_EQ(a.events[12].message()->payload.view(), "m");
    EXPECT_EQ(a.events[12].sortOrder(), 0);
    EXPECT_EQ(a.events[14].modifiedBody()->view(), "changed");
    EXPECT_FALSE(a.events[14].row().modifiedResponse->body);

    // The consumers end before the streams and records they use go away.
    bool ended[3] = {};
    spawnOnMain(awaitEnd(first, ended[0]));
    spawnOnMain(awaitEnd(second, ended[1]));
    spawnOnMain(awaitEnd(third, ended[2]));
    runUntil([&] { return ended[0] && ended[1] && ended[2] && a.ended && b.ended && late.ended; });
}

TEST_F(RecordingFeedTest, EndDeliversWhatWasBufferedAndNothingAfter) {
    auto subscription = feed->subscribe();
    capture(store, UUID::random(), "http://a.test/1");
    capture(store, UUID::random(), "http://a.test/2");
    drainMain();
    bool done = false;
    spawnOnMain(awaitEnd(subscription, done));
    runUntil([&] { return done; });
    EXPECT_EQ(feed->listenerCount(), 0u);
    capture(store, UUID::random(), "http://a.test/3");
    drainMain();

    Consumer consumer;
    spawnOnMain(consume(subscription.events, consumer));
    runUntil([&] { return consumer.ended; });
    EXPECT_EQ(consumer.events.size(), 2u);

    done = false;
    spawnOnMain(awaitEnd(subscription, done));
    runUntil([&] { return done; });
}

TEST_F(RecordingFeedTest, ACancelledConsumerLosesItsListener) {
    auto subscription = feed->subscribe();
    Consumer consumer;
    auto task = spawnOnMain(consume(subscription.events, consumer));
    drainMain();
    EXPECT_EQ(feed->listenerCount(), 1u);
    task.cancel();
    runUntil([&] { return feed->listenerCount() == 0; });
    capture(store, UUID::random(), "http://a.test/1");
    drainMain();
    EXPECT_TRUE(consumer.events.empty());
}

TEST_F(RecordingFeedTest, ADroppedStreamLosesItsListener) {
    {
        auto subscription = feed->subscribe();
        EXPECT_EQ(feed->listenerCount(), 1u);
    }
    runUntil([&] { return feed->listenerCount() == 0; });
}

TEST_F(RecordingFeedTest, SubscriptionsOutliveTheFeed) {
    auto subscription = feed->subscribe();
    feed.reset();
    bool done = false;
    spawnOnMain(awaitEnd(subscription, done));
    runUntil([&] { return done; });
    Consumer consumer;
    spawnOnMain(consume(subscription.events, consumer));
    runUntil([&] { return consumer.ended; });
    EXPECT_TRUE(consumer.events.empty());
}

TEST_F(RecordingFeedTest, FinishedSubscription) {
    auto subscription = RecordingSubscription::finished();
    Consumer consumer;
    spawnOnMain(consume(subscription.events, consumer));
    runUntil([&] { return consumer.ended; });
    EXPECT_TRUE(consumer.events.empty());
    bool done = false;
    spawnOnMain(awaitEnd(subscription, done));
    runUntil([&] { return done; });
}

TEST_F(RecordingFeedTest, RuleAndUpdateNotifications) {
    std::vector<RecordingEvent> seen;
    feed->addListener([&](const RecordingEvent& event) { seen.push_back(event); });
    const AppliedRule rule{UUID::random(), "r", AppliedRule::Kind::mapLocal, AppliedRule::Phase::request};
    feed->didApplyRule(store, rule, UUID::random());
    feed->didUpdateTransactions(store, {});
    EXPECT_TRUE(seen.empty());

    auto a = makeTransaction({}), b = makeTransaction({}), c = makeTransaction({});
    feed->didUpdateTransactions(store, {a.get(), b.get(), c.get()});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].row().id, a->id());
    EXPECT_EQ(seen[2].row().id, c->id());
    EXPECT_EQ(seen[1].kind(), EventKind::ruleApplied);

    // A listener removed during a delivery still gets that delivery.
    UUID second;
    int secondCalls = 0;
    second = feed->addListener([&](const RecordingEvent&) { ++secondCalls; });
    const UUID remover = feed->addListener([&](const RecordingEvent&) { feed->removeListener(second); });
    feed->didCaptureRequest(store, *a);
    EXPECT_EQ(secondCalls, 1);
    feed->removeListener(remover);
}

// A delivery goes to the listeners there were when it began, whatever they
// add or remove meanwhile; the changes hold from the next delivery on.
TEST_F(RecordingFeedTest, ListenersChangedDuringADeliveryTakeEffectFromTheNext) {
    const auto t = makeTransaction({});
    std::vector<std::string> heard;
    UUID self;
    UUID later;
    self = feed->addListener([&](const RecordingEvent&) {
        heard.push_back("self");
        feed->removeListener(self);
        feed->removeListener(later);
        feed->addListener([&](const RecordingEvent&) { heard.push_back("added"); });
    });
    later = feed->addListener([&](const RecordingEvent&) { heard.push_back("later"); });
    feed->didCaptureRequest(store, *t);
    EXPECT_EQ(heard, (std::vector<std::string>{"self", "later"}));
    EXPECT_EQ(feed->listenerCount(), 1u);
    heard.clear();
    feed->didCaptureResponse(store, *t);
    EXPECT_EQ(heard, std::vector<std::string>{"added"});
}

TEST_F(RecordingFeedTest, EventsShareTheRequestPartsAndKeepTheirMoment) {
    std::vector<RecordingEvent> seen;
    feed->addListener([&](const RecordingEvent& event) { seen.push_back(event); });
    const UUID id = UUID::random();
    store.recordRequest(CapturedRequest{.id = id,
                                        .method = "POST",
                                        .url = *URL::parse("https://api.test/orders/1"),
                                        .host = std::string("api.test"),
                                        .headers = HeaderPairs{{"Content-Type", "application/json"}},
                                        .body = bytes("q"),
                                        .isHTTPS = true,
                                        .startTime = Date::now(),
                                        .clientAddress = std::string("127.0.0.1"),
                                        .clientApp = TrafficClientApp("App", "com.example.app", "/app")});
    respond(store, id, 201, {{"Location", "/orders/1"}}, bytes("a"));
    drainMain();
    ASSERT_EQ(seen.size(), 2u);
    const TrafficRow& request = seen[0].row();
    const TrafficRow& response = seen[1].row();

    // One value of each part for the transaction and both events.
    const auto t = store.transaction(id);
    ASSERT_TRUE(t);
    EXPECT_TRUE(request.url.sharesStorage(t->sharedURL()));
    EXPECT_TRUE(response.url.sharesStorage(request.url));
    EXPECT_TRUE(response.host.sharesStorage(request.host));
    EXPECT_TRUE(response.requestHeaders.sharesStorage(request.requestHeaders));
    EXPECT_TRUE(response.clientApp.sharesStorage(request.clientApp));
    EXPECT_TRUE(response.responseHeaders.sharesStorage(t->sharedResponseHeaders()));

    // Each event still shows its own moment.
    EXPECT_FALSE(request.responseHeaders->has_value());
    EXPECT_EQ(*response.responseHeaders, std::optional(HeaderPairs{{"Location", "/orders/1"}}));
    EXPECT_EQ(request.connectionState, ConnectionState::requestSent);
    EXPECT_EQ(response.connectionState, ConnectionState::completed);

    // A later edit of the live transaction reaches neither event.
    t->setRequestHeaders(HeaderPairs{{"Content-Type", "text/plain"}});
    t->setURL(*URL::parse("https://api.test/orders/2"));
    for (const auto& event : seen) {
        EXPECT_EQ(*event.row().requestHeaders, (HeaderPairs{{"Content-Type", "application/json"}}));
        EXPECT_EQ(event.row().url->absoluteString(), "https://api.test/orders/1");
        ASSERT_TRUE(*event.row().clientApp);
        EXPECT_EQ((*event.row().clientApp)->id(), "com.example.app");
    }
}

TEST_F(RecordingFeedTest, JSONForms) {
    auto t = makeTransaction({.body = bytes("q")});
    const auto row = TrafficRow::of(*t);
    const auto rowText = encodeJSON(row);

    EXPECT_EQ(encodeJSON(RecordingEvent::modifiedResponse(row, bytes("q"), std::nullopt)),
              R"({"modifiedResponse":{"_0":)" + rowText + R"(,"requestBody":"cQ=="}})");
    EXPECT_EQ(encodeJSON(RecordingEvent::ruleApplied(row)), R"({"ruleApplied":{"_0":)" + rowText + "}}");
    const WebSocketMessage message{*UUID::parse("00000000-0000-4000-8000-000000000001"), Date{2},
                                   WebSocketMessage::Direction::sent, WebSocketMessage::Opcode::ping, SharedBytes()};
    const auto wsText = encodeJSON(RecordingEvent::webSocketMessage(row, std::nullopt, message, 0));
    EXPECT_EQ(wsText, R"({"webSocketMessage":{"_0":)" + rowText +
                          R"(,"message":{"id":"00000000-0000-4000-8000-000000000001","timestamp":2,"direction":"sent","opcode":"ping","payload":""},"sortOrder":0}})");
    const auto ws = decodeJSON<RecordingEvent>(wsText);
    EXPECT_EQ(ws.kind(), EventKind::webSocketMessage);
    EXPECT_EQ(ws.message(), message);
    EXPECT_EQ(encodeJSON(decodeJSON<RecordingEvent>(encodeJSON(RecordingEvent::response(row, bytes("a"), bytes("b"))))),
              encodeJSON(RecordingEvent::response(row, bytes("a"), bytes("b"))));

    const auto request = decodeJSON<RecordingEvent>(R"({"request":{"_0":)" + rowText + R"(,"requestBody":null},"other":1})");
    EXPECT_EQ(request.kind(), EventKind::request);
    EXPECT_FALSE(request.requestBody());
    EXPECT_EQ(decodeJSON<RecordingEvent>(R"({"ruleApplied":{"_0":)" + rowText + "}}").kind(), EventKind::ruleApplied);
    for (const char* text : {R"({})", R"({"nope":{}})"}) {
        try {
            decodeJSON<RecordingEvent>(text);
            ADD_FAILURE() << text;
        } catch (const JSONDecodeError& error) {
            EXPECT_EQ(error.description(), kInvalidNumberOfKeysDescription);
            EXPECT_EQ(error.kind(), JSONDecodeError::Kind::typeMismatch);
        }
    }
    EXPECT_THROW(decodeJSON<RecordingEvent>(R"({"webSocketMessage":{"_0":)" + rowText + "}}"), JSONDecodeError);
}
