#include <gtest/gtest.h>

#include "Platform/Foundation/MainExecutor.hpp"
#include "Coordinator/CoordinatorTestSupport.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "VyreCoreKit/Host/CoreSnapshots.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"
#include "VyreFoundation/MainTaskRunner.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreTelemetry/TelemetryTestSupport.hpp"

namespace vyre {
namespace {

// A coordinator over stand-in servers; the stored configuration has its
// own capture limit and inspected hosts.
class CoreSnapshotsTest : public ::testing::Test {
protected:
    CoreSnapshotsTest() {
        testing::mainExecutor().adoptCurrentThread();
        testing::mainExecutor().drain();
        auto stored = testing::loopbackConfiguration();
        stored.maxBodyCaptureSize = 512;
        stored.inspectedHosts = {"stored.test"};
        coordinator_ = ProxyCoordinator::make(stored, [](const std::string&) { return std::string("192.168.1.20"); },
                                              servers_.factory());
        snapshots_ = std::make_unique<CoreSnapshots>(coordinator_, "1.4 (212)");
    }
    UUID capture(const std::string& url) {
        const UUID id = UUID::random();
        coordinator_->trafficStore().recordRequest(CapturedRequest{.id = id,
                                                                   .method = "GET",
                                                                   .url = *URL::parse(url),
                                                                   .host = std::string(URL::parse(url)->host().value_or("")),
                                                                   .headers = HeaderPairs{{"Accept", "*/*"}},
                                                                   .isHTTPS = true,
                                                                   .startTime = Date::now()});
        testing::mainExecutor().drain();
        return id;
    }
    void respond(const UUID& id, std::string body) {
        coordinator_->trafficStore().recordResponse(id, 200, "OK", HeaderPairs{{"Content-Type", "text/plain"}},
                                                    SharedBytes(std::move(body)), Date::now(), true);
        testing::mainExecutor().drain();
    }
    // Every field a tool reads, as text.
    static std::string describe(const TransactionSnapshot& t) {
        std::string text = transactionRow(t, RedactionPolicy{false, {}}).jsonString();
        for (const auto& header : *t.requestHeaders) text += "|" + header.name + "=" + header.value;
        if (t.requestBody) text += "|request " + std::string(t.requestBody->view());
        if (const auto& headers = *t.responseHeaders) {
            for (const auto& header : *headers) text += "|" + header.name + "=" + header.value;
        }
        if (t.responseBody) text += "|response " + std::string(t.responseBody->view());
        text += "|" + std::string(t.contentType.displayName()) + "|" + t.statusMessage.value_or("");
        if (t.duplicateOf) text += "|duplicate of " + t.duplicateOf->uuidString();
        if (t.firstByteTime) text += "|first byte " + isoTimestamp(*t.firstByteTime);
        return text + "|messages " + std::to_string(t.webSocketMessages->size());
    }
    // The snapshot's rows are those of the store's transactions now.
    void expectCurrent(const TrafficSnapshot& snapshot) {
        const auto& transactions = coordinator_->trafficStore().transactions();
        ASSERT_EQ(snapshot.transactions.size(), transactions.size());
        for (std::size_t i = 0; i < transactions.size(); ++i) {
            EXPECT_EQ(describe(snapshot.transactions[i]), describe(TransactionSnapshot::of(*transactions[i]))) << i;
            EXPECT_EQ(snapshot.transactions.position(transactions[i]->id()), i);
        }
    }

    testing::TelemetryFolder folder_;
    testing::FakeServerFactory servers_;
    std::shared_ptr<ProxyCoordinator> coordinator_;
    std::unique_ptr<CoreSnapshots> snapshots_;
};

TEST_F(CoreSnapshotsTest, AStoppedListenerWithNothingCaptured) {
    coordinator_->setAttended(false);
    const TrafficSnapshot snapshot = testing::runOnMain(snapshots_->snapshot());
    const VyreStatus expected{.appVersion = "1.4 (212)",
                              .isProxyRunning = false,
                              .proxyEndpoint = std::nullopt,
                              .isCapturePaused = false,
                              .isRecording = false,
                              .captureLimitBytes = 10'485'760,
                              .pausedBreakpoints = 0,
                              .peopleBreakpointsPassThrough = true,
                              .inspectedHosts = {"stored.test"},
                              .proxyTakenPort = std::nullopt,
                              .recordingNotice = std::nullopt,
                              .captureMemoryBytes = 0,
                              .captureMemoryBudgetBytes = std::int64_t(1) << 30,
                              .releasedExchanges = 0,
                              .releasedSince = std::nullopt};
    EXPECT_EQ(snapshot.status, expected);
    EXPECT_TRUE(snapshot.transactions.empty());
    EXPECT_EQ(snapshot.redaction, (RedactionPolicy{true, {}}));
}

TEST_F(CoreSnapshotsTest, ARunningListenerWithItsOwnConfiguration) {
    struct Case {
        std::string bindAddress;
        std::string boundHost;
        std::int64_t port;
        std::string shown;  // the advertised host exactly as stored
    };
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0", 9090, "192.168.1.20:9090"},
        {"::1", "::1", 9091, "::1:9091"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        auto active = ProxyConfiguration::coreDefault();
        active.bindAddress = c.bindAddress;
        active.maxBodyCaptureSize = 2048;
        active.inspectedHosts = {"*.shop.test"};
        servers_.script->boundHost = c.boundHost;
        servers_.script->port = c.port;
        testing::await([&] { return coordinator_->startProxy(active); });
        coordinator_->setAttended(true);
        coordinator_->recordingStateChanged(true);
        coordinator_->setCapturePaused(true);
        const VyreStatus status = testing::runOnMain(snapshots_->snapshot()).status;
        EXPECT_TRUE(status.isProxyRunning);
        EXPECT_EQ(status.proxyEndpoint, c.shown);
        EXPECT_EQ(status.captureLimitBytes, 2048);
        EXPECT_EQ(status.inspectedHosts, std::vector<std::string>{"*.shop.test"});
        EXPECT_FALSE(status.peopleBreakpointsPassThrough);
        EXPECT_TRUE(status.isRecording);
        EXPECT_TRUE(status.isCapturePaused);
        testing::await([&] { return coordinator_->stopProxy(); });
    }
}

TEST_F(CoreSnapshotsTest, TransactionsInStoreOrderAndAVersionThatFollowsTheList) {
    const auto before = testing::runOnMain(snapshots_->trafficVersion());
    capture("https://shop.test/a");
    capture("https://shop.test/b");
    const auto after = testing::runOnMain(snapshots_->trafficVersion());
    EXPECT_NE(before, after);
    const auto snapshot = testing::runOnMain(snapshots_->snapshot());
    ASSERT_EQ(snapshot.transactions.size(), 2u);
    EXPECT_EQ(snapshot.transactions[0].url->path(), "/a");
    EXPECT_EQ(snapshot.transactions[1].url->path(), "/b");
    EXPECT_EQ(snapshot.transactions[0].id, coordinator_->trafficStore().transactions()[0]->id());
    EXPECT_EQ(testing::runOnMain(snapshots_->trafficVersion()), after);
}

TEST_F(CoreSnapshotsTest, RowsFollowEveryChangeWhileTakenSnapshotsKeepTheirMoment) {
    TrafficStore& store = coordinator_->trafficStore();
    const UUID a = capture("https://shop.test/a");
    const UUID b = capture("https://shop.test/b");
    const UUID c = capture("https://shop.test/c");
    const auto first = testing::runOnMain(snapshots_->snapshot());
    expectCurrent(first);

    respond(b, "fine");
    store.markFailed(c);
    testing::mainExecutor().drain();
    // Calls of one kind close together: the earlier ones are marked later, as an N+1 run.
    std::vector<UUID> run;
    for (int i = 1; i <= 6; ++i) run.push_back(capture("https://shop.test/users/" + std::to_string(i)));
    const auto second = testing::runOnMain(snapshots_->snapshot());
    expectCurrent(second);
    EXPECT_TRUE(second.transactions[*second.transactions.position(run[0])].nPlusOneGroup);
    EXPECT_EQ(first.transactions.size(), 3u);
    EXPECT_EQ(first.transactions[1].connectionState, ConnectionState::requestSent);
    EXPECT_FALSE(first.transactions[1].responseBody);
    EXPECT_EQ(first.transactions[2].connectionState, ConnectionState::requestSent);

    store.removeTransactions({a, run[2]});
    const UUID d = capture("https://shop.test/d");
    respond(d, "late");
    respond(run[5], "last");
    const auto third = testing::runOnMain(snapshots_->snapshot());
    expectCurrent(third);
    EXPECT_FALSE(third.transactions.position(a));
    expectCurrent(testing::runOnMain(snapshots_->snapshot()));

    store.clear();
    capture("https://shop.test/e");
    expectCurrent(testing::runOnMain(snapshots_->snapshot()));
    EXPECT_EQ(second.transactions.size(), 9u);
}

TEST_F(CoreSnapshotsTest, ALargeCaptureIsCaughtUpOverSeveralTurns) {
    TrafficStore& store = coordinator_->trafficStore();
    const std::size_t count = 2 * CoreSnapshots::rowsPerTurn + 10;
    for (std::size_t i = 0; i < count; ++i) {
        store.recordRequest(CapturedRequest{.id = UUID::random(),
                                            .method = "GET",
                                            .url = *URL::parse("https://shop.test/" + std::to_string(i)),
                                            .host = std::string("shop.test"),
                                            .isHTTPS = true,
                                            .startTime = Date::now()});
    }
    testing::mainExecutor().drain();
    expectCurrent(testing::runOnMain(snapshots_->snapshot()));
    const UUID later = capture("https://shop.test/later");
    respond(later, "done");
    expectCurrent(testing::runOnMain(snapshots_->snapshot()));
}

TEST_F(CoreSnapshotsTest, RedactionFollowsTheSharedPreferences) {
    struct Case {
        const char* what;
        std::optional<JSONValue> redact;
        std::optional<JSONValue> extra;
        RedactionPolicy expected;
    };
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, {true, {}}},
        {"off, with headers", JSONValue(false), JSONValue(JSONArray{"X-Session", "X-Team"}), {false, {"X-Session", "X-Team"}}},
        {"not a Boolean, not texts", JSONValue("no"), JSONValue(JSONArray{"X-Session", 4}), {true, {}}},
        {"headers as one text", JSONValue(true), JSONValue("X-Session"), {true, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TelemetryFolder::setPreference(VyrePreferences::mcpRedactSecretsKey, c.redact);
        testing::TelemetryFolder::setPreference(VyrePreferences::mcpExtraRedactedHeadersKey, c.extra);
        EXPECT_EQ(testing::runOnMain(snapshots_->redactionPolicy()), c.expected);
        EXPECT_EQ(testing::runOnMain(snapshots_->snapshot()).redaction, c.expected);
    }
}

}  // namespace
}  // namespace vyre
