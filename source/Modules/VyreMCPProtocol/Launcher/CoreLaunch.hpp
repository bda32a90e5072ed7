#pragma once

// Starts the core on demand, for the bridge and the command-line tool when
// the core socket cannot be reached: through the user's service manager
// (systemctl --user) when one runs and knows the core's unit, otherwise by
// starting the core program beside this one detached, in a session of its own,
// its standard error in a log file of the user's state folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"

namespace vyre::CoreLaunch {

struct Command {
    std::string executable;
    std::vector<std::string> arguments;
    friend bool operator==(const Command&, const Command&) = default;
};

// systemctl --user start (restart: restart) of the unit named by the host
// app's core agent label ("<label>.service").
Command serviceStartCommand(bool restart);

// Whether a service manager runs for this user (its private socket exists).
bool userManagerRuns();

// The core program: "VyreCore" beside this program's resolved executable;
// nothing when it is not there.
std::optional<std::filesystem::path> coreProgramPath();

// The log of a core started detached: $XDG_STATE_HOME/<data folder>/core.log
// (default ~/.local/state/Vyre/core.log).
std::filesystem::path logFilePath();
// Past this size the log starts anew, the last one kept beside it (LogFile).
inline constexpr std::uintmax_t logFileLimit = 1024 * 1024;

// Starts the core: the user service when the manager runs and starts it with
// status 0 within `timeout`; otherwise the core program detached, its
// standard error appended to logFilePath(). True when either started. (A
// running core is not killed for a restart on the detached path; a second
// core refuses to start on the same socket anyway.) The name is launchd's
// word for starting an agent; no launchd is involved here.
Task<bool> kickstart(bool restart, std::chrono::milliseconds timeout);

// Where the core this process last started writes its log: the log file, or
// the journal command for the user service; nothing before a start.
std::optional<std::string> startedCoreLog();

// Why the last start found no core to start (no VyreCore beside this program,
// and no user service that started), in a sentence that says how to mend
// it; nothing after a start that worked, or before any.
std::optional<std::string> startFailure();

// Runs a child (standard output and error on /dev/null; standard input,
// environment and working folder inherited; no other descriptors) and answers
// its exit status; nothing when it could not start or did not end by a normal
// exit. At the time-out the child is asked to terminate (SIGTERM); when it has
// not ended one second later the call gives up with nothing (the child is
// still reaped in the background). The caller's task is suspended, not blocked.
Task<std::optional<int>> run(std::string executable, std::vector<std::string> arguments,
                             std::chrono::milliseconds timeout);

// Starts `program` with `arguments` detached: a new session, the root folder
// as working folder, standard streams on /dev/null (standard error on
// `standardError` when one is given), no other inherited descriptors,
// default signal handling; it is not a child of this process. True when the
// program was executed.
bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments = {},
                   int standardError = -1);

}  // namespace vyre::CoreLaunch
