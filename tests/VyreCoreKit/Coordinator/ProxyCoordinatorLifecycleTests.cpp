#include <gtest/gtest.h>

#include "CoordinatorTestSupport.hpp"

namespace vyre::testing {
namespace {

class ProxyCoordinatorLifecycleTests : public ::testing::Test {
protected:
    void SetUp() override { mainExecutor(); }
    void TearDown() override { mainExecutor().drain(); }

    std::shared_ptr<ProxyCoordinator> makeCoordinator(ProxyConfiguration configuration = loopbackConfiguration()) {
        return ProxyCoordinator::make(
            std::move(configuration), [](const std::string& host) { return "192.0.2.7 for " + host; }, servers.factory());
    }
    FakeProxyServer& server(std::size_t index) { return *servers.made->at(index); }

    FakeServerFactory servers;
};

TEST_F(ProxyCoordinatorLifecycleTests, AFreshCoordinatorIsAttendedWithAnEmptyListenerAndStoppingItOnlyCountsAGeneration) {
    auto coordinator = makeCoordinator();
    EXPECT_TRUE(coordinator->isAttended());
    EXPECT_EQ(coordinator->proxyListener(), ProxyListener{});
    await([&] { return coordinator->stop(); });
    EXPECT_EQ(coordinator->lifecycleGeneration(), 1u);
    EXPECT_FALSE(coordinator->proxyListener().isListening());
    EXPECT_TRUE(servers.made->empty());
}

TEST_F(ProxyCoordinatorLifecycleTests, StartingARunningProxyReturnsItsEndpointWithoutANewServerOrGeneration) {
    auto coordinator = makeCoordinator();
    const auto first = await([&] { return coordinator->start(); });
    EXPECT_EQ(first, (ProxyEndpoint{"127.0.0.1", 9090}));
    const auto second = await([&] { return coordinator->start(); });
    EXPECT_EQ(second, first);
    EXPECT_EQ(servers.made->size(), 1u);
    EXPECT_EQ(coordinator->lifecycleGeneration(), 1u);
    const auto listener = coordinator->proxyListener();
    EXPECT_EQ(listener.bound, first);
    EXPECT_EQ(listener.configuration, loopbackConfiguration());
    EXPECT_EQ(listener.generation, 1u);
    EXPECT_FALSE(listener.certificate);  // the fake has no authority
}

TEST_F(ProxyCoordinatorLifecycleTests, TwoStartsBeforeTheFirstCompletesMakeOneServerAndGetOneEndpoint) {
    servers.script->holdsStart = true;
    auto coordinator = makeCoordinator();
    auto first = startOnMain([&] { return coordinator->start(); });
    auto second = startOnMain([&] { return coordinator->start(); });
    mainExecutor().drain();
    ASSERT_EQ(servers.made->size(), 1u);
    EXPECT_FALSE(first.done() || second.done());
    server(0).releaseStart();
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(coordinator->lifecycleGeneration(), 1u);
    EXPECT_EQ(servers.made->size(), 1u);
}

TEST_F(ProxyCoordinatorLifecycleTests, AStopDuringAStartCancelsItStopsItsServerAndEndsEmpty) {
    servers.script->holdsStart = true;
    auto coordinator = makeCoordinator();
    auto start = startOnMain([&] { return coordinator->start(); });
    auto joiner = startOnMain([&] { return coordinator->start(); });
    mainExecutor().drain();
    auto stop = startOnMain([&] { return coordinator->stop(); });
    mainExecutor().drain();
    EXPECT_FALSE(stop.done());  // it waits for the start's own clean-up
    server(0).releaseStart();
    stop.get();
    for (auto* pending : {&start, &joiner}) {
        EXPECT_THROW(pending->get(), std::system_error);
        EXPECT_TRUE(isCancellation(pending->state->error));
    }
    EXPECT_EQ(server(0).stopCalls, 1);
    EXPECT_FALSE(coordinator->proxyServer());
    EXPECT_FALSE(coordinator->proxyListener().isListening());
    EXPECT_EQ(coordinator->lifecycleGeneration(), 2u);
}

TEST_F(ProxyCoordinatorLifecycleTests, AServerWithoutAnEndpointIsStoppedAndReported) {
    servers.script->reportsEndpoint = false;
    auto coordinator = makeCoordinator();
    try {
        await([&] { return coordinator->start(); });
        FAIL() << "started";
    } catch (const ProxyCoordinatorError& error) {
        EXPECT_EQ(error.value(), ProxyCoordinatorError::Case::missingBoundEndpoint);
        EXPECT_STREQ(error.what(), "The proxy did not report its listening endpoint");
    }
    EXPECT_EQ(server(0).stopCalls, 1);
    EXPECT_FALSE(coordinator->proxyServer());
}

TEST_F(ProxyCoordinatorLifecycleTests, AServerThatFailsToStartPassesItsErrorOnUnchanged) {
    servers.script->startError = "port taken";
    auto coordinator = makeCoordinator();
    try {
        await([&] { return coordinator->start(); });
        FAIL() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "port taken");
    }
    EXPECT_EQ(server(0).stopCalls, 1);
    EXPECT_FALSE(coordinator->proxyServer());
}

TEST_F(ProxyCoordinatorLifecycleTests, AServerThatCannotBeCleanedUpIsKeptAndStoppedBeforeTheNextStart) {
    servers.script->startError = "bind failed";
    servers.script->stopError = "close failed";
    auto coordinator = makeCoordinator();
    try {
        await([&] { return coordinator->start(); });
        FAIL() << "started";
    } catch (const ProxyCoordinatorError& error) {
        EXPECT_EQ(error.value(), ProxyCoordinatorError::Case::cleanupFailed);
        EXPECT_STREQ(error.what(), "The proxy failed to clean up after startup: close failed");
    }
    EXPECT_TRUE(coordinator->proxyServer());
    EXPECT_FALSE(coordinator->proxyListener().isListening());

    servers.script->startError.reset();
    servers.script->stopError.reset();
    server(0).script.stopError.reset();
    const auto endpoint = await([&] { return coordinator->start(); });
    EXPECT_EQ(endpoint.port, 9090);
    EXPECT_EQ(server(0).stopCalls, 2);  // the clean-up, then before the new start
    EXPECT_EQ(servers.made->size(), 2u);
    EXPECT_EQ(coordinator->proxyServer().get(), servers.made->back().get());
}

TEST_F(ProxyCoordinatorLifecycleTests, AFailedStopKeepsTheServerAndTheNextStopTriesAgain) {
    auto coordinator = makeCoordinator();
    await([&] { return coordinator->start(); });
    server(0).script.stopError = "busy";
    try {
        await([&] { return coordinator->stop(); });
        FAIL() << "stopped";
    } catch (const ProxyCoordinatorError& error) {
        EXPECT_EQ(error.value(), ProxyCoordinatorError::Case::stopFailed);
        EXPECT_STREQ(error.what(), "The proxy could not be stopped: busy");
    }
    EXPECT_TRUE(coordinator->proxyListener().isListening());
    // The in-process client only logs it.
    await([&] { return coordinator->stopProxy(); });
    EXPECT_TRUE(coordinator->proxyServer());
    server(0).script.stopError.reset();
    await([&] { return coordinator->stop(); });
    EXPECT_FALSE(coordinator->proxyServer());
}

TEST_F(ProxyCoordinatorLifecycleTests, AdvertisedEndpointsReplaceOnlyWildcardHosts) {
    struct Case {
        std::string bound;
        std::string advertised;
    };
    for (const Case& c : {Case{"0.0.0.0", "192.0.2.7 for 0.0.0.0"}, Case{"::", "192.0.2.7 for ::"},
                          Case{"0:0:0:0:0:0:0:0", "192.0.2.7 for 0:0:0:0:0:0:0:0"}, Case{"127.0.0.1", "127.0.0.1"},
                          Case{"::1", "::1"}}) {
        SCOPED_TRACE(c.bound);
        servers.script->boundHost = c.bound;
        auto coordinator = makeCoordinator();
        EXPECT_FALSE(coordinator->refreshAdvertisedEndpoint());
        const auto endpoint = await([&] { return coordinator->start(); });
        EXPECT_EQ(endpoint, (ProxyEndpoint{c.advertised, 9090}));
        EXPECT_EQ(coordinator->proxyListener().advertised, endpoint);
        EXPECT_EQ(coordinator->refreshAdvertisedEndpoint(), endpoint);
        EXPECT_EQ(coordinator->advertisedEndpoint(ProxyEndpoint{c.bound, 1}), (ProxyEndpoint{c.advertised, 1}));
        await([&] { return coordinator->stop(); });
    }
}

TEST_F(ProxyCoordinatorLifecycleTests, SendsAreRefusedWhileStoppedAndBadURLsBeforeAnyConnection) {
    servers.script->boundHost = "0.0.0.0";
    auto coordinator = makeCoordinator();
    RepeatableRequest request;
    request.method = "GET";
    request.urlString = "http://127.0.0.1:1/";
    const auto notRunning = await([&] { return coordinator->sendRequest(request, true, UUID::random()); });
    EXPECT_EQ(notRunning, "Start Vyre\u2019s proxy before sending requests.");

    request.urlString = "ftp://example.com/";
    EXPECT_EQ(await([&] { return coordinator->sendRequest(request, true, UUID::random()); }),
              "Enter a valid HTTP or HTTPS URL.");
}

TEST_F(ProxyCoordinatorLifecycleTests, InspectedHostsReachTheRunningServerAndAStartInProgressAppliesThemAtTheEnd) {
    servers.script->holdsStart = true;
    auto coordinator = makeCoordinator();
    coordinator->setInspectedHosts({"stopped.example"});
    EXPECT_EQ(coordinator->configuration().inspectedHosts, std::vector<std::string>{"stopped.example"});
    EXPECT_EQ(coordinator->currentInspectedHosts(), std::vector<std::string>{"stopped.example"});

    auto start = startOnMain([&] { return coordinator->start(); });
    mainExecutor().drain();
    coordinator->setInspectedHosts({"late.example"});
    EXPECT_FALSE(server(0).inspectedHosts);
    server(0).releaseStart();
    start.get();
    EXPECT_EQ(server(0).configuration.inspectedHosts, std::vector<std::string>{"stopped.example"});
    EXPECT_EQ(server(0).inspectedHosts, std::vector<std::string>{"late.example"});
    EXPECT_EQ(coordinator->activeConfiguration()->inspectedHosts, std::vector<std::string>{"late.example"});

    coordinator->setInspectedHosts({"*.running.example"});
    EXPECT_EQ(server(0).inspectedHosts, std::vector<std::string>{"*.running.example"});
    EXPECT_EQ(coordinator->currentInspectedHosts(), std::vector<std::string>{"*.running.example"});
}

TEST_F(ProxyCoordinatorLifecycleTests, ANewConfigurationTakesEffectAtTheNextStart) {
    auto coordinator = makeCoordinator();
    await([&] { return coordinator->startProxy(loopbackConfiguration(9090)); });
    servers.script->port = 9191;
    const auto kept = await([&] { return coordinator->startProxy(loopbackConfiguration(9191)); });
    EXPECT_EQ(kept.port, 9090);
    EXPECT_EQ(coordinator->activeConfiguration()->port, 9090);
    await([&] { return coordinator->stop(); });
    const auto restarted = await([&] { return coordinator->start(); });
    EXPECT_EQ(restarted.port, 9191);
    EXPECT_EQ(servers.made->back()->configuration.port, 9191);
    EXPECT_EQ(coordinator->lifecycleGeneration(), 3u);
}

}  // namespace
}  // namespace vyre::testing
