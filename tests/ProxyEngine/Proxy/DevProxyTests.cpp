#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ProxyEngine/Proxy/ProxyTestSupport.hpp"

extern char** environ;

using namespace vyre;
using namespace vyre::testing;

namespace {

// vyre-devproxy as a child process with its standard output on a pipe.
class DevProxyProcess {
public:
    explicit DevProxyProcess(std::vector<std::string> arguments) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        arguments.insert(arguments.begin(), VYRE_DEVPROXY);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int failed = ::posix_spawn(&pid_, VYRE_DEVPROXY, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeEnds[1]);
        output_ = pipeEnds[0];
        if (failed != 0) throw std::runtime_error("spawn failed");
    }
    ~DevProxyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }

    // The next line of output, or nothing when none comes in time.
    std::optional<std::string> readLine(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd descriptor{output_, POLLIN, 0};
            if (::poll(&descriptor, 1, int(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const auto count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            buffer_.append(chunk, std::size_t(count));
        }
    }

    // Signals the process and returns its exit status (-1: it did not end).
    int terminate(int signal) {
        ::kill(pid_, signal);
        for (int i = 0; i < 300; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace

TEST(DevProxyTest, PrintsItsEndpointAndEachTransactionAndStopsOnSignals) {
    TemporaryDataFolder dataFolder;  // the child inherits it
    Origin origin;
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        DevProxyProcess proxy({"--port", "0", "--inspect=127.0.0.1,other.test"});
        const auto endpoint = proxy.readLine();
        ASSERT_TRUE(endpoint);
        ASSERT_TRUE(endpoint->starts_with("127.0.0.1:")) << *endpoint;
        const auto port = endpoint->substr(10);
        const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/hello?secret=1";
        const auto result = runCommand(curl("-x 127.0.0.1:" + port + " " + url));
        EXPECT_EQ(result.output, "GET /hello?secret=1 0");
        const auto line = proxy.readLine();
        ASSERT_TRUE(line);
        // Method, URL without its query, status, state, sizes, client, app, timing.
        EXPECT_TRUE(line->starts_with("GET http://127.0.0.1:" + std::to_string(origin.port()) +
                                      "/hello 200 completed request=") )
            << *line;
        EXPECT_NE(line->find(" client=127.0.0.1 app=/usr/bin/curl first="), std::string::npos) << *line;
        EXPECT_EQ(proxy.terminate(signal), 0);
    }
    // The certificate authority was made in the data folder, nowhere else.
    EXPECT_TRUE(std::filesystem::exists(dataFolder.path() / "Vyre" / "ca_cert.der"));
}

TEST(DevProxyTest, UsageAndStartErrorsEndWithAStatus) {
    TemporaryDataFolder dataFolder;
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"--rules rules.json", 2, "unknown option --rules"},
        {"--port", 2, "--port needs N"},
        {"--port 70000", 2, "bad value for --port: 70000"},
        {"--no-mitm --port 0 --bind 192.0.2.1", 1, "vyre-devproxy: "},  // not an address of this machine
    };
    for (const auto& [arguments, status, message] : cases) {
        SCOPED_TRACE(arguments);
        const auto result =
            runCommand("timeout --preserve-status -s INT 20 " + std::string(VYRE_DEVPROXY) + " " + arguments + " 2>&1");
        EXPECT_EQ(result.exitCode, status) << result.output;
        EXPECT_NE(result.output.find(message), std::string::npos) << result.output;
    }
}
