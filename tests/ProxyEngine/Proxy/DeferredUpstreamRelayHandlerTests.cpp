#include <gtest/gtest.h>

#include "Platform/Channels/ChannelTestSupport.hpp"
#include "Platform/Channels/HTTP1/HTTPEncoder.hpp"
#include "Platform/Channels/HTTP1/HTTPServerHandlers.hpp"
#include "ProxyEngine/Proxy/ConnectionCapture.hpp"
#include "ProxyEngine/Proxy/ConnectionRecord.hpp"
#include "ProxyEngine/Proxy/DeferredUpstreamRelayHandler.hpp"
#include "ProxyEngine/Proxy/ExchangeTestSupport.hpp"
#include "ProxyEngine/Proxy/ServerRelayHandler.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// Whether each response head written towards the client says its exchange
// bypasses the rules (as the rule handlers read it).
class ResponseHeadRecorder final : public ChannelOutboundHandler {
public:
    std::vector<bool> bypassing;
    void write(ChannelHandlerContext& context, AnyMessage data, Promise<void> promise) override {
        if (const auto* part = data.getIf<HTTPServerResponsePart>(); part && part->isHead()) {
            bypassing.push_back(bypassesRules(part->head()));
        }
        context.write(std::move(data), std::move(promise));
    }
};

// A client pipeline ending in the relay, on a manual loop, whose connector
// hands out upstream channels the test completes by hand.
struct RelayRig {
    std::shared_ptr<EventLoop> loop = EventLoop::makeManual();
    TrafficStore store;
    std::shared_ptr<ConnectionRecord> connection = std::make_shared<ConnectionRecord>();
    std::shared_ptr<ResponseHeadRecorder> heads = std::make_shared<ResponseHeadRecorder>();
    std::shared_ptr<ConnectionCapture> capture = std::make_shared<ConnectionCapture>(store.ingest(), nullptr, loop);
    std::vector<std::optional<HTTPRequestHead>> connectHeads;
    std::vector<Promise<ChannelPtr>> openings;
    std::vector<std::shared_ptr<DeferredUpstreamConnectionAttempt>> attempts;
    std::shared_ptr<DeferredUpstreamRelayHandler> relay;
    std::shared_ptr<EmbeddedChannel> client;
    // Thrown by the connector instead of opening (memory or a thread it could not have).
    std::exception_ptr connectorThrows;

    RelayRig() {
        mainExecutor();
        relay = std::make_shared<DeferredUpstreamRelayHandler>(
            [this](const ChannelPtr&, const std::shared_ptr<DeferredUpstreamConnectionAttempt>& attempt,
                   const std::optional<HTTPRequestHead>& head) {
                if (connectorThrows) std::rethrow_exception(connectorThrows);
                connectHeads.push_back(head);
                attempts.push_back(attempt);
                openings.push_back(loop->makePromise<ChannelPtr>());
                return openings.back().future();
            },
            true, std::nullopt, connection, capture);
        client = EmbeddedChannel::make(loop, {std::make_shared<HTTPResponseEncoder>(), heads, relay});
    }
    ~RelayRig() {
        client->finish();
        drainMain();
    }

    // A request as request capture hands it on: its id on its head.
    void send(const HTTPRequestHead& head, std::vector<std::string> body = {}, UUID id = UUID::random()) {
        client->writeInbound(HTTPServerRequestPart(withExchange(head, id)));
        for (auto& piece : body) client->writeInbound(HTTPServerRequestPart(ByteBuffer(piece)));
        client->writeInbound(HTTPServerRequestPart(HTTPEnd{}));
    }
    std::shared_ptr<EmbeddedChannel> open(std::vector<std::shared_ptr<ChannelHandler>> handlers = {}) {
        auto upstream = EmbeddedChannel::make(loop, std::move(handlers));
        openings.back().succeed(upstream);
        loop->runPending();
        return upstream;
    }
};

HTTPRequestHead get(std::string uri, HTTPHeaders headers = {}) {
    return HTTPRequestHead{HTTPVersion::http1_1(), "GET", std::move(uri), std::move(headers)};
}

std::vector<std::string> targets(EmbeddedChannel& upstream) {
    std::vector<std::string> seen;
    while (auto part = upstream.readOutbound<HTTPRequestPart>()) {
        if (part->isHead()) seen.push_back(part->head().uri);
        if (part->isBody()) seen.push_back("body " + part->body().toString());
    }
    return seen;
}

}  // namespace

TEST(DeferredUpstreamRelayHandlerTest, PartsWaitForTheUpstreamAndGoOutInOriginFormToTheirOrigin) {
    RelayRig rig;
    rig.send(get("http://Shop/a?b=1#f"), {"xy"});
    ASSERT_EQ(rig.openings.size(), 1u);
    EXPECT_EQ(rig.connectHeads[0]->uri, "http://Shop/a?b=1#f");
    auto upstream = rig.open();
    EXPECT_EQ(targets(*upstream), (std::vector<std::string>{"/a?b=1", "body xy"}));
    // The same origin, written differently, reuses the channel; "/" for no path.
    rig.send(get("http://shop:80"));
    EXPECT_EQ(rig.openings.size(), 1u);
    EXPECT_EQ(targets(*upstream), (std::vector<std::string>{"/"}));
    EXPECT_EQ(rig.relay->inFlightRequestCount(), 2);
    EXPECT_EQ(rig.relay->awaitingAnswerCount(), 2u);
    // Another origin once nothing is outstanding: a new channel, the old one closed.
    rig.relay->upstreamResponseCompleted(*upstream);
    rig.relay->upstreamResponseCompleted(*upstream);
    rig.relay->upstreamResponseCompleted(*upstream);  // never below zero
    EXPECT_EQ(rig.relay->inFlightRequestCount(), 0);
    rig.send(get("https://other.test:8443/x"));
    EXPECT_FALSE(upstream->isOpen());
    ASSERT_EQ(rig.openings.size(), 2u);
    auto second = rig.open();
    EXPECT_EQ(targets(*second), (std::vector<std::string>{"/x"}));
    // Another origin while a response is outstanding ends the connection.
    rig.send(get("http://third.test/"));
    EXPECT_FALSE(rig.client->isOpen());
    EXPECT_EQ(rig.openings.size(), 2u);
}

TEST(DeferredUpstreamRelayHandlerTest, AnIdleUpstreamThatEndsIsReplacedAndOneWithResponsesOutstandingFailsThem) {
    RelayRig rig;
    const auto first = UUID::random();
    capture(rig.store, first, "http://shop.test/a");
    rig.send(get("http://shop.test/a"), {}, first);
    auto upstream = rig.open();
    targets(*upstream);
    // Outstanding: the relay closes and the transaction fails.
    EXPECT_TRUE(rig.relay->upstreamChannelTerminated(*upstream, false));
    EXPECT_EQ(rig.relay->awaitingAnswerCount(), 0u);
    drainMain();
    EXPECT_EQ(rig.store.transaction(first)->connectionState(), ConnectionState::failed);

    RelayRig idle;
    idle.send(get("http://shop.test/a"));
    auto old = idle.open();
    idle.relay->upstreamResponseCompleted(*old);
    EXPECT_FALSE(idle.relay->upstreamChannelTerminated(*old, false));
    idle.send(get("http://shop.test/b"));
    ASSERT_EQ(idle.openings.size(), 2u);
    EXPECT_EQ(targets(*idle.open()), (std::vector<std::string>{"/b"}));
    EXPECT_TRUE(idle.client->isOpen());
}

TEST(DeferredUpstreamRelayHandlerTest, AHeadThatCannotBeSentIsAnsweredWithItsOwn502) {
    struct Case {
        std::string label;
        HTTPRequestHead head;
        std::size_t length;
    };
    const std::vector<Case> cases = {
        {"space in the method", HTTPRequestHead{HTTPVersion::http1_0(), "GE T", "http://shop.test/", {}}, 121},
        {"space in the target", get("http://shop.test/a b"), 121},
        {"line break in a header", get("http://shop.test/", {{"X-Edited", "a\r\nInjected: 1"}}), 103},
    };
    for (const auto& [label, head, length] : cases) {
        SCOPED_TRACE(label);
        RelayRig rig;
        const auto id = UUID::random();
        capture(rig.store, id, "http://shop.test/");
        rig.send(head, {"body"}, id);
        auto upstream = rig.open({std::make_shared<HTTPRequestHeaderValidator>()});
        EXPECT_EQ(upstream->outboundCount(), 0u);
        EXPECT_FALSE(upstream->isOpen());
        const auto text = DeferredUpstreamRelayHandler::refusalText(length == 121 ? OutboundHeadRefusal::Case::requestLine
                                                                                  : OutboundHeadRefusal::Case::header);
        EXPECT_EQ(text.size(), length);
        std::string wire;
        while (auto bytes = rig.client->readOutbound<ByteBuffer>()) wire += bytes->toString();
        const std::string version = head.version == HTTPVersion::http1_0() ? "1.0" : "1.1";
        EXPECT_EQ(wire, "HTTP/" + version + " 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                            std::to_string(length) + "\r\nConnection: close\r\n\r\n" + text);
        EXPECT_FALSE(rig.client->isOpen());
        EXPECT_EQ(rig.heads->bypassing, std::vector<bool>{true});  // no rule touches the proxy's own answer
        drainMain();
        const auto t = rig.store.transaction(id);
        EXPECT_EQ(t->statusCode(), 502);
        EXPECT_EQ(t->connectionState(), ConnectionState::failed);
        EXPECT_EQ(t->responseBody(), SharedBytes(text));
    }
}

TEST(DeferredUpstreamRelayHandlerTest, AClientLeavingWhileTheOriginIsBeingReachedCancelsTheOpeningOnce) {
    RelayRig rig;
    const auto id = UUID::random();
    capture(rig.store, id, "http://shop/a");
    rig.send(get("http://shop/a"), {}, id);
    ASSERT_EQ(rig.openings.size(), 1u);
    // The connection exists, the opening is not done; closing the channel
    // fails the opening at once, whose callback lets go of the attempt.
    auto upstream = EmbeddedChannel::make(rig.loop, {});
    rig.attempts[0]->channel = upstream;
    upstream->closeFuture().whenComplete([&rig](const Result<void>&) {
        rig.openings[0].fail(std::make_exception_ptr(std::runtime_error("closed while connecting")));
    });
    std::weak_ptr<DeferredUpstreamConnectionAttempt> attempt = rig.attempts[0];
    rig.attempts.clear();
    upstream.reset();
    rig.client->finish();
    EXPECT_TRUE(attempt.expired());
    drainMain();
    EXPECT_EQ(rig.store.transaction(id)->connectionState(), ConnectionState::failed);
    EXPECT_FALSE(rig.store.transaction(id)->statusCode());  // no answer to a client that left
}

// An upload streams: what one read of the client brought goes out at the end
// of that read, and the client is not read while the origin's channel has
// more queued than it takes, or while it is being opened with much waiting.
TEST(DeferredUpstreamRelayHandlerTest, AnUploadStreamsReadByReadAndTheClientWaitsWhileTheOriginCannotTakeMore) {
    RelayRig rig;
    rig.client->writeInbound(HTTPServerRequestPart(withExchange(
        HTTPRequestHead{HTTPVersion::http1_1(), "POST", "http://shop/up", {{"Content-Length", "400000"}}}, UUID::random())));
    const std::string piece(64 * 1024, 'u');
    for (int count = 0; count < 5; ++count) rig.client->writeInbound(HTTPServerRequestPart(ByteBuffer(piece)));
    // 320 KiB wait for the origin: enough, the client waits too.
    const auto reads = rig.client->readRequests();
    rig.client->read();
    rig.client->runPending();
    EXPECT_EQ(rig.client->readRequests(), reads);
    auto upstream = rig.open({std::make_shared<ServerRelayHandler>(rig.client, rig.connection, rig.capture)});
    EXPECT_EQ(rig.client->readRequests(), reads + 1);

    // What came goes out at the end of the read, not at the request's end.
    rig.client->fireReadComplete();
    EXPECT_EQ(targets(*upstream).size(), 6u);
    rig.client->writeInbound(HTTPServerRequestPart(ByteBuffer(std::string("more"))));
    rig.client->fireReadComplete();
    EXPECT_EQ(targets(*upstream), std::vector<std::string>{"body more"});

    // The origin's channel backs up: the client is not read until it drains.
    upstream->simulateWritability(false);
    rig.client->read();
    rig.client->runPending();
    EXPECT_EQ(rig.client->readRequests(), reads + 1);
    upstream->simulateWritability(true);
    rig.client->runPending();
    EXPECT_EQ(rig.client->readRequests(), reads + 2);
    rig.client->read();
    rig.client->runPending();
    EXPECT_EQ(rig.client->readRequests(), reads + 3);
}

// A request is outstanding from its head: an origin that answers before the
// request's end is done with it, so its rest is read and dropped and the
// origin connection, which holds half a request, closes; no other opens for
// that rest.
TEST(DeferredUpstreamRelayHandlerTest, AnAnswerBeforeTheRequestsEndDropsItsRestAndTheHalfUsedConnection) {
    RelayRig rig;
    const auto id = UUID::random();
    rig.client->writeInbound(HTTPServerRequestPart(withExchange(
        HTTPRequestHead{HTTPVersion::http1_1(), "POST", "http://shop/up", {{"Content-Length", "9"}}}, id)));
    rig.client->writeInbound(HTTPServerRequestPart(ByteBuffer(std::string("abc"))));
    auto upstream = rig.open();
    rig.client->fireReadComplete();
    EXPECT_EQ(targets(*upstream), (std::vector<std::string>{"/up", "body abc"}));
    EXPECT_EQ(rig.relay->inFlightRequestCount(), 1);
    ASSERT_EQ(rig.relay->awaitingAnswerCount(), 1u);
    EXPECT_EQ(rig.relay->exchangeAwaitingAnswer()->transactionId, id);

    rig.relay->upstreamResponseCompleted(*upstream);
    EXPECT_FALSE(upstream->isOpen());
    EXPECT_EQ(rig.relay->awaitingAnswerCount(), 0u);
    rig.client->writeInbound(HTTPServerRequestPart(ByteBuffer(std::string("def"))));
    rig.client->writeInbound(HTTPServerRequestPart(ByteBuffer(std::string("ghi"))));
    rig.client->writeInbound(HTTPServerRequestPart(HTTPEnd{}));
    EXPECT_EQ(rig.openings.size(), 1u);
    EXPECT_TRUE(rig.client->isOpen());
    // The next request has an origin connection of its own.
    rig.send(get("http://shop/next"));
    ASSERT_EQ(rig.openings.size(), 2u);
    EXPECT_EQ(targets(*rig.open()), (std::vector<std::string>{"/next"}));
}

// An origin connection that ends while a request is still being sent: the
// client gets a 502 at once unless part of an answer reached it already (it
// is closed then), and the exchange is recorded failed with that 502.
TEST(DeferredUpstreamRelayHandlerTest, AnOriginThatEndsWhileARequestIsSentGetsTheClientA502AtOnce) {
    for (const bool responseBegun : {false, true}) {
        SCOPED_TRACE(responseBegun ? "an answer had begun" : "no answer yet");
        RelayRig rig;
        const auto id = UUID::random();
        capture(rig.store, id, "http://shop/up", "POST");
        rig.client->writeInbound(HTTPServerRequestPart(withExchange(
            HTTPRequestHead{HTTPVersion::http1_1(), "POST", "http://shop/up", {{"Content-Length", "9"}}}, id)));
        rig.client->writeInbound(HTTPServerRequestPart(ByteBuffer(std::string("abc"))));
        auto upstream = rig.open();
        targets(*upstream);
        EXPECT_EQ(rig.relay->upstreamChannelTerminated(*upstream, responseBegun), responseBegun);
        rig.client->runPending();
        std::string wire;
        while (auto bytes = rig.client->readOutbound<ByteBuffer>()) wire += bytes->toString();
        if (responseBegun) {
            EXPECT_EQ(wire, "");
        } else {
            EXPECT_EQ(wire, "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
                            "Connection: close\r\n\r\nBad Gateway");
            EXPECT_FALSE(rig.client->isOpen());
        }
        // The rest of the request goes nowhere.
        rig.client->writeInbound(HTTPServerRequestPart(ByteBuffer(std::string("def"))));
        EXPECT_EQ(rig.openings.size(), 1u);
        drainMain();
        const auto t = rig.store.transaction(id);
        EXPECT_EQ(t->connectionState(), ConnectionState::failed);
        EXPECT_EQ(t->statusCode(), responseBegun ? std::nullopt : std::optional<std::int64_t>(502));
    }
}

// A response streams at the pace of its client: the origin is not read while
// the client's channel cannot take more or a client-side handler holds the
// response, and is read again as soon as neither is left.
TEST(DeferredUpstreamRelayHandlerTest, TheOriginIsReadOnlyWhileTheClientCanTakeMoreAndNoHandlerHoldsTheResponse) {
    RelayRig rig;
    auto serverRelay = std::make_shared<ServerRelayHandler>(rig.client, rig.connection, rig.capture);
    rig.send(get("http://shop/down"));
    auto upstream = rig.open({serverRelay});
    const auto reads = upstream->readRequests();

    // Between responses nothing waits on the client.
    rig.client->simulateWritability(false);
    upstream->read();
    EXPECT_EQ(upstream->readRequests(), reads + 1);
    upstream->writeInbound(HTTPClientResponsePart(HTTPResponseHead{HTTPVersion::http1_1(), 200, {}}));
    upstream->read();
    EXPECT_EQ(upstream->readRequests(), reads + 1);
    rig.client->simulateWritability(true);
    EXPECT_EQ(upstream->readRequests(), reads + 2);

    auto first = rig.connection->origin.reads.hold();
    auto second = rig.connection->origin.reads.hold();
    upstream->read();
    first.release();
    EXPECT_EQ(upstream->readRequests(), reads + 2);
    second = {};
    EXPECT_EQ(upstream->readRequests(), reads + 3);
    // A release with no read held asks for none.
    rig.connection->origin.reads.hold().release();
    EXPECT_EQ(upstream->readRequests(), reads + 3);
}

// What a client sends before it hears back goes to the origin at once: a
// head that waits for 100 Continue, and what queued while the origin
// connection was being made, even when the client sends nothing more.
TEST(DeferredUpstreamRelayHandlerTest, AHeadThatWaitsForAnInterimAnswerReachesTheOriginWithoutMoreFromTheClient) {
    const HTTPRequestHead head{HTTPVersion::http1_1(), "POST", "http://shop/up",
                               {{"Content-Length", "9"}, {"Expect", "100-continue"}}};
    RelayRig queued;
    queued.client->writeInbound(HTTPServerRequestPart(head));
    EXPECT_EQ(targets(*queued.open()), (std::vector<std::string>{"/up"}));

    RelayRig connected;
    connected.send(get("http://shop/first"));
    auto upstream = connected.open();
    targets(*upstream);
    connected.client->writeInbound(HTTPServerRequestPart(head));
    connected.client->fireReadComplete();
    EXPECT_EQ(targets(*upstream), (std::vector<std::string>{"/up"}));
}

// What the process cannot give one exchange (memory, a thread, a descriptor)
// fails that exchange alone, with a 503 the capture records; any other
// failure to reach the origin stays a 502.
TEST(DeferredUpstreamRelayHandlerTest, AnExchangeThatCannotHaveMemoryAThreadOrADescriptorGetsA503) {
    const auto systemError = [](std::errc code) { return std::make_exception_ptr(std::system_error(std::make_error_code(code))); };
    struct Case {
        std::string label;
        std::exception_ptr thrown;   // by the connector
        std::exception_ptr failed;   // the opening's outcome otherwise
        std::string status;
    };
    const std::vector<Case> cases = {
        {"no memory for the connection", std::make_exception_ptr(std::bad_alloc()), nullptr, "503 Service Unavailable"},
        {"no thread for the name lookup", nullptr, systemError(std::errc::resource_unavailable_try_again),
         "503 Service Unavailable"},
        {"no descriptor for the socket", nullptr, systemError(std::errc::too_many_files_open), "503 Service Unavailable"},
        {"the origin refuses", nullptr, systemError(std::errc::connection_refused), "502 Bad Gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RelayRig rig;
        rig.connectorThrows = c.thrown;
        const auto id = UUID::random();
        capture(rig.store, id, "http://shop.test/");
        rig.send(get("http://shop.test/"), {}, id);
        if (c.failed) {
            ASSERT_EQ(rig.openings.size(), 1u);
            rig.openings.back().fail(c.failed);
            rig.loop->runPending();
        }
        std::string wire;
        while (auto bytes = rig.client->readOutbound<ByteBuffer>()) wire += bytes->toString();
        EXPECT_TRUE(wire.starts_with("HTTP/1.1 " + c.status + "\r\n")) << wire;
        EXPECT_NE(wire.find("\r\nConnection: close\r\n"), std::string::npos) << wire;
        EXPECT_TRUE(rig.client->closedLingering());
        drainMain();
        const auto t = rig.store.transaction(id);
        EXPECT_EQ(t->statusCode(), std::stoi(c.status));
        EXPECT_EQ(t->connectionState(), ConnectionState::failed);
    }
}
