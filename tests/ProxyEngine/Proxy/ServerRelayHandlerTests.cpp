#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Channels/Core/ChannelError.hpp"
#include "Platform/Channels/HTTP1/HTTPDecoder.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ConnectionRecord.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"
#include "ProxyEngine/Proxy/RequestCaptureHandler.hpp"
#include "ProxyEngine/Proxy/ServerRelayHandler.hpp"
#include "ProxyEngine/Proxy/UpstreamConnector.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

// The orders in which an origin's answers reach the client, through the
// relay's two pipelines as the proxy builds them (bytes in at both ends).

namespace {

// A plain client connection to shop.test without rules, its origin
// connections made on the same loop from bytes the test hands in.
struct RelayRoute {
    std::shared_ptr<EventLoop> loop = EventLoop::makeManual();
    TrafficStore store;
    std::shared_ptr<ConnectionRecord> connection = std::make_shared<ConnectionRecord>();
    std::shared_ptr<ConnectionCapture> capture = std::make_shared<ConnectionCapture>(store.ingest(), nullptr, loop);
    std::shared_ptr<EmbeddedChannel> client;
    std::vector<std::shared_ptr<EmbeddedChannel>> origins;

    RelayRoute() {
        mainExecutor();
        auto relay = std::make_shared<DeferredUpstreamRelayHandler>(
            [this](const ChannelPtr& clientChannel, const std::shared_ptr<DeferredUpstreamConnectionAttempt>&,
                   const std::optional<HTTPRequestHead>&) {
                auto origin = EmbeddedChannel::make(loop, {});
                addUpstreamHTTPHandlers(origin, clientChannel, 1 << 20, capture, connection);
                origins.push_back(origin);
                return loop->makeSucceededFuture<ChannelPtr>(origin);
            },
            true, std::nullopt, connection, capture);
        const std::vector<std::shared_ptr<ChannelHandler>> handlers = {
            std::make_shared<HTTPResponseEncoder>(),
            std::make_shared<HTTPRequestDecoder>(ByteToMessageHandler::LeftoverStrategy::drop),
            std::make_shared<HTTPServerPipelineHandler>(),
            std::make_shared<RequestCaptureHandler>(
                capture, 1 << 20, [](std::string_view) { return true; }, false, "shop.test", "http://shop.test",
                connection->client.reads),
            relay};
        connection->client.httpHandlers.assign(handlers.begin(), handlers.end());
        client = EmbeddedChannel::make(loop, handlers);
    }
    ~RelayRoute() {
        client->finish();
        for (auto& origin : origins) origin->finish();
        drainMain();
    }

    // Bytes from one end, as one read.
    static void deliver(EmbeddedChannel& channel, const std::string& bytes) {
        channel.writeInbound(ByteBuffer(bytes));
        channel.fireReadComplete();
        channel.runPending();
    }
    std::string wire() {
        std::string bytes;
        while (auto part = client->readOutbound<ByteBuffer>()) bytes += part->toString();
        return bytes;
    }
    // Each exchange as recorded: method, status ("-" for none) and state.
    std::vector<std::string> exchanges() {
        drainMain();
        std::vector<std::string> recorded;
        for (const auto& t : store.transactions()) {
            const auto state = t->connectionState();
            recorded.push_back(t->method() + " " + (t->statusCode() ? std::to_string(*t->statusCode()) : "-") + " " +
                               (state == ConnectionState::completed   ? "completed"
                                : state == ConnectionState::failed    ? "failed"
                                : state == ConnectionState::webSocket ? "webSocket"
                                                                      : "pending"));
        }
        return recorded;
    }
};

struct Step {
    enum class Kind { client, origin, originCloses, originResets };
    Kind kind;
    std::string bytes;  // client, origin: what arrives in one read (at the newest origin connection)
};

Step fromClient(std::string bytes) { return {Step::Kind::client, std::move(bytes)}; }
Step fromOrigin(std::string bytes) { return {Step::Kind::origin, std::move(bytes)}; }
const Step originCloses{Step::Kind::originCloses, {}};
const Step originResets{Step::Kind::originResets, {}};

const std::string plainGet = "GET http://shop.test/a HTTP/1.1\r\nHost: shop.test\r\n\r\n";
const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

}  // namespace

TEST(ServerRelayHandlerTest, EachOrderOfAnOriginsAnswersReachesTheClientAsItCame) {
    struct Case {
        std::string label;
        std::vector<Step> steps;
        std::string wire;  // what the client got
        bool clientOpen;
        std::size_t originConnections;
        std::vector<std::string> exchanges;
    };
    const std::string upload = "POST http://shop.test/up HTTP/1.1\r\nHost: shop.test\r\nContent-Length: 6\r\n\r\nabc";
    const std::string upgrade =
        "GET http://shop.test/chat HTTP/1.1\r\nHost: shop.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    const std::vector<Case> cases = {
        {"interim answers before the final one",
         {fromClient("POST http://shop.test/up HTTP/1.1\r\nHost: shop.test\r\nContent-Length: 2\r\n"
                     "Expect: 100-continue\r\n\r\n"),
          fromOrigin("HTTP/1.1 100 Continue\r\n\r\n"), fromClient("ok"),
          fromOrigin("HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n")},
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
         true,
         1,
         {"POST 201 completed"}},
        {"a final answer before the request's end",
         {fromClient(upload), fromOrigin("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n"),
          fromClient("def" + plainGet), fromOrigin(okAnswer)},
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n" + okAnswer,
         true,
         2,
         {"POST 413 completed", "GET 200 completed"}},
        {"an answer delimited by the origin's close",
         {fromClient(plainGet), fromOrigin("HTTP/1.1 200 OK\r\n\r\nabc"), fromOrigin("def"), originCloses},
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
         true,
         1,
         {"GET 200 completed"}},
        {"an answer that closes the client",
         {fromClient(plainGet), fromOrigin("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"),
          originCloses},
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         false,
         1,
         {"GET 200 completed"}},
        {"an upgrade to WebSocket with a frame behind it",
         {fromClient(upgrade), fromOrigin(switched + "\x81\x02hi")},
         switched + "\x81\x02hi",
         true,
         1,
         {"GET 101 webSocket"}},
        {"a reset in the middle of an answer",
         {fromClient(plainGet), fromOrigin("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), originResets},
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         false,
         1,
         {"GET 200 failed"}},
        {"a reset while the request is sent, before any answer",
         {fromClient(upload), originResets},
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
         "Bad Gateway",
         false,
         1,
         {"POST 502 failed"}},
        {"a close with the whole request sent and no answer",
         {fromClient(plainGet), originCloses},
         "",
         false,
         1,
         {"GET - failed"}},
        {"pipelined requests",
         {fromClient(plainGet + plainGet), fromOrigin(okAnswer), fromOrigin(okAnswer)},
         okAnswer + okAnswer,
         true,
         1,
         {"GET 200 completed", "GET 200 completed"}},
        {"an idle origin that closes between requests",
         {fromClient(plainGet), fromOrigin(okAnswer), originCloses, fromClient(plainGet), fromOrigin(okAnswer)},
         okAnswer + okAnswer,
         true,
         2,
         {"GET 200 completed", "GET 200 completed"}},
    };
    for (const auto& [label, steps, wire, clientOpen, originConnections, exchanges] : cases) {
        SCOPED_TRACE(label);
        RelayRoute route;
        for (const auto& step : steps) {
            switch (step.kind) {
                case Step::Kind::client: RelayRoute::deliver(*route.client, step.bytes); break;
                case Step::Kind::origin:
                    ASSERT_FALSE(route.origins.empty());
                    RelayRoute::deliver(*route.origins.back(), step.bytes);
                    break;
                case Step::Kind::originCloses: route.origins.back()->finish(); break;
                case Step::Kind::originResets:
                    route.origins.back()->pipeline().fireErrorCaught(
                        std::make_exception_ptr(std::system_error(ECONNRESET, std::system_category())));
                    break;
            }
            route.loop->runPending();
        }
        EXPECT_EQ(route.wire(), wire);
        EXPECT_EQ(route.client->isOpen(), clientOpen);
        EXPECT_EQ(route.origins.size(), originConnections);
        EXPECT_EQ(route.exchanges(), exchanges);
    }
}

// Every event in every phase: what follows, or a refusal where the decoder
// never makes that order (nothing of the state changes then).
TEST(RelayedResponseTest, EachEventInEachPhaseMovesOnOrIsRefused) {
    using Phase = RelayedResponse::Phase;
    using Next = RelayedResponse::Next;
    struct Event {
        std::string name;
        std::function<std::string(RelayedResponse&)> apply;  // what it answered
    };
    auto nextName = [](Next next) {
        switch (next) {
            case Next::awaitAnswer: return "awaitAnswer";
            case Next::keepAlive: return "keepAlive";
            case Next::closeClient: return "closeClient";
            case Next::handOver: return "handOver";
        }
        return "";
    };
    const std::vector<Event> events = {
        {"200 head", [](RelayedResponse& r) { r.headRelayed(200, true); return std::string(); }},
        {"200 head, not keep-alive", [](RelayedResponse& r) { r.headRelayed(200, false); return std::string(); }},
        {"100 head", [](RelayedResponse& r) { r.headRelayed(100, true); return std::string(); }},
        {"101 head", [](RelayedResponse& r) { r.headRelayed(101, true); return std::string(); }},
        {"body", [](const RelayedResponse& r) { r.bodyRelayed(); return std::string(); }},
        {"end", [&](RelayedResponse& r) { return std::string(nextName(r.endRelayed(false))); }},
        {"WebSocket end", [&](RelayedResponse& r) { return std::string(nextName(r.endRelayed(true))); }},
        {"origin ends", [](RelayedResponse& r) {
             const auto found = r.originEnded();
             if (!found) return std::string("none");
             return std::string(found->answerBegun ? "begun" : "not begun") +
                    (found->clientClosing ? ", closing" : "");
         }},
    };
    // The events that lead from idle to each phase.
    const std::vector<std::pair<Phase, std::vector<std::string>>> phases = {
        {Phase::idle, {}},
        {Phase::interim, {"100 head"}},
        {Phase::final, {"200 head"}},
        {Phase::closing, {"200 head, not keep-alive"}},
        {Phase::switching, {"101 head"}},
        {Phase::clientClosing, {"200 head, not keep-alive", "end"}},
        {Phase::handedOver, {"101 head", "WebSocket end"}},
        {Phase::ended, {"origin ends"}},
    };
    struct Outcome {
        std::string answer;  // "refused" when refused
        Phase after;
    };
    // Rows: phases in the order above; columns: events in the order above.
    const std::vector<std::vector<Outcome>> expected = {
        // idle
        {{"", Phase::final}, {"", Phase::closing}, {"", Phase::interim}, {"", Phase::switching},
         {"refused", Phase::idle}, {"refused", Phase::idle}, {"refused", Phase::idle}, {"not begun", Phase::ended}},
        // interim
        {{"refused", Phase::interim}, {"refused", Phase::interim}, {"refused", Phase::interim},
         {"refused", Phase::interim}, {"", Phase::interim}, {"awaitAnswer", Phase::idle},
         {"awaitAnswer", Phase::idle}, {"not begun", Phase::ended}},
        // final
        {{"refused", Phase::final}, {"refused", Phase::final}, {"refused", Phase::final}, {"refused", Phase::final},
         {"", Phase::final}, {"keepAlive", Phase::idle}, {"keepAlive", Phase::idle}, {"begun", Phase::ended}},
        // closing
        {{"refused", Phase::closing}, {"refused", Phase::closing}, {"refused", Phase::closing},
         {"refused", Phase::closing}, {"", Phase::closing}, {"closeClient", Phase::clientClosing},
         {"closeClient", Phase::clientClosing}, {"begun", Phase::ended}},
        // switching
        {{"refused", Phase::switching}, {"refused", Phase::switching}, {"refused", Phase::switching},
         {"refused", Phase::switching}, {"", Phase::switching}, {"keepAlive", Phase::idle},
         {"handOver", Phase::handedOver}, {"begun", Phase::ended}},
        // clientClosing
        {{"refused", Phase::clientClosing}, {"refused", Phase::clientClosing}, {"refused", Phase::clientClosing},
         {"refused", Phase::clientClosing}, {"refused", Phase::clientClosing}, {"refused", Phase::clientClosing},
         {"refused", Phase::clientClosing}, {"not begun, closing", Phase::ended}},
        // handedOver
        {{"refused", Phase::handedOver}, {"refused", Phase::handedOver}, {"refused", Phase::handedOver},
         {"refused", Phase::handedOver}, {"refused", Phase::handedOver}, {"refused", Phase::handedOver},
         {"refused", Phase::handedOver}, {"not begun", Phase::ended}},
        // ended
        {{"refused", Phase::ended}, {"refused", Phase::ended}, {"refused", Phase::ended}, {"refused", Phase::ended},
         {"refused", Phase::ended}, {"refused", Phase::ended}, {"refused", Phase::ended}, {"none", Phase::ended}},
    };
    auto find = [&](const std::string& name) -> const Event& {
        return *std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; });
    };
    for (std::size_t row = 0; row < phases.size(); ++row) {
        for (std::size_t column = 0; column < events.size(); ++column) {
            SCOPED_TRACE("phase " + std::to_string(row) + ", " + events[column].name);
            RelayedResponse response;
            for (const auto& step : phases[row].second) find(step).apply(response);
            ASSERT_EQ(response.phase(), phases[row].first);
            std::string answer;
            try {
                answer = events[column].apply(response);
            } catch (const ChannelError& error) {
                EXPECT_EQ(error.code(), ChannelError::Code::inappropriateOperationForState);
                answer = "refused";
            }
            EXPECT_EQ(answer, expected[row][column].answer);
            EXPECT_EQ(response.phase(), expected[row][column].after);
        }
    }
}

// An end with no head (an order the decoder never makes) is not taken for an
// answer: the origin connection ends as a broken one and its exchange fails.
TEST(ServerRelayHandlerTest, AnAnswerInAnImpossibleOrderEndsTheOriginConnectionAndItsExchange) {
    RelayRoute route;
    RelayRoute::deliver(*route.client, plainGet);
    ASSERT_EQ(route.origins.size(), 1u);
    auto& origin = *route.origins.back();
    origin.pipeline().fireChannelRead(HTTPClientResponsePart(HTTPEnd{}));
    route.loop->runPending();
    EXPECT_FALSE(origin.isOpen());
    EXPECT_FALSE(route.client->isOpen());
    EXPECT_EQ(route.wire(), "");
    EXPECT_EQ(route.exchanges(), std::vector<std::string>{"GET - failed"});
}
