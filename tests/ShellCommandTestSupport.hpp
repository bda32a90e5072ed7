#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vyre::testing {

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// Runs a shell command (fixed text plus names and numbers the test made) and
// returns its exit status and standard output.
inline CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    std::size_t count;
    while ((count = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, count);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vyre::testing
