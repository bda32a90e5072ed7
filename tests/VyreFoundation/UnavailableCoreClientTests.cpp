#include <gtest/gtest.h>

#include <mutex>

#include "FoundationTestSupport.hpp"
#include "MainTaskRunner.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreFoundation/Client/UnavailableCoreClient.hpp"

namespace vyre {
namespace {

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        Logger::setSink([this](LogLevel, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { Logger::setSink(nullptr); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string droppedLine(std::string_view operation) {
    return std::string(logLevelName(LogLevel::critical)) + " CoreClient: No core in this view's environment; dropped " +
           std::string(operation);
}

using testing::runOnMain;

Task<bool> nothingComes(auto stream) {
    const auto first = co_await stream.next();
    co_return !first.has_value();
}

template <class T>
bool endsAtOnce(AsyncStream<T> stream) {
    return runOnMain(nothingComes(std::move(stream)));
}

TEST(UnavailableCoreClient, EveryOperationIsDroppedWithAFault) {
    LogCapture log;
    UnavailableCoreClient client;
    const UUID id = UUID::random();

    EXPECT_EQ(client.proxyListener(), ProxyListener{});
    const ProxyEndpoint wildcard{"0.0.0.0", 9090};
    EXPECT_EQ(client.advertisedEndpoint(wildcard), wildcard);
    EXPECT_TRUE(log.take().empty());

    const std::vector<std::pair<const char*, std::function<void()>>> plain = {
        {"stopProxy()", [&] { runOnMain(client.stopProxy()); }},
        {"refreshAdvertisedEndpoint()", [&] { EXPECT_EQ(client.refreshAdvertisedEndpoint(), std::nullopt); }},
        {"setInspectedHosts(_:)", [&] { client.setInspectedHosts({"a.test"}); }},
        {"clearTraffic()", [&] { client.clearTraffic(); }},
        {"setCapturePaused(_:)", [&] { client.setCapturePaused(true); }},
        {"setHighlightColor(_:forTransaction:)", [&] { client.setHighlightColor(HighlightColor::red, id); }},
        {"deleteTransactions(_:)", [&] { client.deleteTransactions({id}); }},
        {"setBreakpointsArmed(_:)", [&] { client.setBreakpointsArmed(true); }},
        {"resumeInterception(_:with:)", [&] { client.resumeInterception(id, {}); }},
        {"resumeInterceptionUnchanged(_:)", [&] { client.resumeInterceptionUnchanged(id); }},
        {"dropInterception(_:)", [&] { client.dropInterception(id); }},
        {"breakpointQueue()", [&] { EXPECT_TRUE(endsAtOnce(client.breakpointQueue())); }},
        {"currentBreakpointQueue()", [&] { EXPECT_EQ(runOnMain(client.currentBreakpointQueue()), BreakpointQueueSnapshot{}); }},
        {"rulesChanged(inSpace:)", [&] { client.rulesChanged(id); }},
        {"mapLocalMatchCounts()", [&] { EXPECT_TRUE(endsAtOnce(client.mapLocalMatchCounts())); }},
        {"currentMapLocalMatchCounts()", [&] { EXPECT_TRUE(runOnMain(client.currentMapLocalMatchCounts()).empty()); }},
        {"resetMapLocalMatchCounts(_:)", [&] { client.resetMapLocalMatchCounts({id}); }},
        {"trafficBatches()", [&] { EXPECT_TRUE(endsAtOnce(client.trafficBatches())); }},
        {"bodies(for:)", [&] { EXPECT_EQ(runOnMain(client.bodies(id)), std::nullopt); }},
        {"searchMatches(_:in:)", [&] { EXPECT_EQ(runOnMain(client.searchMatches({}, {id})), std::nullopt); }},
        {"sendRequest(_:appliesRules:transactionID:)",
         [&] { EXPECT_EQ(runOnMain(sendRequest(client, RepeatableRequest{})), "Vyre's core isn't available here."); }},
        {"watchProbe(_:)", [&] {
             EXPECT_TRUE(endsAtOnce(client.watchProbe(CaptureProbeMatcher(Date{}, *URL::parse("http://a/"), *URL::parse("https://a/"), false, "h"))));
         }},
        {"recordingEvents()", [&] {
             auto subscription = client.recordingEvents();
             EXPECT_TRUE(endsAtOnce(std::move(subscription.events)));
             runOnMain(subscription.end());
         }},
        {"recordingStateChanged(_:)", [&] { client.recordingStateChanged(true); }},
        {"fullCapture()", [&] { EXPECT_TRUE(runOnMain(client.fullCapture()).empty()); }},
    };
    for (const auto& [name, call] : plain) {
        SCOPED_TRACE(name);
        call();
        EXPECT_EQ(log.take(), std::vector<std::string>{droppedLine(name)});
    }

    try {
        runOnMain(client.startProxy(ProxyConfiguration::coreDefault()));
        ADD_FAILURE() << "started";
    } catch (const CoreUnavailable& error) {
        EXPECT_STREQ(error.what(), "Vyre's core isn't running. Try again.");
        EXPECT_EQ(catalogMessage(error), "Vyre's core isn't running. Try again.");
    }
    EXPECT_EQ(log.take(), std::vector<std::string>{droppedLine("startProxy(with:)")});
}

TEST(UnavailableCoreClient, CatalogueTextFollowsTheLocale) {
    const testing::ScopedLocale german("de_DE.UTF-8");
    const CoreUnavailable error;
    EXPECT_EQ(error.localizedDescription(), "Der Vyre-Kern läuft nicht. Versuche es erneut.");
    EXPECT_EQ(catalogMessage(error), "Vyre's core isn't running. Try again.");
    EXPECT_EQ(catalogMessage(std::runtime_error("plain")), "plain");
    EXPECT_EQ(catalogMessage(std::make_exception_ptr(error)), "Vyre's core isn't running. Try again.");
}

TEST(CoreClientEnvironment, DefaultsToAnUnavailableClient) {
    CoreClientEnvironment environment;
    const auto first = environment.coreClient();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(dynamic_cast<UnavailableCoreClient*>(first.get()), nullptr);
    EXPECT_EQ(environment.coreClient(), first);
    const auto other = std::make_shared<UnavailableCoreClient>();
    environment.setCoreClient(other);
    EXPECT_EQ(environment.coreClient(), other);
}

}  // namespace
}  // namespace vyre
