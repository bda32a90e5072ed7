#pragma once

// Starts the core when vyre-mcp cannot reach its socket: starts the core's
// user service (or the core program itself, CoreLaunch) and waits until the
// socket accepts. Nothing happens while the MCP switch is off. Neither
// operation throws; every failure is false.
//
// Launchers started together start one core: one at a time holds the launch
// lock beside the socket while it starts a core, and a launcher that finds a
// core holding its own lock (SocketLock) starts none and answers true, the
// caller's launch wait then reaching that core.
//
// On Linux there is no Vyre app: opening it always answers false, so a launch
// that cannot start the core answers false (the connection then says the core
// is not reachable) and a tool that needs the app keeps the core's answer.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Foundation/Async.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"

namespace vyre {

struct VyreAppLauncher {
    // The time-out of the core's start, and the socket probes after it.
    static constexpr std::chrono::milliseconds startTimeout{3000};
    static constexpr int probeCount = 12;
    static constexpr std::chrono::milliseconds probePause{250};
    // How long another launcher's start is waited for (longer than a whole
    // start with its probes), and how often it is looked at meanwhile.
    static constexpr std::chrono::milliseconds claimWait{10000};
    static constexpr std::chrono::milliseconds claimPause{50};

    std::function<bool()> isMCPEnabled;
    // Starts the core (CoreLaunch::kickstart); true when it started.
    std::function<Task<bool>(bool restart, std::chrono::milliseconds timeout)> startCore;
    // Connects to the socket and closes at once, sending nothing.
    std::function<bool(const std::string& socketPath)> probe;
    // Opens the app hidden and in the background; true when it opened (never, on Linux).
    std::function<Task<bool>()> openApp;
    std::shared_ptr<SleepClock> clock;

    // The shared preferences, CoreLaunch, the real socket and the continuous clock.
    static VyreAppLauncher live();

    // True when the core's socket accepted a connection, or the app was opened instead.
    Task<bool> launch(std::string socketPath) const;
    // True when the app was opened.
    Task<bool> openHostApp() const;
};

}  // namespace vyre
