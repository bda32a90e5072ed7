#pragma once

// Runs another program to its end, for the tests that need one.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "VyreMCPProtocol/MCPTestSupport.hpp"

extern char** environ;

namespace vyre::testing {

struct ProgramRun {
    int status = -1;  // the exit status; -1 when it did not exit normally
    std::string output;
};

// `arguments[0]` is the program's path; `environment` replaces this
// process's when given ("NAME=value" entries).
inline ProgramRun runProgram(const std::vector<std::string>& arguments,
                             const std::vector<std::string>* environment = nullptr) {
    int pipeFDs[2];
    if (::pipe2(pipeFDs, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (environment) {
        for (const auto& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFDs[1]);
    ProgramRun run;
    if (spawned == 0) {
        run.output = readToEnd(pipeFDs[0], std::chrono::seconds(30));
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipeFDs[0]);
    return run;
}

}  // namespace vyre::testing
