#include <gtest/gtest.h>

#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;
using TP = HttpTransaction::Property;

namespace {

struct Counter {
    int count = 0;
    ObservationToken token;
    Counter(const HttpTransaction& t, TP property) : token(t.observe(property, [this](int) { ++count; })) {}
};

AppliedRule appliedRule(const UUID& ruleID, std::string name, AppliedRule::Kind kind, AppliedRule::Phase phase) {
    return AppliedRule{ruleID, std::move(name), kind, phase};
}

}  // namespace

TEST(HttpTransaction, NewTransactionDefaults) {
    auto withBody = makeTransaction({.body = bytes("")});
    EXPECT_TRUE(withBody->hasRequestBody());
    auto t = makeTransaction({.method = "CONNECT"});
    EXPECT_FALSE(t->hasRequestBody());
    EXPECT_EQ(t->contentType(), ContentType(ContentType::Kind::unknown));
    EXPECT_TRUE(t->bodiesLoaded());
    EXPECT_FALSE(t->statusCode());
    EXPECT_FALSE(t->responseHeaders());
    EXPECT_FALSE(t->responseSize());
    EXPECT_EQ(t->webSocketMessageCount(), 0);
    EXPECT_FALSE(t->highlightColor());
    EXPECT_TRUE(t->isTunnel());
    EXPECT_FALSE(makeTransaction({.method = "connect"})->isTunnel());
}

TEST(HttpTransaction, EquatablePropertiesNotifyOnlyOnChange) {
    auto t = makeTransaction({.start = 10});
    Counter state(*t, TP::connectionState), app(*t, TP::clientApp), headers(*t, TP::requestHeaders),
        modified(*t, TP::modifiedResponse), count(*t, TP::webSocketMessageCount), rules(*t, TP::appliedRules);

    t->setConnectionState(ConnectionState::requestSent);
    EXPECT_EQ(state.count, 0);
    t->setConnectionState(ConnectionState::completed);
    EXPECT_EQ(state.count, 1);

    t->setClientApp(std::nullopt);
    EXPECT_EQ(app.count, 0);
    t->setClientApp(TrafficClientApp("A", "com.a", "/A.app"));
    t->setClientApp(TrafficClientApp("A", "com.a", "/A.app"));
    EXPECT_EQ(app.count, 1);

    t->setRequestHeaders(t->requestHeaders());
    t->setRequestHeaders(t->requestHeaders());
    EXPECT_EQ(headers.count, 2);
    t->setModifiedResponse(std::nullopt);
    t->setModifiedResponse(std::nullopt);
    EXPECT_EQ(modified.count, 2);

    t->appendWebSocketMessage(WebSocketMessage{});
    EXPECT_EQ(count.count, 0);
    t->setWebSocketMessageCount(1);
    EXPECT_EQ(count.count, 1);

    t->setAppliedRules({});
    EXPECT_EQ(rules.count, 0);

    EXPECT_FALSE(t->duration());
    t->setCompletionTime(Date{10.25});
    EXPECT_DOUBLE_EQ(*t->duration(), 0.25);
}

TEST(HttpTransaction, AppliedRulesKeepOneRecordPerRuleKindAndPhase) {
    auto t = makeTransaction({});
    Counter rules(*t, TP::appliedRules);
    const UUID ruleID = UUID::random();
    EXPECT_TRUE(t->appendAppliedRule(appliedRule(ruleID, "first", AppliedRule::Kind::rewrite, AppliedRule::Phase::request)));
    EXPECT_FALSE(t->appendAppliedRule(appliedRule(ruleID, "renamed", AppliedRule::Kind::rewrite, AppliedRule::Phase::request)));
    EXPECT_TRUE(t->appendAppliedRule(appliedRule(ruleID, "first", AppliedRule::Kind::rewrite, AppliedRule::Phase::response)));
    EXPECT_TRUE(t->appendAppliedRule(appliedRule(ruleID, "first", AppliedRule::Kind::mapLocal, AppliedRule::Phase::request)));
    ASSERT_EQ(t->appliedRules().size(), 3u);
    EXPECT_EQ(t->appliedRules()[0].ruleName, "first");
    EXPECT_EQ(rules.count, 3);
}

TEST(HttpTransaction, SearchSubjectCarriesBodiesAndTheModifiedResponse) {
    auto t = makeTransaction({.headers = {{"A", "1"}}, .body = bytes("req")});
    auto subject = t->searchSubject();
    EXPECT_FALSE(subject.modifiedResponseHeaders);
    t->setModifiedResponse(ModifiedResponse{201, std::nullopt, {{"B", "2"}}, bytes("mod")});
    t->setResponseBody(bytes("resp"));
    subject = t->searchSubject();
    EXPECT_EQ(subject.requestHeaders, (HeaderPairs{{"A", "1"}}));
    EXPECT_EQ(subject.requestBody->view(), "req");
    EXPECT_EQ(subject.responseBody->view(), "resp");
    EXPECT_EQ(subject.modifiedResponseHeaders, (HeaderPairs{{"B", "2"}}));
    EXPECT_EQ(subject.modifiedResponseBody->view(), "mod");
    EXPECT_TRUE(subject.values.empty());
    const FilterableTransaction& view = *t;
    EXPECT_EQ(view.urlString(), "https://api.example.com/users");
}

TEST(HttpTransaction, UpdateFromItsOwnRowChangesNothing) {
    auto t = makeTransaction({.headers = {{"A", "1"}}, .body = bytes("x")});
    t->setModifiedResponse(ModifiedResponse{200, "OK", {{"X", "y"}}, bytes("body")});
    t->setStatusCode(200);
    int notified = 0;
    auto token = t->observeAll([&](int) { ++notified; });
    const auto row = TrafficRow::of(*t);
    EXPECT_FALSE(row.modifiedResponse->body);
    EXPECT_FALSE(t->updateFrom(row));
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(t->modifiedResponse()->body->view(), "body");
}

TEST(HttpTransaction, UpdateFromTakesWhatDiffers) {
    auto t = makeTransaction({.headers = {{"A", "1"}, {"B", "2"}}});
    t->setModifiedResponse(ModifiedResponse{200, "OK", {}, bytes("kept")});
    auto row = TrafficRow::of(*t);
    row.requestHeaders = HeaderPairs{{"B", "2"}, {"A", "1"}};
    row.modifiedResponse->statusCode = 404;
    row.highlightColor = HighlightColor::blue;
    Counter headers(*t, TP::requestHeaders), method(*t, TP::method);
    EXPECT_TRUE(t->updateFrom(row));
    EXPECT_EQ(headers.count, 1);
    EXPECT_EQ(method.count, 0);
    EXPECT_EQ(t->requestHeaders(), row.requestHeaders);
    EXPECT_EQ(t->modifiedResponse()->statusCode, 404);
    EXPECT_EQ(t->modifiedResponse()->body->view(), "kept");
    EXPECT_EQ(t->highlightColor(), HighlightColor::blue);

    row.modifiedResponse.reset();
    EXPECT_TRUE(t->updateFrom(row));
    EXPECT_FALSE(t->modifiedResponse());
}

TEST(HttpTransaction, RowsShareItsValuesAndKeepThemWhenItChanges) {
    auto t = makeTransaction({.headers = {{"A", "1"}}, .clientApp = TrafficClientApp("A", "com.example.a", "/a")});
    t->setResponseHeaders(HeaderPairs{{"R", "1"}});
    const auto row = TrafficRow::of(*t);
    EXPECT_TRUE(row.url.sharesStorage(t->sharedURL()));
    EXPECT_TRUE(row.host.sharesStorage(t->sharedHost()));
    EXPECT_TRUE(row.requestHeaders.sharesStorage(t->sharedRequestHeaders()));
    EXPECT_TRUE(row.responseHeaders.sharesStorage(t->sharedResponseHeaders()));
    EXPECT_TRUE(row.clientApp.sharesStorage(t->sharedClientApp()));

    // Sets replace the transaction's values; the row keeps the ones it was made with.
    t->setURL(*URL::parse("https://other.test/x"));
    t->setHost("other.test");
    t->setRequestHeaders(HeaderPairs{{"A", "2"}});
    t->setResponseHeaders(std::nullopt);
    t->setClientApp(std::nullopt);
    EXPECT_EQ(t->url().absoluteString(), "https://other.test/x");
    EXPECT_EQ(t->requestHeaders(), (HeaderPairs{{"A", "2"}}));
    EXPECT_FALSE(t->responseHeaders());
    EXPECT_EQ(row.url->absoluteString(), "https://api.example.com/users");
    EXPECT_EQ(*row.host, "api.example.com");
    EXPECT_EQ(*row.requestHeaders, (HeaderPairs{{"A", "1"}}));
    EXPECT_EQ(*row.responseHeaders, std::optional(HeaderPairs{{"R", "1"}}));
    ASSERT_TRUE(*row.clientApp);
    EXPECT_EQ((*row.clientApp)->id(), "com.example.a");

    // Taking the row back, or rebuilding from it, shares its values again.
    EXPECT_TRUE(t->updateFrom(row));
    EXPECT_TRUE(t->sharedRequestHeaders().sharesStorage(row.requestHeaders));
    EXPECT_TRUE(t->sharedClientApp().sharesStorage(row.clientApp));
    const auto rebuilt = HttpTransaction::fromRow(row);
    EXPECT_TRUE(rebuilt->sharedURL().sharesStorage(row.url));
    EXPECT_TRUE(rebuilt->sharedResponseHeaders().sharesStorage(row.responseHeaders));
    EXPECT_EQ(rebuilt->requestHeaders(), (HeaderPairs{{"A", "1"}}));
}

TEST(HttpTransaction, SharedValuesCompareByValue) {
    const Shared<HeaderPairs> a = HeaderPairs{{"A", "1"}};
    const Shared<HeaderPairs> b = HeaderPairs{{"A", "1"}};
    EXPECT_FALSE(a.sharesStorage(b));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, (HeaderPairs{{"A", "1"}}));
    EXPECT_NE(a, (HeaderPairs{{"A", "2"}}));
    // Empty values need no storage of their own.
    EXPECT_TRUE(Shared<HeaderPairs>().sharesStorage(Shared<HeaderPairs>()));
    EXPECT_TRUE(Shared<std::optional<HeaderPairs>>(std::nullopt).sharesStorage(Shared<std::optional<HeaderPairs>>()));
    EXPECT_FALSE(Shared<std::optional<HeaderPairs>>()->has_value());
}

TEST(HttpTransaction, BodiesGoStaleOnlyOnBodyRelevantChanges) {
    auto t = makeTransaction({});
    const auto base = TrafficRow::of(*t);
    const struct {
        const char* name;
        std::function<void(TrafficRow&)> change;
        bool stale;
    } cases[] = {
        {"highlight", [](TrafficRow& r) { r.highlightColor = HighlightColor::red; }, false},
        {"applied rules", [](TrafficRow& r) { r.appliedRules.push_back(AppliedRule{}); }, false},
        {"response headers", [](TrafficRow& r) { r.responseHeaders = HeaderPairs{{"a", "b"}}; }, false},
        {"response size", [](TrafficRow& r) { r.responseSize = 12; }, true},
        {"completion", [](TrafficRow& r) { r.completionTime = Date{5}; }, true},
        {"message count", [](TrafficRow& r) { r.webSocketMessageCount = 1; }, true},
        {"status", [](TrafficRow& r) { r.statusCode = 200; }, true},
        {"modified response", [](TrafficRow& r) { r.modifiedResponse = ModifiedResponse{}; }, true},
    };
    for (const auto& c : cases) {
        auto row = base;
        c.change(row);
        EXPECT_EQ(t->bodiesAreStale(row), c.stale) << c.name;
    }
}

TEST(HttpTransaction, RebuiltFromRowsAndBodies) {
    auto source = makeTransaction({.headers = {{"A", "1"}}, .body = bytes("req"), .clientApp = TrafficClientApp("A", std::nullopt, "/a")});
    source->setStatusCode(200);
    source->setResponseBody(bytes("resp"));
    source->setHasResponseBody(true);
    source->setModifiedResponse(ModifiedResponse{201, std::nullopt, {}, bytes("mod")});
    source->setNPlusOneGroup(UUID::random());

    const auto row = TrafficRow::of(*source);
    auto fromRow = HttpTransaction::fromRow(row);
    EXPECT_FALSE(fromRow->bodiesLoaded());
    EXPECT_FALSE(fromRow->requestBody());
    EXPECT_TRUE(fromRow->hasRequestBody());
    EXPECT_EQ(encodeJSON(TrafficRow::of(*fromRow)), encodeJSON(row));

    TrafficBodies bodies{7, row, bytes("req"), bytes("resp"), bytes("mod"), {WebSocketMessage{}}};
    auto fromBodies = HttpTransaction::fromBodies(bodies);
    EXPECT_TRUE(fromBodies->bodiesLoaded());
    EXPECT_EQ(fromBodies->responseBody()->view(), "resp");
    EXPECT_EQ(fromBodies->modifiedResponse()->body->view(), "mod");
    EXPECT_EQ(fromBodies->webSocketMessages().size(), 1u);

    auto plainRow = row;
    plainRow.modifiedResponse.reset();
    bodies.row = plainRow;
    EXPECT_FALSE(HttpTransaction::fromBodies(bodies)->modifiedResponse());
}

// Applied rules, messages and the modified response are kept apart until one
// is set: reading them before, taking them from a row and clearing them
// again all behave as plain properties.
TEST(HttpTransaction, RarelySetPartsComeAndGoThroughRows) {
    auto t = makeTransaction({});
    EXPECT_TRUE(t->appliedRules().empty());
    EXPECT_TRUE(t->webSocketMessages().empty());
    EXPECT_FALSE(t->modifiedResponse());
    Counter rules(*t, TP::appliedRules), modified(*t, TP::modifiedResponse);

    auto row = TrafficRow::of(*t);
    EXPECT_FALSE(t->updateFrom(row));
    EXPECT_EQ(rules.count, 0);

    row.appliedRules = {appliedRule(UUID::random(), "r", AppliedRule::Kind::rewrite, AppliedRule::Phase::request)};
    row.modifiedResponse = ModifiedResponse{418, std::nullopt, {{"C", "3"}}, std::nullopt};
    EXPECT_TRUE(t->updateFrom(row));
    EXPECT_EQ(rules.count, 1);
    EXPECT_EQ(modified.count, 1);
    ASSERT_EQ(t->appliedRules().size(), 1u);
    EXPECT_EQ(t->modifiedResponse()->statusCode, 418);

    row.appliedRules.clear();
    row.modifiedResponse.reset();
    EXPECT_TRUE(t->updateFrom(row));
    EXPECT_EQ(rules.count, 2);
    EXPECT_EQ(modified.count, 2);
    EXPECT_TRUE(t->appliedRules().empty());
    EXPECT_FALSE(t->modifiedResponse());

    t->setWebSocketMessages({WebSocketMessage{}, WebSocketMessage{}});
    EXPECT_EQ(t->webSocketMessages().size(), 2u);
    t->setWebSocketMessages({});
    EXPECT_TRUE(t->webSocketMessages().empty());
}
