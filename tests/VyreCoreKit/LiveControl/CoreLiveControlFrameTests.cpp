// The live control's proxy operations over a coordinator with stand-in
// servers: one activity entry per changing call, failures worded for the
// caller and logged with the same text.

#include <gtest/gtest.h>

#include "Coordinator/CoordinatorTestSupport.hpp"
#include "VyreCoreKit/LiveControl/CoreLiveControl.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using testing::await;
using Entry = MCPActivityLog::Entry;

class CoreLiveControlTest : public ::testing::Test {
protected:
    CoreLiveControlTest() {
        testing::mainExecutor();
        stored_.inspectedHosts = {"stored.example.test"};
        CoreLiveControl::Accessors accessors;
        accessors.configuration = [this]() -> Task<ProxyConfiguration> { co_return stored_; };
        accessors.database = [] { return std::shared_ptr<DatabasePool>(); };
        accessors.writes = []() -> Task<std::shared_ptr<PersistenceManager>> { co_return nullptr; };
        control_ = std::make_shared<CoreLiveControl>(
            coordinator_, activity_,
            MCPSwitches{[] { return true; }, [this] { return allows_; }, [] { return false; }, [this] { return damage_; }},
            std::make_shared<MCPNetworkApproval>(PreferenceDomain("com.vyre.LiveControlTests"), 60s,
                                                 MCPNetworkApproval::Presenter{}, nullptr,
                                                 std::make_shared<testing::ManualSleepClock>()),
            std::move(accessors), std::nullopt);
    }

    // Client, action and failure of each entry, oldest first.
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> entries() const {
        std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> seen;
        for (auto it = activity_->entries().rbegin(); it != activity_->entries().rend(); ++it) {
            seen.emplace_back(it->client, it->action, it->failure);
        }
        return seen;
    }
    template <class F>
    std::string failureOf(F call) {
        try {
            await(std::move(call));
        } catch (const ControlFailure& failure) {
            return failure.message;
        }
        return "(no failure)";
    }

    testing::FakeServerFactory servers_;
    std::shared_ptr<ProxyCoordinator> coordinator_ = ProxyCoordinator::make(
        testing::loopbackConfiguration(), [](const std::string& host) { return host; }, servers_.factory());
    std::shared_ptr<MCPActivityLog> activity_ = std::make_shared<MCPActivityLog>();
    ProxyConfiguration stored_ = testing::loopbackConfiguration(9191);
    bool allows_ = false;
    std::optional<std::string> damage_;  // of the preferences file
    std::shared_ptr<CoreLiveControl> control_;
};

const ClientIdentity kCLI{"vyre-cli", "1.0"};
const ClientIdentity kClaude{"Claude Code", "2.0"};

TEST_F(CoreLiveControlTest, StartingAndStoppingTheProxy) {
    // The listener takes the stored configuration's port.
    servers_.script->port = stored_.port;
    const ProxyStarted first{"127.0.0.1:9191", std::nullopt};
    EXPECT_EQ(await([c = control_] { return c->startProxy(kCLI); }), first);
    EXPECT_EQ(coordinator_->configuration(), stored_);
    // Already running: the same endpoint, no second server, a second entry.
    EXPECT_EQ(await([c = control_] { return c->startProxy(kClaude); }), first);
    EXPECT_EQ(servers_.made->size(), 1u);
    await([c = control_] { return c->stopProxy(std::nullopt); });
    EXPECT_FALSE(coordinator_->boundEndpoint());

    // The first port held by someone else: the listener's next one, and the one it was to take.
    servers_.script->port = stored_.port + 1;
    EXPECT_EQ(await([c = control_] { return c->startProxy(kCLI); }), (ProxyStarted{"127.0.0.1:9192", 9191}));
    EXPECT_EQ(coordinator_->takenPort(), 9191);
    await([c = control_] { return c->stopProxy(std::nullopt); });
    EXPECT_EQ(coordinator_->takenPort(), std::nullopt);

    servers_.script->startError = "Address already in use";
    const auto failure = failureOf([c = control_] { return c->startProxy(kClaude); });
    EXPECT_EQ(failure, "Vyre couldn't start the proxy: Address already in use");

    using E = std::tuple<std::string, std::string, std::optional<std::string>>;
    EXPECT_EQ(entries(), (std::vector<E>{{"Vyre CLI", "Start the proxy", std::nullopt},
                                         {"Claude Code", "Start the proxy", std::nullopt},
                                         {"AI client", "Stop the proxy", std::nullopt},
                                         {"Vyre CLI", "Start the proxy", std::nullopt},
                                         {"AI client", "Stop the proxy", std::nullopt},
                                         {"Claude Code", "Start the proxy", failure}}));
}

TEST_F(CoreLiveControlTest, PausingCaptureIsLoggedEveryTime) {
    await([c = control_] { return c->setCapturePaused(true, kClaude); });
    await([c = control_] { return c->setCapturePaused(true, kClaude); });
    EXPECT_TRUE(coordinator_->trafficStore().isPaused());
    await([c = control_] { return c->setCapturePaused(false, std::nullopt); });
    EXPECT_FALSE(coordinator_->trafficStore().isPaused());
    using E = std::tuple<std::string, std::string, std::optional<std::string>>;
    EXPECT_EQ(entries(), (std::vector<E>{{"Claude Code", "Pause capture", std::nullopt},
                                         {"Claude Code", "Pause capture", std::nullopt},
                                         {"AI client", "Resume capture", std::nullopt}}));
}

TEST_F(CoreLiveControlTest, InspectedHostsAndTheSwitches) {
    EXPECT_EQ(await([c = control_] { return c->inspectedHosts(); }),
              std::vector<std::string>{"stored.example.test"});
    await([c = control_] { return c->startProxy(std::nullopt); });
    stored_.inspectedHosts = {"changed.example.test"};
    // The running listener's list, not the stored one that changed since.
    EXPECT_EQ(await([c = control_] { return c->inspectedHosts(); }),
              std::vector<std::string>{"stored.example.test"});

    // Nothing lends a workspace writer: the app is needed to keep the list.
    const auto entriesBefore = activity_->entries().size();
    const std::string needsApp = "This needs the Vyre app, which isn't open. Open Vyre, then try again.";
    EXPECT_EQ(failureOf([c = control_] { return c->inspectHost("api.example.test", kClaude); }), needsApp);
    ASSERT_EQ(activity_->entries().size(), entriesBefore + 1);
    EXPECT_EQ(entries().back(), std::make_tuple(std::string("Claude Code"), std::string("Inspect api.example.test"),
                                                std::optional<std::string>(needsApp)));
    EXPECT_EQ(await([c = control_] { return c->inspectedHosts(); }),
              std::vector<std::string>{"stored.example.test"});

    EXPECT_FALSE(await([c = control_] { return c->allowsControl(); }));
    allows_ = true;
    EXPECT_TRUE(await([c = control_] { return c->allowsControl(); }));
    EXPECT_FALSE(await([c = control_] { return c->offersFullTools(); }));

    // A switch that reads off while the preferences file cannot be read names the file instead.
    damage_ = "/home/u/.config/vyre/com.vyre.Vyre.json can't be read (not valid JSON). It was left as it is: mend "
              "or remove it, then try again.";
    EXPECT_EQ(failureOf([c = control_] { return c->offersFullTools(); }), *damage_);
    EXPECT_TRUE(await([c = control_] { return c->allowsControl(); }));
    allows_ = false;
    EXPECT_EQ(failureOf([c = control_] { return c->allowsControl(); }), *damage_);
}

}  // namespace
}  // namespace vyre
