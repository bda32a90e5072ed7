#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "MCPTestSupport.hpp"
#include "VyreMCPProtocol/Launcher/CoreLaunch.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

std::optional<int> runChild(std::string executable, std::vector<std::string> arguments,
                            std::chrono::milliseconds timeout = 20s) {
    std::optional<int> status;
    bool done = false;
    spawnOnMain([&]() -> Task<void> {
        status = co_await CoreLaunch::run(executable, arguments, timeout);
        done = true;
    });
    EXPECT_TRUE(runMainUntil([&] { return done; }, 60s));
    return status;
}

}  // namespace

TEST(CoreLaunch, StartsTheCoreUnitOfTheUserServiceManager) {
    EXPECT_EQ(CoreLaunch::serviceStartCommand(false),
              (CoreLaunch::Command{"/usr/bin/systemctl", {"--user", "start", "com.vyre.VyreCore.service"}}));
    EXPECT_EQ(CoreLaunch::serviceStartCommand(true),
              (CoreLaunch::Command{"/usr/bin/systemctl", {"--user", "restart", "com.vyre.VyreCore.service"}}));
}

TEST(CoreLaunch, RunAnswersTheExitStatusOfANormalExitOnly) {
    EXPECT_EQ(runChild("/bin/sh", {"-c", "exit 0"}), 0);
    EXPECT_EQ(runChild("/bin/sh", {"-c", "echo noise; echo more >&2; exit 3"}), 3);
    EXPECT_EQ(runChild("/bin/sh", {"-c", "kill -KILL $$"}), std::nullopt);
    EXPECT_EQ(runChild("/nonexistent/program", {}), std::nullopt);
    EXPECT_EQ(runChild("/bin/sh", {"-c", "test -t 3 || ! test -e /proc/self/fd/3"}), 0);
}

TEST(CoreLaunch, RunTerminatesAChildThatOutlivesItsTimeOut) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runChild("/bin/sleep", {"60"}, 200ms), std::nullopt);
    // Ended by the request, long before the child would have.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // A child that ends by itself when asked still reports its status. Its
    // time-out leaves the shell time to set its trap on a loaded machine.
    EXPECT_EQ(runChild("/bin/sh", {"-c", "trap 'exit 0' TERM; while :; do sleep 0.05; done"}, 2s), 0);
}

TEST(CoreLaunch, StartsAProgramDetachedInASessionOfItsOwn) {
    TemporaryFolder folder;
    auto fifo = folder.file("report");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A descriptor without close-on-exec that the program must not inherit.
    int leaked = ::dup(reader);
    ASSERT_GE(leaked, 0);

    ASSERT_TRUE(CoreLaunch::startDetached(
        "/bin/sh", {"-c", "exec >\"$1\"; echo \"$(cut -d' ' -f6 /proc/$$/stat) $(pwd)\"; ls /proc/$$/fd | tr '\\n' ' '", "sh",
                    fifo}));
    auto report = readToEnd(reader);
    ::close(reader);
    ::close(leaked);

    std::istringstream lines(report);
    std::string session, workingFolder;
    lines >> session >> workingFolder;
    EXPECT_NE(std::stoi(session), ::getsid(0));
    EXPECT_EQ(workingFolder, "/");
    std::string descriptor, descriptors;
    while (lines >> descriptor) descriptors += descriptor + " ";
    EXPECT_EQ(descriptors, "0 1 2 ") << report;

    EXPECT_FALSE(CoreLaunch::startDetached("/nonexistent/program"));
}

TEST(CoreLaunch, KickstartAnswersFalseWhenNothingCanStartTheCore) {
    // The test program has no VyreCore beside it and no user unit exists.
    ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    EXPECT_EQ(CoreLaunch::coreProgramPath(), std::nullopt);
    EXPECT_FALSE(CoreLaunch::userManagerRuns());
    bool started = true, done = false;
    spawnOnMain([&]() -> Task<void> {
        started = co_await CoreLaunch::kickstart(false, 3s);
        done = true;
    });
    ASSERT_TRUE(runMainUntil([&] { return done; }));
    EXPECT_FALSE(started);
}
