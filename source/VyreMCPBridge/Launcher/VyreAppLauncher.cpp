#include "VyreMCPBridge/Launcher/VyreAppLauncher.hpp"

#include <unistd.h>

#include "VyreMCPProtocol/Launcher/CoreLaunch.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"

namespace vyre {

VyreAppLauncher VyreAppLauncher::live() {
    VyreAppLauncher launcher;
    launcher.isMCPEnabled = [] { return VyrePreferences::isMCPEnabled(); };
    launcher.kickstart = [](bool restart, std::chrono::milliseconds timeout) {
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
    const bool started = co_await kickstart(false, kickstartTimeout);
    if (!started) co_return co_await openHostApp();
    for (int attempt = 0; attempt < probeCount; ++attempt) {
        if (probe(socketPath)) co_return true;
        try {
            co_await clock->sleep(clock->now() + probePause);
        } catch (const asio::system_error&) {
            // A cancelled pause ends early; probing goes on.
        }
    }
    co_return co_await openHostApp();
}

Task<bool> VyreAppLauncher::openHostApp() const {
    if (!isMCPEnabled()) co_return false;
    co_return co_await openApp();
}

}  // namespace vyre
