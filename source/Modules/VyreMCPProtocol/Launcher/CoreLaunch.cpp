#include "VyreMCPProtocol/Launcher/CoreLaunch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/LogFile.hpp"
#include "VyreMCPProtocol/Preferences/HostApp.hpp"

extern char** environ;

namespace vyre::CoreLaunch {

namespace {

using namespace std::chrono_literals;

constexpr auto kTerminationGrace = 1s;
constexpr const char* kSystemctl = "/usr/bin/systemctl";

std::vector<char*> argumentVector(const std::string& program, std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// Waits for the child's end without reaping it, up to `timeout`; true when it ended.
bool waitForEnd(pid_t pid, const FileDescriptor& pidfd, std::chrono::milliseconds timeout) {
    if (pidfd) {
        pollfd entry{pidfd.get(), POLLIN, 0};
        for (;;) {
            int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
            if (ready >= 0 || errno != EINTR) return ready > 0;
        }
    }
    // Without pidfd support: look now and then.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<int> reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

std::string unitName() {
    std::string label = HostApp::current().coreAgentLabel;
    return label.ends_with(".service") ? label : label + ".service";
}

struct StartedLog {
    std::mutex mutex;
    std::optional<std::string> where;
    std::optional<std::string> failure;  // why the last start found no core to start
};

StartedLog& startedLog() {
    static StartedLog log;
    return log;
}

void noteStartedLog(std::optional<std::string> where) {
    std::lock_guard lock(startedLog().mutex);
    startedLog().where = std::move(where);
    startedLog().failure.reset();
}

void noteStartFailure(std::string failure) {
    std::lock_guard lock(startedLog().mutex);
    startedLog().failure = std::move(failure);
}

}  // namespace

Command serviceStartCommand(bool restart) {
    return Command{kSystemctl, {"--user", restart ? "restart" : "start", unitName()}};
}

bool userManagerRuns() {
    std::filesystem::path runtime;
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') {
        runtime = xdg;
    } else {
        runtime = "/run/user/" + std::to_string(::getuid());
    }
    struct stat info {};
    return ::access(kSystemctl, X_OK) == 0 && ::stat((runtime / "systemd" / "private").c_str(), &info) == 0 &&
           S_ISSOCK(info.st_mode);
}

std::optional<std::filesystem::path> coreProgramPath() {
    auto executable = MainBundle::executablePath();
    if (!executable) return std::nullopt;
    auto program = executable->parent_path() / "VyreCore";
    if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
    return program;
}

std::filesystem::path logFilePath() {
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
        state = xdg;
    } else {
        state = homeDirectory() / ".local" / "state";
    }
    return state / HostApp::current().dataFolder / "core.log";
}

Task<bool> kickstart(bool restart, std::chrono::milliseconds timeout) {
    const bool manager = userManagerRuns();
    if (manager) {
        auto command = serviceStartCommand(restart);
        auto status = co_await run(command.executable, command.arguments, timeout);
        if (status == 0) {
            noteStartedLog("journalctl --user -u " + unitName());
            co_return true;
        }
    }
    auto program = coreProgramPath();
    if (!program) {
        // Nothing to start: said at once, with what would mend it.
        const auto executable = MainBundle::executablePath();
        const std::string self = executable ? executable->string() : std::string("this program");
        const std::string folder = executable ? executable->parent_path().string() : std::string("its folder");
        noteStartFailure("Vyre's core isn't running, and " + self + " can't start it: there is no VyreCore beside it (in " +
                         folder + ")" +
                         (manager ? ", and the user service " + unitName() + " did not start (systemctl --user status " +
                                        unitName() + " says why)"
                                  : ", and no user service manager runs to start one") +
                         ". Run the vyre or vyre-mcp in the folder that holds VyreCore (a symbolic link to it works), "
                         "start VyreCore yourself, or link its user service: systemctl --user link "
                         "/path/to/build/bin/" + unitName() + ".");
        co_return false;
    }
    const auto logFile = logFilePath();
    FileDescriptor log;
    try {
        log = LogFile::openForAppend(logFile, logFileLimit);
    } catch (const std::exception&) {
        // A core that cannot log still serves.
    }
    const bool started = startDetached(*program, {}, log.get());
    if (started) noteStartedLog(log ? std::optional(logFile.string()) : std::nullopt);
    co_return started;
}

std::optional<std::string> startedCoreLog() {
    std::lock_guard lock(startedLog().mutex);
    return startedLog().where;
}

std::optional<std::string> startFailure() {
    std::lock_guard lock(startedLog().mutex);
    return startedLog().failure;
}

Task<std::optional<int>> run(std::string executable, std::vector<std::string> arguments,
                             std::chrono::milliseconds timeout) {
    auto argv = argumentVector(executable, arguments);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // the bridge ignores it; the child must not inherit that
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) co_return std::nullopt;

    // A thread waits for the child so that the caller's executor stays free.
    auto wait = [pid, timeout](Resumer<std::optional<int>> resumer) {
        std::thread([pid, timeout, resumer] {
            FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
            if (!waitForEnd(pid, pidfd, timeout)) {
                // Not reaped yet, so the pid still names our child.
                ::kill(pid, SIGTERM);
                if (!waitForEnd(pid, pidfd, kTerminationGrace)) {
                    resumer.resume(std::nullopt);
                    reap(pid);
                    return;
                }
            }
            resumer.resume(reap(pid));
        }).detach();
    };
    co_return co_await suspendUntilResumed<std::optional<int>>(std::move(wait));
}

bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   int standardError) {
    // Everything the children need is prepared before fork: after it, only
    // async-signal-safe calls are allowed.
    std::string path = program.string();
    auto argumentsCopy = arguments;
    auto argv = argumentVector(path, argumentsCopy);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;

    pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // _Fork is async-signal-safe; fork is not (it runs the fork handlers).
        pid_t grandchild = ::_Fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        // The grandchild: no controlling terminal can come back, and nothing
        // of ours (the MCP client's pipes above all) stays open in it.
        [[maybe_unused]] int changed = ::chdir("/");
        // Standard error first: the log's descriptor may be one of 0 and 1.
        // The copy dup2 makes has close-on-exec off; the descriptor itself has it on.
        if (standardError == STDERR_FILENO) {
            ::fcntl(STDERR_FILENO, F_SETFD, 0);
        } else if (standardError >= 0) {
            ::dup2(standardError, STDERR_FILENO);
        }
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            if (standardError < 0) ::dup2(null, STDERR_FILENO);
        }
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(path.c_str(), argv.data(), environ);
        int error = errno;
        [[maybe_unused]] auto ignored = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }

    ::close(report[1]);
    // Not 0 when the second fork failed: then nothing was started.
    const bool forked = reap(child) == 0;
    int error = 0;
    ssize_t count;
    do {
        count = ::read(report[0], &error, sizeof error);
    } while (count < 0 && errno == EINTR);
    ::close(report[0]);
    return forked && count == 0;
}

}  // namespace vyre::CoreLaunch
