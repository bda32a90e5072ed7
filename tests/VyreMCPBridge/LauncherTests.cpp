// Starting the core when its socket cannot be reached, with the service
// start, the socket probes and the app open replaced by counters, and the
// locks beside a socket in a private folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "FakeCore.hpp"
#include "VyreFoundation/ManualSleepClock.hpp"
#include "VyreMCPBridge/Launcher/VyreAppLauncher.hpp"
#include "VyreMCPProtocol/Socket/SocketLock.hpp"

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

VyreAppLauncher launcher(Counters& counters, std::shared_ptr<ManualSleepClock> clock, std::string socketPath) {
    VyreAppLauncher launcher;
    launcher.isMCPEnabled = [&counters] { return counters.enabled; };
    launcher.startCore = [&counters](bool restart, std::chrono::milliseconds timeout) -> Task<bool> {
        EXPECT_FALSE(restart);
        EXPECT_EQ(timeout, 3s);
        ++counters.kickstartCalls;
        co_return counters.kickstarts;
    };
    launcher.probe = [&counters, socketPath](const std::string& path) {
        EXPECT_EQ(path, socketPath);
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
    TemporaryFolder folder;
    const std::string socketPath = folder.file("core.sock");
    for (auto c : cases) {
        auto clock = std::make_shared<ManualSleepClock>();
        auto subject = launcher(c.given, clock, socketPath);
        auto outcome = start<bool>([subject, socketPath] { return subject.launch(socketPath); });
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
    auto subject = launcher(off, std::make_shared<ManualSleepClock>(), socketPath);
    EXPECT_FALSE(start<bool>([subject] { return subject.openHostApp(); })->wait());
    EXPECT_EQ(off.appOpenCalls, 0);
}

// Eight launchers that find no core at once, as eight sessions of an AI
// client do: one starts the core, which takes its lock a moment later; the
// others wait for that and leave the wait for its socket to their callers.
TEST(CoreLauncher, LaunchersThatFindNoCoreTogetherStartOne) {
    TemporaryFolder folder;
    const std::string socketPath = folder.file("core.sock");
    auto clock = std::make_shared<ManualSleepClock>();
    Counters counters;
    counters.acceptingFromProbe = 3;
    auto subject = launcher(counters, clock, socketPath);
    std::optional<SocketLock> coreLock;
    subject.startCore = [&](bool, std::chrono::milliseconds) -> Task<bool> {
        ++counters.kickstartCalls;
        co_await clock->sleep(clock->now() + 100ms);  // the core program starts
        coreLock = SocketLock::tryAcquire(socketPath, SocketLock::Kind::core);
        co_return true;
    };
    std::vector<std::shared_ptr<Outcome<bool>>> launches;
    for (int i = 0; i < 8; ++i) launches.push_back(start<bool>([subject, socketPath] { return subject.launch(socketPath); }));
    const auto allDone = [&] {
        return std::all_of(launches.begin(), launches.end(), [](const auto& launch) { return launch->done(); });
    };
    for (int step = 0; step < 100 && !allDone(); ++step) {
        clock->advance(50ms);
        mainExecutor().drain();
    }
    for (const auto& launch : launches) EXPECT_TRUE(launch->wait());
    EXPECT_EQ(counters.kickstartCalls, 1);
    EXPECT_TRUE(coreLock);
    EXPECT_EQ(counters.probes, 3) << "only the one that started it probes";
}

// A core that holds its lock is there, or soon will be: no launcher starts
// another. A launcher that holds on to the launch lock is waited for only as
// long as any start takes.
TEST(CoreLauncher, ACoreHoldingItsLockIsNeverStartedAgainAndAStuckLauncherNotWaitedForLong) {
    TemporaryFolder folder;
    const std::string socketPath = folder.file("core.sock");
    {
        auto clock = std::make_shared<ManualSleepClock>();
        Counters counters;
        auto subject = launcher(counters, clock, socketPath);
        auto core = SocketLock::tryAcquire(socketPath, SocketLock::Kind::core);
        ASSERT_TRUE(core);
        EXPECT_TRUE(start<bool>([subject, socketPath] { return subject.launch(socketPath); })->wait());
        EXPECT_EQ(counters.kickstartCalls, 0);
        EXPECT_EQ(counters.probes, 0);
    }
    auto clock = std::make_shared<ManualSleepClock>();
    Counters counters;
    counters.acceptingFromProbe = 1;
    auto subject = launcher(counters, clock, socketPath);
    auto stuck = SocketLock::tryAcquire(socketPath, SocketLock::Kind::launch);
    ASSERT_TRUE(stuck);
    auto outcome = start<bool>([subject, socketPath] { return subject.launch(socketPath); });
    clock->advance(VyreAppLauncher::claimWait - 50ms);
    mainExecutor().drain();
    EXPECT_EQ(counters.kickstartCalls, 0);
    for (int step = 0; step < 10 && !outcome->done(); ++step) {
        clock->advance(50ms);
        mainExecutor().drain();
    }
    EXPECT_TRUE(outcome->wait());
    EXPECT_EQ(counters.kickstartCalls, 1);
}

TEST(CoreLauncher, TheProbeClosesWithoutSayingAnything) {
    TemporaryFolder folder;
    FakeCore core(folder.file("core.sock"));
    EXPECT_TRUE(VyreAppLauncher::live().probe(core.path()));
    auto peer = core.accept();
    EXPECT_TRUE(peer->ended());
    EXPECT_FALSE(VyreAppLauncher::live().probe(folder.file("nobody.sock")));
}
