// The app's remote core client against a core assembled in the test, over
// the real core socket: the handshake, proxy ownership, traffic and
// recording subscriptions while curl runs through the proxy, capture paging,
// and tool calls forwarded to the app.

#include <gtest/gtest.h>

#include "CoreUnderTest.hpp"
#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"
#include "ProxyEngine/Proxy/Rules/RuleTestSupport.hpp"
#include "VyreCoreKit/Storage/StoreChannel.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"

namespace vyre::testing {
namespace {

class AppSessionTests : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }
    void TearDown() override { mainExecutor().drain(); }
};

template <class E>
std::optional<E> connectError(const std::function<void()>& attempt) {
    try {
        attempt();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

TEST_F(AppSessionTests, HelloIsAnsweredWithTheRevisionAndOnlyListedProgramsConnect) {
    CoreUnderTest core;
    auto client = core.connectApp();
    EXPECT_FALSE(client->proxyListener().bound);  // the first listener event arrived
    auto answer = await([&] { return client->ask({CoreRequest::Hello{7}}); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::get<CoreReply::Hello>(answer->value).revision, 13);

    // The core answers 13 whatever the app speaks; an app that speaks 12 gives up.
    auto incompatible = connectError<RemoteCoreClient::ConnectError>([&] { core.connectApp(12); });
    ASSERT_TRUE(incompatible);
    EXPECT_EQ(incompatible->kind, RemoteCoreClient::ConnectError::Kind::incompatible);

    CoreUnderTest unlisted(std::nullopt, nullptr, false);
    auto refused = connectError<RemoteCoreClient::ConnectError>([&] { unlisted.connectApp(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, RemoteCoreClient::ConnectError(RemoteCoreClient::ConnectError::Kind::refused,
                                                       std::string(MCPSocketServer::appOnlyText)));
    auto storeRefused = connectError<StoreChannel::ConnectError>(
        [&] { StoreChannel::connect(unlisted.socketPath, "1.0", 5); });
    ASSERT_TRUE(storeRefused);
    EXPECT_EQ(storeRefused->kind, StoreChannel::ConnectError::Kind::refused);
    EXPECT_EQ(storeRefused->reason, MCPSocketServer::appOnlyText);

    auto unreachable = connectError<RemoteCoreClient::ConnectError>([&] {
        await([&] { return RemoteCoreClient::connect(core.socketPath + ".none", "1.0", std::chrono::seconds(5), 13); });
    });
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->kind, RemoteCoreClient::ConnectError::Kind::unreachable);
}

TEST_F(AppSessionTests, ClosingTheConnectionStopsOnlyAProxyTheAppStarted) {
    CoreUnderTest core;
    {
        auto client = core.connectApp();
        int disconnects = 0;
        client->onDisconnect = [&] { ++disconnects; };
        const ProxyEndpoint endpoint = await([&] { return client->startProxy(core.coordinator->configuration()); });
        EXPECT_EQ(endpoint.host, "127.0.0.1");
        EXPECT_EQ(client->proxyListener(), core.coordinator->proxyListener());
        ASSERT_EQ(core.sessions->size(), 1u);
        EXPECT_TRUE(core.sessions->front()->ownsProxy());
        client->close();
        ASSERT_TRUE(mainExecutor().runUntil([&] { return core.sessions->empty(); }));
        EXPECT_FALSE(core.coordinator->proxyListener().bound);
        EXPECT_FALSE(client->proxyListener().bound);  // shown as stopped
        client->close();
        mainExecutor().drain();
        EXPECT_EQ(disconnects, 1);
    }
    {
        // Started by someone else first: the app's start joins it and its end leaves it running.
        await([&] { return core.coordinator->start(); });
        auto client = core.connectApp();
        const auto endpoint = await([&] { return client->startProxy(core.coordinator->configuration()); });
        EXPECT_EQ(endpoint.port, core.coordinator->boundEndpoint()->port);
        EXPECT_FALSE(core.sessions->front()->ownsProxy());
        client->close();
        ASSERT_TRUE(mainExecutor().runUntil([&] { return core.sessions->empty(); }));
        EXPECT_TRUE(core.coordinator->proxyListener().bound);
    }
    {
        // Stopped by the app: nothing is stopped again at the end, and a closed client shows it stopped.
        auto client = core.connectApp();
        await([&] { return client->stopProxy(); });
        EXPECT_FALSE(client->proxyListener().bound);
        const auto generation = client->proxyListener().generation;
        client->close();
        ASSERT_TRUE(mainExecutor().runUntil([&] { return client->isClosed(); }));
        await([&] { return client->stopProxy(); });
        EXPECT_EQ(client->proxyListener().generation, generation + 1);
    }
}

TEST_F(AppSessionTests, TrafficStartsWithASnapshotThenFollowsCurlAndRecordingStreamsItsEvents) {
    CoreUnderTest core;
    Origin origin;
    auto client = core.connectApp();
    await([&] { return client->startProxy(core.coordinator->configuration()); });
    capture(core.coordinator->trafficStore(), id(1), "http://example.com/before");

    auto batches = client->trafficBatches();
    auto recording = client->recordingEvents();
    auto first = nextOf(batches);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isFullSnapshot);
    ASSERT_EQ(first->rows.size(), 1u);

    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/through";
    EXPECT_EQ(runServingMain(curl(core.proxyOption() + "-d hello " + url)).exitCode, 0);
    bool sawCurl = false;
    while (!sawCurl) {
        auto batch = nextOf(batches);
        ASSERT_TRUE(batch);
        EXPECT_FALSE(batch->isFullSnapshot);
        for (const auto& row : batch->rows) sawCurl = sawCurl || row.url->absoluteString() == url;
    }

    std::vector<RecordingEvent::Kind> kinds;
    while (kinds.size() < 2) {
        auto event = nextOf(recording.events);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->row().url->absoluteString(), url);
        ASSERT_TRUE(event->requestBody());
        EXPECT_EQ(event->requestBody()->view(), "hello");  // bodies travel in the frame's payload
        kinds.push_back(event->kind());
    }
    EXPECT_EQ(kinds, (std::vector{RecordingEvent::Kind::request, RecordingEvent::Kind::response}));
    // Ending waits for the core's done; the stream then ends and nothing more is sent.
    await([&] { return recording.end(); });
    int more = 0;
    while (nextOf(recording.events)) ASSERT_LT(++more, 100);  // delivered before the end, then the end

    await([&] { return recording.end(); });
    EXPECT_TRUE(core.coordinator->recordingFeed()->listenerCount() == 0);
}

TEST_F(AppSessionTests, FullCaptureComesInPagesOf32MiB) {
    CoreUnderTest core;
    auto& store = core.coordinator->trafficStore();
    const std::string seventeenMiB(17 << 20, 'x');
    for (int n = 1; n <= 3; ++n) {
        capture(store, id(n), "http://example.com/" + std::to_string(n), "POST", {}, bytes(seventeenMiB));
        respond(store, id(n), 200, {}, bytes("ok"));
    }
    auto client = core.connectApp();
    auto first = await([&] { return client->ask({CoreRequest::CapturePage{CoreProtocol::firstCapturePageCursor}}); });
    ASSERT_TRUE(first);
    const auto& page = std::get<CoreReply::CapturePage>(first->value);
    ASSERT_EQ(page.transactions.size(), 2u);  // 17 MiB is below the budget, 34 MiB is not
    ASSERT_TRUE(page.next);
    auto last = await([&] { return client->ask({CoreRequest::CapturePage{*page.next}}); });
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<CoreReply::CapturePage>(last->value).transactions.size(), 1u);
    EXPECT_FALSE(std::get<CoreReply::CapturePage>(last->value).next);

    const auto all = await([&] { return client->fullCapture(); });
    ASSERT_EQ(all.size(), 3u);
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(all[n].row.id, id(n + 1));
        ASSERT_TRUE(all[n].requestBody);
        EXPECT_EQ(all[n].requestBody->size(), seventeenMiB.size());
    }
    auto past = await([&] { return client->ask({CoreRequest::CapturePage{1000}}); });
    EXPECT_TRUE(std::get<CoreReply::CapturePage>(past->value).transactions.empty());
}

// The app's handler holds each call until the test answers it.
struct HeldCalls {
    std::vector<std::pair<CoreToolCall, Resumer<ToolResult>>> held;
    RemoteCoreClient::ToolHandler handler() {
        return [this](CoreToolCall call) -> Task<ToolResult> {
            auto hold = [this, call](Resumer<ToolResult> resumer) { held.emplace_back(call, std::move(resumer)); };
            co_return co_await suspendUntilResumed<ToolResult>(std::move(hold));
        };
    }
};

Pending<std::optional<ToolResult>> offer(CoreUnderTest& core, std::string tool, JSONValue arguments = JSONObject{}) {
    auto session = core.sessions->back();
    return startOnMain([session, tool, arguments]() {
        return session->callTool(tool, arguments, ClientIdentity{"Claude", "1"});
    });
}

TEST_F(AppSessionTests, ToolCallsReachTheAppAndAreAnsweredOutOfOrder) {
    CoreUnderTest core;
    auto client = core.connectApp();
    ASSERT_EQ(core.sessions->size(), 1u);
    auto session = core.sessions->front();
    EXPECT_FALSE(await([&] { return session->callTool("save_request", JSONObject{}, std::nullopt); }));

    HeldCalls app;
    client->serveToolCalls(app.handler());
    ASSERT_TRUE(mainExecutor().runUntil([&] { return session->servesToolCalls(); }));
    auto first = offer(core, "save_request", JSONObject{{"name", "a"}});
    auto second = offer(core, "delete_request");
    ASSERT_TRUE(mainExecutor().runUntil([&] { return app.held.size() == 2; }));
    EXPECT_EQ(app.held[0].first.call, 1);
    EXPECT_EQ(app.held[0].first.tool, "save_request");
    EXPECT_EQ(app.held[0].first.arguments, (JSONValue(JSONObject{{"name", "a"}})));
    EXPECT_EQ(app.held[0].first.client, (ClientIdentity{"Claude", "1"}));
    EXPECT_EQ(app.held[1].first.call, 2);

    app.held[1].second.resume(ToolResult{{"deleted"}, true, true});
    EXPECT_EQ(second.get(), (ToolResult{{"deleted"}, true, false}));  // requiresApp never crosses
    EXPECT_FALSE(first.done());
    app.held[0].second.resume(ToolResult{{"saved"}, false, false});
    EXPECT_EQ(first.get(), (ToolResult{{"saved"}, false, false}));

    // A second serveToolCalls only swaps the handler; numbering goes on.
    HeldCalls other;
    client->serveToolCalls(other.handler());
    auto third = offer(core, "save_request");
    ASSERT_TRUE(mainExecutor().runUntil([&] { return other.held.size() == 1; }));
    EXPECT_EQ(other.held[0].first.call, 3);
    other.held[0].second.resume(ToolResult{{"ok"}, false, false});
    EXPECT_TRUE(third.get());

    // Through the socket server as an AI client's call would go.
    auto fourth = offer(core, "export_rules");
    ASSERT_TRUE(mainExecutor().runUntil([&] { return other.held.size() == 2; }));
    client->close();  // the app goes away before it answers
    EXPECT_EQ(fourth.get(), ToolResult::error(std::string(CoreAppSession::appClosedText)));
    EXPECT_FALSE(await([&] { return session->callTool("save_request", JSONObject{}, std::nullopt); }));
}

TEST_F(AppSessionTests, AForwardedCallGivesUpAfterItsTimeLimit) {
    auto clock = std::make_shared<ManualSleepClock>();
    CoreUnderTest core;
    core.sessionParts.clock = clock;
    auto client = core.connectApp();
    HeldCalls app;
    client->serveToolCalls(app.handler());
    auto session = core.sessions->front();
    ASSERT_TRUE(mainExecutor().runUntil([&] { return session->servesToolCalls(); }));

    auto call = offer(core, "wait_for_paused", JSONObject{{"timeout_seconds", 10}});
    ASSERT_TRUE(mainExecutor().runUntil([&] { return app.held.size() == 1; }));
    clock->advance(std::chrono::seconds(69));
    mainExecutor().drain();
    EXPECT_FALSE(call.done());
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(call.get(), ToolResult::error(std::string(CoreAppSession::appTimedOutText)));
    // The late answer is ignored.
    app.held[0].second.resume(ToolResult{{"late"}, false, false});
    mainExecutor().drain();
    EXPECT_EQ(session->waitingToolCallCount(), 0u);

    EXPECT_EQ(CoreAppSession::standardToolCallTimeLimit("save_request", JSONObject{}), std::chrono::seconds(90));
    EXPECT_EQ(CoreAppSession::standardToolCallTimeLimit("x", JSONObject{{"timeout_seconds", 500}}), std::chrono::seconds(180));
    EXPECT_EQ(CoreAppSession::standardToolCallTimeLimit("x", JSONObject{{"timeout_seconds", "9"}}), std::chrono::seconds(90));
}

}  // namespace
}  // namespace vyre::testing
