// Many programs starting the core at once while none runs, as an AI client
// opening several sessions or a script running vyre commands in parallel
// does: eight bare cores, eight `vyre status` and eight MCP bridges at a time
// leave one core, the one that answers every caller; and a core killed as a
// crash would be leaves nothing that holds the next one back.

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreProcessSupport.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreMCPProtocol/Socket/PeerCredentials.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr int kTogether = 8;
constexpr int kRounds = 3;

const std::string kStarted = "Core started on ";
const std::string kLost = "VyreCore couldn't start: alreadyServing\n";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The cores vyre and vyre-mcp start run detached, children of nobody here:
// they are found by the socket their environment names, and killed at the end.
class CoreStartTogetherTest : public CoreProcessTest {
protected:
    ~CoreStartTogetherTest() override {
        for (const pid_t core : cores()) ::kill(core, SIGKILL);
        waitUntil([&] { return cores().empty(); });
    }

    // A program that may start the core, whose log goes to a private folder.
    std::vector<std::string> launchingEnvironment() const {
        auto entries = environment();
        entries.push_back("XDG_STATE_HOME=" + (folder_.path() / "state").string());
        return entries;
    }
    std::string coreLog() const {
        const auto file = folder_.path() / "state" / "Vyre" / "core.log";
        return std::filesystem::exists(file) ? readFile(file) : std::string();
    }

    // Every living VyreCore whose environment names this test's socket,
    // whoever started it.
    std::vector<pid_t> cores() const {
        const std::string wanted = std::string("VYRE_CORE_SOCKET=") + socketPath_ + '\0';
        const auto program = std::filesystem::canonical(kCoreProgram);
        std::vector<pid_t> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
            std::error_code error;
            // A zombie has no program any more.
            const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
            if (error || exe != program) continue;
            std::ifstream file(entry.path() / "environ", std::ios::binary);
            const std::string environment = std::string(1, '\0') + std::string(std::istreambuf_iterator<char>(file), {});
            if (environment.find(std::string(1, '\0') + wanted) != std::string::npos) found.push_back(std::stoi(name));
        }
        return found;
    }
    // The cores left once those that lost their start have gone (they leave at once).
    std::vector<pid_t> survivingCores() const {
        waitUntil([&] { return cores().size() <= 1; });
        return cores();
    }
    // The process that answers on the socket.
    std::optional<pid_t> answeringCore() const {
        try {
            FileDescriptor connection(UnixSocket::connect(socketPath_));
            const auto peer = PeerCredentials::of(connection.get());
            return peer ? std::optional(peer->pid) : std::nullopt;
        } catch (const UnixSocket::Failure&) {
            return std::nullopt;
        }
    }
    // Ends a core that is no child of ours and waits until it has gone.
    void end(pid_t core, int signal) const {
        ::kill(core, signal);
        EXPECT_TRUE(waitUntil([&] {
            const auto left = cores();
            return std::find(left.begin(), left.end(), core) == left.end();
        }));
    }

    static bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + 20s;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
};

TEST_F(CoreStartTogetherTest, EightCoresStartedTogetherLeaveOneThatServes) {
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<CoreProcess>> starts;
        for (int i = 0; i < kTogether; ++i) starts.push_back(std::make_unique<CoreProcess>(environment()));
        std::vector<CoreProcess*> serving;
        for (auto& start : starts) {
            const auto said = start->waitForAnyError({kStarted, kLost});
            ASSERT_TRUE(said) << "round " << round << ": " << start->errorText();
            if (*said == kStarted) {
                serving.push_back(start.get());
                continue;
            }
            // The others leave at once, saying where the core to use serves, and touching nothing.
            EXPECT_EQ(start->waitForExit(), 0);
            EXPECT_TRUE(start->errorText().starts_with(kLost)) << start->errorText();
            EXPECT_EQ(occurrences(start->errorText(), "\n"), 2u) << start->errorText();
            EXPECT_NE(start->errorText().find("A core already serves on " + socketPath_ + " "), std::string::npos)
                << start->errorText();
        }
        ASSERT_EQ(serving.size(), 1u) << "round " << round;
        EXPECT_EQ(answeringCore(), serving[0]->pid()) << "round " << round;
        EXPECT_EQ(cores(), std::vector<pid_t>{serving[0]->pid()}) << "round " << round;
        // The next round starts over what this core leaves: a socket after a
        // crash, or after SIGTERM.
        if (round % 2 == 0) {
            serving[0]->kill();
        } else {
            serving[0]->terminate();
            EXPECT_EQ(serving[0]->waitForExit(), 0);
        }
    }
}

TEST_F(CoreStartTogetherTest, EightCommandsStartedTogetherReachOneCore) {
    writePreferences(R"({"mcp.enabled": true})");
    const std::string vyre = std::string(VYRE_PROGRAMS_FOLDER) + "/vyre";
    for (int round = 0; round < kRounds; ++round) {
        std::vector<ProgramRun> runs(kTogether);
        std::vector<std::thread> threads;
        for (auto& run : runs) {
            threads.emplace_back([&, run = &run] { *run = runProgram({vyre, "status"}, launchingEnvironment()); });
        }
        for (auto& thread : threads) thread.join();
        for (const auto& run : runs) EXPECT_EQ(run.status, 0) << "round " << round << ": " << run.output;

        const auto left = survivingCores();
        ASSERT_EQ(left.size(), 1u) << "round " << round;
        EXPECT_EQ(answeringCore(), left[0]) << "round " << round;
        end(left[0], round % 2 == 0 ? SIGKILL : SIGTERM);
    }
    // One core started a round, and no start lost: the commands started one
    // and waited for it.
    const std::string log = coreLog();
    EXPECT_EQ(occurrences(log, kStarted), static_cast<std::size_t>(kRounds)) << log;
    EXPECT_EQ(occurrences(log, "couldn't start"), 0u) << log;
}

TEST_F(CoreStartTogetherTest, EightBridgesStartedTogetherReachOneCore) {
    writePreferences(R"({"mcp.enabled": true})");
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Bridge>> bridges;
        for (int i = 0; i < kTogether; ++i) bridges.push_back(std::make_unique<Bridge>(launchingEnvironment()));
        std::vector<Bridge::Answer> answers(kTogether);
        std::vector<std::thread> threads;
        for (int i = 0; i < kTogether; ++i) {
            threads.emplace_back([&, i] {
                bridges[i]->initialize("Session " + std::to_string(i));
                answers[i] = bridges[i]->call("get_status");
            });
        }
        for (auto& thread : threads) thread.join();
        for (const auto& answer : answers) EXPECT_FALSE(answer.isError) << "round " << round << ": " << answer.text;

        const auto left = survivingCores();
        ASSERT_EQ(left.size(), 1u) << "round " << round;
        EXPECT_EQ(answeringCore(), left[0]) << "round " << round;
        bridges.clear();
        end(left[0], round % 2 == 0 ? SIGTERM : SIGKILL);
    }
    const std::string log = coreLog();
    EXPECT_EQ(occurrences(log, kStarted), static_cast<std::size_t>(kRounds)) << log;
    EXPECT_EQ(occurrences(log, "couldn't start"), 0u) << log;
}

TEST_F(CoreStartTogetherTest, ACoreKilledAsACrashWouldLeavesNothingThatHoldsTheNextBack) {
    CoreProcess crashed(environment());
    ASSERT_TRUE(crashed.waitForError(kStarted + socketPath_ + "\n")) << crashed.errorText();
    crashed.kill();
    EXPECT_TRUE(std::filesystem::exists(socketPath_));
    EXPECT_FALSE(answers());

    CoreProcess next(environment());
    ASSERT_TRUE(next.waitForError(kStarted + socketPath_ + "\n")) << next.errorText();
    EXPECT_EQ(answeringCore(), next.pid());
    next.terminate();
    EXPECT_EQ(next.waitForExit(), 0);
}

}  // namespace
}  // namespace vyre
