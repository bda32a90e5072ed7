#include <gtest/gtest.h>

#include "ProxyEngine/Filter/TrafficClientRoster.hpp"
#include "TrafficTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const auto kDevice = TrafficClientID::device("10.0.0.2");
const HeaderPairs kCFNetwork = {{"User-Agent", "MyApp/1 CFNetwork/1490 Darwin/23"}};
const HeaderPairs kIPhoneHint = {{"X-Platform", "iOS"}};
const HeaderPairs kAndroid = {{"User-Agent", "okhttp/4.12"}};

}  // namespace

TEST(TrafficClientRoster, PlatformVotes) {
    TrafficClientRoster roster;
    for (int i = 0; i < 3; ++i) roster.record(kDevice, "a.test", kCFNetwork, std::nullopt);
    EXPECT_EQ(roster.client(kDevice).platform, ClientPlatform::apple);
    EXPECT_EQ(roster.client(kDevice).displayName(), "Apple Device");
    roster.record(kDevice, "a.test", kIPhoneHint, std::nullopt);
    EXPECT_EQ(roster.client(kDevice).platform, ClientPlatform::iPhone);

    TrafficClientRoster ties;
    for (int i = 0; i < 2; ++i) {
        ties.record(kDevice, "a.test", kAndroid, std::nullopt);
        ties.record(kDevice, "a.test", kIPhoneHint, std::nullopt);
    }
    EXPECT_EQ(ties.client(kDevice).platform, ClientPlatform::iPhone);
    ties.record(kDevice, "a.test", kAndroid, std::nullopt);
    EXPECT_EQ(ties.client(kDevice).platform, ClientPlatform::android);

    TrafficClientRoster silent;
    silent.record(kDevice, "a.test", {}, std::nullopt);
    silent.record(kDevice, "a.test", {{"User-Agent", "curl/8"}}, std::nullopt);
    EXPECT_EQ(silent.client(kDevice), (TrafficClient{kDevice, std::nullopt, 2}));
    EXPECT_EQ(silent.client(kDevice).displayName(), "Device");
}

TEST(TrafficClientRoster, LocalAppsAndGroups) {
    TrafficClientRoster roster;
    const auto me = TrafficClientID::thisMac();
    roster.record(me, "a.test", {}, std::nullopt);
    EXPECT_FALSE(roster.hasLocalApps());
    EXPECT_FALSE(roster.hasMultipleApps(me));
    roster.record(me, "a.test", {}, TrafficClientApp("Editor", "com.e", "/E.app"));
    roster.record(me, "a.test", {}, TrafficClientApp("Editor 2", "com.e", "/Other/E.app"));
    roster.record(me, "b.test", {{"X-Platform", "iOS"}}, TrafficClientApp("Zed", std::nullopt, "/Z.app"));
    EXPECT_TRUE(roster.hasLocalApps());
    EXPECT_TRUE(roster.hasMultipleApps(me));
    EXPECT_TRUE(roster.hasMultipleSources());
    EXPECT_EQ(roster.app(me, "com.e")->name, "Editor");
    EXPECT_EQ(roster.appName("com.e", me), "Editor");
    EXPECT_EQ(roster.appName("/Applications/Gone.app", me), "Gone");
    EXPECT_EQ(roster.client(me).platform, std::nullopt);
    EXPECT_EQ(roster.requestCount(me), 4);
    EXPECT_EQ(roster.requestCount(me, std::string("com.e")), 2);
    EXPECT_EQ(roster.requestCount(me, std::string("com.e"), std::string("b.test")), 0);
    EXPECT_EQ(roster.requestCount(me, std::string("never"), std::string("a.test")), 0);
    EXPECT_EQ(roster.requestCount(me, std::nullopt, std::string("a.test")), 3);
    const auto apps = roster.apps(me);
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].first.name, "Editor");
    EXPECT_EQ(roster.hosts(me), (std::vector<TrafficClientRoster::HostCount>{{"a.test", 3}, {"b.test", 1}}));
    EXPECT_EQ(roster.hosts(me, std::string("/Z.app")), (std::vector<TrafficClientRoster::HostCount>{{"b.test", 1}}));

    // With a host: one app with two requests to it plus an unnamed third is two groups.
    TrafficClientRoster host;
    host.record(me, "h.test", {}, TrafficClientApp("A", "com.a", "/A.app"));
    host.record(me, "h.test", {}, TrafficClientApp("A", "com.a", "/A.app"));
    EXPECT_FALSE(host.hasMultipleApps(me, std::string("h.test")));
    host.record(me, "h.test", {}, std::nullopt);
    EXPECT_TRUE(host.hasMultipleApps(me, std::string("h.test")));
    EXPECT_FALSE(host.hasMultipleApps(kDevice));
}

TEST(TrafficClientRoster, ClientListOrderAndQuestions) {
    TrafficClientRoster roster;
    roster.record(TrafficClientID::vyre(), "a.test", kIPhoneHint, TrafficClientApp("A", "com.a", "/A.app"));
    roster.record(TrafficClientID::thisMac(), "a.test", {}, std::nullopt);
    roster.record(kDevice, "a.test", {}, std::nullopt);
    const auto clients = roster.clients();
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0].id, kDevice);
    EXPECT_EQ(clients[1].id, TrafficClientID::thisMac());
    EXPECT_EQ(clients[2].id, TrafficClientID::vyre());
    EXPECT_EQ(clients[2].displayName(), "Vyre");
    EXPECT_TRUE(roster.apps(TrafficClientID::vyre()).empty());
    EXPECT_FALSE(roster.client(TrafficClientID::vyre()).platform);
    EXPECT_TRUE(roster.hasDevices());
    EXPECT_TRUE(roster.hasMultipleClients());

    TrafficClientRoster withVyre;
    withVyre.record(TrafficClientID::vyre(), "a.test", {}, std::nullopt);
    withVyre.record(TrafficClientID::thisMac(), "a.test", {}, std::nullopt);
    EXPECT_FALSE(withVyre.hasMultipleClients());
    withVyre.record(TrafficClientID::unknown(), "a.test", {}, std::nullopt);
    EXPECT_TRUE(withVyre.hasMultipleClients());
    EXPECT_EQ(withVyre.client(TrafficClientID::unknown()).displayName(), "Unknown");

    EXPECT_FALSE(roster.existingClient(TrafficClientID::unknown()));
    EXPECT_EQ(roster.client(TrafficClientID::unknown()), (TrafficClient{TrafficClientID::unknown(), std::nullopt, 0}));

    TrafficClientRoster names;
    names.record(TrafficClientID::thisMac(), "a.test", {}, TrafficClientApp("editor", "com.z", "/z.app"));
    names.record(TrafficClientID::thisMac(), "a.test", {}, TrafficClientApp("Editor", "com.b", "/b.app"));
    const auto apps = names.apps(TrafficClientID::thisMac());
    EXPECT_EQ(apps[0].first.id(), "com.b");
    EXPECT_EQ(apps[1].first.id(), "com.z");
}

TEST(TrafficClientRoster, RebuiltFromTheRemainingTransactions) {
    mainExecutor();
    TrafficStore store;
    const UUID voter = UUID::random(), other = UUID::random();
    capture(store, voter, "http://a.test/", "GET", kIPhoneHint, std::nullopt, false, std::string("::ffff:10.0.0.2"));
    capture(store, other, "http://a.test/", "GET", {}, std::nullopt, false, std::string("10.0.0.2"));
    drainMain();
    EXPECT_EQ(store.clientRoster().client(kDevice), (TrafficClient{kDevice, ClientPlatform::iPhone, 2}));
    store.removeTransactions({voter});
    EXPECT_EQ(store.clientRoster().client(kDevice), (TrafficClient{kDevice, std::nullopt, 1}));
    EXPECT_EQ(store.clientRoster(), TrafficClientRoster::fromTransactions(store.transactions()));
    EXPECT_EQ(store.clientRoster().client(*store.transactions()[0]).requestCount, 1);
}
