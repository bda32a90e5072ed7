#include <gtest/gtest.h>

#include "Platform/Foundation/MainExecutor.hpp"
#include "Coordinator/CoordinatorTestSupport.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "VyreCoreKit/Host/CoreSnapshots.hpp"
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
    void capture(const std::string& url) {
        coordinator_->trafficStore().recordRequest(UUID::random(), "GET", *URL::parse(url),
                                                   URL::parse(url)->host().value_or(""), {}, std::nullopt, true,
                                                   Date::now(), std::nullopt, std::nullopt, false);
        testing::mainExecutor().drain();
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
                              .inspectedHosts = {"stored.test"}};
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
    EXPECT_EQ(snapshot.transactions[0].url.path(), "/a");
    EXPECT_EQ(snapshot.transactions[1].url.path(), "/b");
    EXPECT_EQ(snapshot.transactions[0].id, coordinator_->trafficStore().transactions()[0]->id());
    EXPECT_EQ(testing::runOnMain(snapshots_->trafficVersion()), after);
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
