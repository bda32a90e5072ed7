#pragma once

// A program of the build run as a child with pipes on its standard streams,
// read without blocking so the test's main executor (and the fake core on
// it) keeps running meanwhile.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "VyreMCPProtocol/MCPTestSupport.hpp"

extern char** environ;

namespace vyre::testing {

class ChildProcess {
public:
    // `environment` is added to this process's own.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment) {
        int input[2], output[2], error[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, error[1], 2);

        std::vector<std::string> argv{arguments};
        std::vector<char*> argvPointers;
        for (auto& argument : argv) argvPointers.push_back(argument.data());
        argvPointers.push_back(nullptr);
        std::vector<std::string> envp;
        for (char** entry = environ; *entry; ++entry) {
            std::string text(*entry);
            if (!environment.contains(text.substr(0, text.find('=')))) envp.push_back(text);
        }
        for (const auto& [key, value] : environment) envp.push_back(key + "=" + value);
        std::vector<char*> envPointers;
        for (auto& entry : envp) envPointers.push_back(entry.data());
        envPointers.push_back(nullptr);

        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data()) != 0) {
            throw std::runtime_error("spawn failed");
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        ::close(error[1]);
        input_ = FileDescriptor(input[1]);
        output_ = FileDescriptor(output[0]);
        error_ = FileDescriptor(error[0]);
        ::fcntl(output_.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(error_.get(), F_SETFL, O_NONBLOCK);
    }
    ~ChildProcess() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void write(std::string_view bytes) { writeAll(input_.get(), bytes); }
    void closeInput() { input_ = FileDescriptor(); }

    // The next line of standard output (without its line feed), running the
    // main executor while waiting; nothing at its end.
    std::optional<std::string> readLine() {
        std::optional<std::string> line;
        runMainUntil([&] {
            pump();
            if (auto end = out_.find('\n'); end != std::string::npos) {
                line = out_.substr(0, end);
                out_.erase(0, end + 1);
                return true;
            }
            return outEnded_;
        });
        return line;
    }
    // Whether a line is ready now (after running what is ready).
    bool hasLine() {
        mainExecutor().drain();
        pump();
        return out_.find('\n') != std::string::npos;
    }

    // Waits for the end (running the main executor) and gives the exit status.
    int wait() {
        runMainUntil([&] {
            pump();
            if (!status_) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            }
            return status_.has_value() && outEnded_ && errEnded_;
        }, std::chrono::seconds(60));
        EXPECT_TRUE(status_ && WIFEXITED(*status_)) << "the program did not exit normally";
        return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    static void drain(int fd, std::string& into, bool& ended) {
        char block[4096];
        for (;;) {
            const ssize_t n = ::read(fd, block, sizeof block);
            if (n > 0) {
                into.append(block, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) ended = true;
            return;
        }
    }
    void pump() {
        if (!outEnded_) drain(output_.get(), out_, outEnded_);
        if (!errEnded_) drain(error_.get(), err_, errEnded_);
    }

    pid_t pid_ = 0;
    FileDescriptor input_, output_, error_;
    std::string out_, err_;
    bool outEnded_ = false, errEnded_ = false;
    std::optional<int> status_;
};

}  // namespace vyre::testing
