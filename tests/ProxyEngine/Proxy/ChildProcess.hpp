#pragma once

// A program the test starts (vyre-devproxy, a browser) with its standard
// output on a pipe, ended by the test or, at the latest, when the object goes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyre::testing {

struct ChildProcessOptions {
    std::vector<std::string> environment;  // "NAME=value", over the test's own
    bool ownProcessGroup = false;           // ended as a group (a browser and its helpers)
    std::filesystem::path outputFile{};     // when set, standard output and error go there, not to the pipe
};

class ChildProcess {
public:
    using Options = ChildProcessOptions;

    ChildProcess(const std::string& program, std::vector<std::string> arguments, Options options = {})
        : group_(options.ownProcessGroup) {
        int pipeEnds[2];
        if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!options.outputFile.empty()) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
            posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (group_) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const auto name = text.substr(0, text.find('=') + 1);
            bool replaced = false;
            for (const auto& extra : options.environment) replaced |= extra.starts_with(name);
            if (!replaced) environment.push_back(text);
        }
        for (const auto& extra : options.environment) environment.push_back(extra);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int failed = ::posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(pipeEnds[1]);
        output_ = pipeEnds[0];
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(group_ ? -pid_ : pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of output, or nothing when none comes in time.
    std::optional<std::string> readLine(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd descriptor{output_, POLLIN, 0};
            if (::poll(&descriptor, 1, int(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const auto count = ::read(output_, chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            buffer_.append(chunk, std::size_t(count));
        }
    }

    // Signals the process (its group) and returns its exit status (-1: it did
    // not end within 30 seconds, ended by a signal, or had ended before).
    int terminate(int signal) {
        // Once reaped its id is -1, and kill(-1) or kill(1) would reach every process.
        if (pid_ <= 0) return -1;
        ::kill(group_ ? -pid_ : pid_, signal);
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
    bool group_;
    int output_ = -1;
    std::string buffer_;
};

}  // namespace vyre::testing
