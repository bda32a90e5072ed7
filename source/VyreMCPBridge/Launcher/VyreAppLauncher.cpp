#include "VyreMCPBridge/Launcher/VyreAppLauncher.hpp"

#include <unistd.h>

#include <optional>
#include <system_error>

#include "VyreMCPProtocol/Launcher/CoreLaunch.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Socket/SocketLock.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"

namespace vyre {

namespace {

// A pause that a cancellation ends early; the caller goes on.
Task<void> pauseFor(std::shared_ptr<SleepClock> clock, std::chrono::milliseconds duration) {
    try {
        co_await clock->sleep(clock->now() + duration);
    } catch (const asio::system_error&) {
    }
}

}  // namespace

VyreAppLauncher VyreAppLauncher::live() {
    VyreAppLauncher launcher;
    launcher.isMCPEnabled = [] { return VyrePreferences::isMCPEnabled(); };
    launcher.startCore = [](bool restart, std::chrono::milliseconds timeout) {
        return CoreLaunch::kickstart(restart, timeout);
    };
    launcher.probe = [](const std::string& socketPath) {
        try {
            ::close(UnixSocket::connect(socketPath));
            return true;
        } catch (const UnixSocket::Failure&) {
            return false;
        }
    };
    // No Vyre app exists on Linux to be opened.
    launcher.openApp = []() -> Task<bool> { co_return false; };
    launcher.clock = SleepClock::continuous();
    return launcher;
}

Task<bool> VyreAppLauncher::launch(std::string socketPath) const {
    if (!isMCPEnabled()) co_return co_await openHostApp();
    // Launchers that find no core start one between them: the one holding
    // the launch lock starts it, and every other, waiting for that lock,
    // finds the core holding its own lock (it serves soon) and leaves the
    // wait for its socket to the caller's launch wait.
    std::optional<SocketLock> claim;
    const auto giveUp = clock->now() + claimWait;
    for (;;) {
        if (SocketLock::isHeld(socketPath, SocketLock::Kind::core)) co_return true;
        try {
            claim = SocketLock::tryAcquire(socketPath, SocketLock::Kind::launch);
        } catch (const std::system_error&) {
            break;  // nothing can be locked there: start as though alone
        }
        // A launcher that holds on past any start's end is waited for no longer.
        if (claim || !(clock->now() < giveUp)) break;
        co_await pauseFor(clock, claimPause);
    }
    const bool started = co_await startCore(false, startTimeout);
    if (!started) co_return co_await openHostApp();
    for (int attempt = 0; attempt < probeCount; ++attempt) {
        if (probe(socketPath)) co_return true;
        co_await pauseFor(clock, probePause);
    }
    // Still getting ready (a long recording journal to take in): the caller's launch wait reaches it.
    if (SocketLock::isHeld(socketPath, SocketLock::Kind::core)) co_return true;
    co_return co_await openHostApp();
}

Task<bool> VyreAppLauncher::openHostApp() const {
    if (!isMCPEnabled()) co_return false;
    co_return co_await openApp();
}

}  // namespace vyre
