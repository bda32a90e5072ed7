// Starting the core when its socket cannot be reached, with the service
// start, the socket probes and the app open replaced by counters.

#include <gtest/gtest.h>

#include "FakeCore.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreMCPBridge/Launcher/VyreAppLauncher.hpp"

using namespace vyre;
using namespace vyre::testing;
using namespace std::chrono_literals;

namespace {

struct Counters {
    bool enabled = true;
    bool kickstarts = true;
    int acceptingFromProbe = 0;  // 0: never
    bool appOpens = false;
    int kickstartCalls = 0;
    int probes = 0;
    int appOpenCalls = 0;
};

VyreAppLauncher launcher(Counters& counters, std::shared_ptr<ManualSleepClock> clock) {
    VyreAppLauncher launcher;
    launcher.isMCPEnabled = [&counters] { return counters.enabled; };
    launcher.kickstart = [&counters](bool restart, std::chrono::milliseconds timeout) -> Task<bool> {
        EXPECT_FALSE(restart);
        EXPECT_EQ(timeout, 3s);
        ++counters.kickstartCalls;
        co_return counters.kickstarts;
    };
    launcher.probe = [&counters](const std::string& path) {
        EXPECT_EQ(path, "/run/core.sock");
        ++counters.probes;
        return counters.acceptingFromProbe != 0 && counters.probes >= counters.acceptingFromProbe;
    };
    launcher.openApp = [&counters]() -> Task<bool> {
        ++counters.appOpenCalls;
        co_return counters.appOpens;
    };
    launcher.clock = std::move(clock);
    return launcher;
}

}  // namespace

TEST(CoreLauncher, Outcomes) {
    struct Case {
        const char* name;
        Counters given;
        bool answer;
        int kickstartCalls, probes, appOpenCalls;
    };
    auto counters = [](bool enabled, bool kickstarts, int accepting, bool appOpens) {
        Counters c;
        c.enabled = enabled;
        c.kickstarts = kickstarts;
        c.acceptingFromProbe = accepting;
        c.appOpens = appOpens;
        return c;
    };
    const std::vector<Case> cases = {
        {"switch off", counters(false, true, 1, true), false, 0, 0, 0},
        {"core already listening", counters(true, true, 1, true), true, 1, 1, 0},
        {"core listening after a second", counters(true, true, 5, false), true, 1, 5, 0},
        {"core never listens, app opens", counters(true, true, 0, true), true, 1, 12, 1},
        {"core never listens, no app", counters(true, true, 0, false), false, 1, 12, 1},
        {"service start fails", counters(true, false, 1, false), false, 1, 0, 1},
    };
    for (auto c : cases) {
        auto clock = std::make_shared<ManualSleepClock>();
        auto subject = launcher(c.given, clock);
        auto outcome = start<bool>([subject] { return subject.launch("/run/core.sock"); });
        for (int step = 0; step < 20 && !outcome->done(); ++step) {
            clock->advance(250ms);
            mainExecutor().drain();
        }
        EXPECT_EQ(outcome->wait(), c.answer) << c.name;
        EXPECT_EQ(c.given.kickstartCalls, c.kickstartCalls) << c.name;
        EXPECT_EQ(c.given.probes, c.probes) << c.name;
        EXPECT_EQ(c.given.appOpenCalls, c.appOpenCalls) << c.name;
    }

    Counters off = counters(false, true, 1, true);
    auto subject = launcher(off, std::make_shared<ManualSleepClock>());
    EXPECT_FALSE(start<bool>([subject] { return subject.openHostApp(); })->wait());
    EXPECT_EQ(off.appOpenCalls, 0);
}

TEST(CoreLauncher, TheProbeClosesWithoutSayingAnything) {
    TemporaryFolder folder;
    FakeCore core(folder.file("core.sock"));
    EXPECT_TRUE(VyreAppLauncher::live().probe(core.path()));
    auto peer = core.accept();
    EXPECT_TRUE(peer->ended());
    EXPECT_FALSE(VyreAppLauncher::live().probe(folder.file("nobody.sock")));
}
