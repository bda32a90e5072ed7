// The request sender: what it refuses before it connects, how failures come
// back as text, and real sends through the coordinator's listener to a local
// origin, captured under their ids.

#include <gtest/gtest.h>

#include "Sending/SendingTestSupport.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "VyreCoreKit/Coordinator/RequestSender.hpp"

namespace vyre::testing {
namespace {

RepeatableRequest requestTo(std::string url, std::string method = "GET") {
    RepeatableRequest request;
    request.id = UUID::random();
    request.method = std::move(method);
    request.urlString = std::move(url);
    return request;
}

// A provider that counts its calls and fails with the proxy-not-running error,
// or connects to `endpoint`.
struct CountingProvider {
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    std::optional<ProxyEndpoint> endpoint;

    RequestSender::ConnectionProvider provider() const {
        return [calls = calls, endpoint = endpoint]() -> Task<RequestSender::ProxyConnection> {
            ++*calls;
            if (!endpoint) throw ProxyCoordinatorError::proxyNotRunning();
            co_return RequestSender::ProxyConnection{*endpoint, std::nullopt};
        };
    }
};

TEST(RequestSender, RefusesURLsItCannotSendBeforeAskingWhereToSend) {
    struct Case {
        std::string url;
        bool accepted;
    };
    for (const auto& c : {Case{"HTTP://127.0.0.1:1/path", true}, Case{"hTtPs://example.com", true},
                          Case{"ftp://example.com/file", false}, Case{"example.com/path", false},
                          Case{"http:///path", false}, Case{"", false}}) {
        SCOPED_TRACE(c.url);
        RequestSender sender;
        CountingProvider counting;
        sender.setConnectionProvider(counting.provider());
        const auto failure = await([&] { return sender.send(requestTo(c.url)); });
        EXPECT_EQ(failure, c.accepted ? RequestSender::proxyNotRunningText : RequestSender::invalidURLText);
        EXPECT_EQ(*counting.calls, c.accepted ? 1 : 0);
    }
}

TEST(RequestSender, WithoutAProviderEveryValidRequestAsksForTheProxy) {
    RequestSender sender;
    EXPECT_EQ(await([&] { return sender.send(requestTo("http://127.0.0.1:1/")); }), RequestSender::proxyNotRunningText);
    EXPECT_EQ(await([&] { return sender.send(requestTo("https://example.com/"), false, UUID::random()); }),
              RequestSender::proxyNotRunningText);
}

TEST(RequestSender, AClientFailureComesBackAsItsTextNotThrown) {
    RequestSender sender;
    CountingProvider counting;
    counting.endpoint = ProxyEndpoint{"127.0.0.1", unusedPort()};
    sender.setConnectionProvider(counting.provider());
    const auto failure = await([&] { return sender.send(requestTo("http://127.0.0.1:1/")); });
    // The connection error's own text (the refused connection to the proxy).
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "Connection refused");
    EXPECT_EQ(*counting.calls, 1);
}

class RequestSenderLoopbackTests : public CoordinatorFixture {};

TEST_F(RequestSenderLoopbackTests, SendsAreCapturedUnderTheirIdsAndRulesActUnlessBypassed) {
    Origin origin;
    startCoordinator();
    const auto base = "http://127.0.0.1:" + std::to_string(origin.port());
    const auto mapped = inlineRule("*/mapped*", std::string("from the rule"));
    coordinator->setRules(std::nullopt, std::vector<MapLocalRule>{mapped}, std::nullopt);
    auto& sender = coordinator->requestSender();

    // A zero-byte body is a body; a missing one is none.
    auto empty = requestTo(base + "/empty", "POST");
    empty.body = SharedBytes(std::string());
    EXPECT_EQ(await([&] { return sender.send(empty); }), std::nullopt);
    EXPECT_EQ(await([&] { return sender.send(requestTo(base + "/none", "POST")); }), std::nullopt);
    EXPECT_EQ(await([&] { return sender.send(requestTo(base + "/mapped")); }), std::nullopt);
    EXPECT_EQ(await([&] { return sender.send(requestTo(base + "/mapped?bypass"), false); }), std::nullopt);
    const UUID chosen = UUID::random();
    EXPECT_EQ(await([&] { return sender.send(requestTo(base + "/chosen"), true, chosen); }), std::nullopt);

    const auto all = settled(5);
    ASSERT_EQ(all.size(), 5u);
    std::unordered_set<UUID> ids;
    for (const auto& t : all) {
        EXPECT_TRUE(t->isSentByVyre()) << t->url().absoluteString();
        ids.insert(t->id());
    }
    EXPECT_EQ(ids.size(), 5u);  // every send had an id of its own
    EXPECT_EQ(all[4]->id(), chosen);
    const auto header = [](const HttpTransaction& t, std::string_view name) {
        return HTTPBodyText::headerValue(name, t.requestHeaders());
    };
    EXPECT_EQ(header(*all[0], "Content-Length"), "0");
    EXPECT_EQ(header(*all[1], "Content-Length"), std::nullopt);
    EXPECT_EQ(all[0]->responseBody()->view(), "POST /empty 0");
    EXPECT_EQ(all[2]->responseBody()->view(), "from the rule");
    EXPECT_EQ(all[3]->responseBody()->view(), "GET /mapped?bypass 0");
    EXPECT_EQ(origin.stats->requests, 4);
}

TEST_F(RequestSenderLoopbackTests, AReplayOfACapturedRequestIsSentAgainUnderANewId) {
    Origin origin;
    startCoordinator();
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/again?x=1";
    const auto sent = runServingMain(curl(proxyOption() + "-H 'X-Echo: kept' -d 'abc' '" + url + "'"));
    ASSERT_EQ(sent.exitCode, 0) << sent.output;
    const auto captured = settled(1).front();

    EXPECT_EQ(await([&] { return coordinator->requestSender().replay(*captured); }), std::nullopt);
    const auto all = settled(2);
    ASSERT_EQ(all.size(), 2u);
    const auto& replayed = *all[1];
    EXPECT_NE(replayed.id(), captured->id());
    EXPECT_TRUE(replayed.isSentByVyre());
    EXPECT_FALSE(captured->isSentByVyre());
    EXPECT_EQ(replayed.method(), "POST");
    EXPECT_EQ(replayed.url().absoluteString(), url);
    EXPECT_EQ(replayed.responseBody()->view(), "POST /again?x=1 3");
    EXPECT_EQ(HTTPBodyText::headerValue("X-Echoed", *replayed.responseHeaders()), "kept");
}

}  // namespace
}  // namespace vyre::testing
