// VyreCore: the headless core. It takes its socket path's lock, builds every
// long-lived object once, hands them to the core host, and runs the main
// thread until the host quits for idleness or SIGTERM arrives, then exits 0.
// It takes no options: -h or --help prints its usage (0), any other argument
// is named before the usage as an error (2), and neither starts a core.

#include <asio/signal_set.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/LogFile.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/MainExecutor.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "VyreCore/Notifications/ApprovalNotifications.hpp"
#include "VyreCoreKit/Coordinator/MapLocalMatchCountStore.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/Host/CoreConnections.hpp"
#include "VyreCoreKit/Host/CoreDatabase.hpp"
#include "VyreCoreKit/Host/CoreDatabaseSetup.hpp"
#include "VyreCoreKit/Host/CoreHost.hpp"
#include "VyreCoreKit/Host/CoreProcessValues.hpp"
#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"
#include "VyreCoreKit/Host/CoreSync.hpp"
#include "VyreCoreKit/Host/CoreUsage.hpp"
#include "VyreDatabase/Schema/FileSyncMetadatabase.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreMCPProtocol/Launcher/CoreLaunch.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Socket/SocketLock.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreMCPServer/Server/PeerSignature.hpp"
#include "VyreSync/Engine/PersonalSyncEngine.hpp"
#include "VyreTelemetry/CrashReports/CrashReports.hpp"
#include "VyreTelemetry/Settings/TelemetryKeys.hpp"
#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

using namespace vyre;

namespace {

// Every object made here lives until the process ends.
struct Core {
    std::unique_ptr<ApprovalNotifications> notifications;
    std::shared_ptr<CoreHost> host;
    std::shared_ptr<CoreSync> sync;  // only when this build may use the sync container
    std::unique_ptr<NotificationBus::Observation> settingsObserver;
    std::unique_ptr<NotificationBus::Observation> privacyObserver;
};

// Ends the process at once: the loops, pools and database threads are not
// wound down (nothing is left to save), so no destructor races them.
[[noreturn]] void exitNow() {
    std::fflush(nullptr);
    std::_Exit(0);
}

// Every proxied exchange holds two descriptors and a recording write may open
// more: the soft limit a user service starts with (1024) would cap the proxy
// near 500 connections. The hard limit is what the user may have; take it.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    int failure = errno;
    // An unlimited hard limit still stops at the kernel's ceiling.
    rlim_t ceiling = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
    if (limit.rlim_max == RLIM_INFINITY && ceiling > limit.rlim_cur) {
        raised.rlim_cur = ceiling;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
        failure = errno;
    }
    Logger("VyreCore").warning("Couldn't raise the open-file limit above " + std::to_string(limit.rlim_cur) + ": " +
                               std::strerror(failure));
}

// A block of 1 MiB or more (a rewritten body, a file a rule answers with) is
// a mapping of its own, given back to the system when freed. By default the
// allocator raises that bar to the size of the last such block freed, and a
// loop's heap then keeps blocks that size for good, one set per loop.
void giveLargeBlocksBack() {
    if (::mallopt(M_MMAP_THRESHOLD, 1024 * 1024) != 1) {
        Logger("VyreCore").warning("Couldn't set the allocator's mapping threshold");
    }
}

std::optional<std::filesystem::path> databasePath() {
    try {
        return VyreDatabase::databaseDirectory(std::nullopt, VyreDatabase::iCloudContainerEnvironment(),
                                               VyreDatabase::configuredDataFolderName());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The core's own workspace writes: none while the app owns the workspace,
// and none while sync holds changes back (an account reseed is owed).
Task<std::shared_ptr<DatabasePool>> workspaceWrites(std::shared_ptr<CoreDatabase> database,
                                                    std::shared_ptr<CoreSync> sync) {
    if (!VyrePreferences::coreOwnsDatabase()) co_return nullptr;
    if (sync) {
        const bool allowed = co_await sync->prepareForWrites();
        if (!allowed) co_return nullptr;
    }
    co_return co_await database->workspaceWriter(true);
}

// Another core has the socket: it is the one to use, and this one leaves.
[[noreturn]] void leaveToTheServingCore(const std::string& socketPath, const std::exception& error) {
    std::fprintf(stderr,
                 "VyreCore couldn't start: %s\n"
                 "A core already serves on %s (or is starting there): vyre, vyre-mcp and the app use that one. To "
                 "run this one instead, stop it first (Ctrl-C where it runs, systemctl --user stop "
                 "com.vyre.VyreCore.service, or end its VyreCore).\n",
                 error.what(), socketPath.c_str());
    exitNow();
}

Task<void> run(Core& core, std::string socketPath) {
    try {
        co_await core.host->start();
    } catch (const CoreHost::StartFailure& error) {
        leaveToTheServingCore(socketPath, error);
    } catch (const UnixSocket::Failure& error) {
        std::fprintf(stderr, "VyreCore couldn't start on %s: %s\n", socketPath.c_str(), error.what());
        exitNow();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VyreCore couldn't start: %s\n", error.what());
        exitNow();
    }
    // Without an app to follow sync, a core that owns the workspace syncs it by itself from the start.
    if (core.sync && VyrePreferences::coreOwnsDatabase()) core.sync->runsWithoutApp();
    core.notifications->noteUnavailability();
    auto* host = core.host.get();
    const auto main = MainExecutor::shared().executor();
    try {
        core.settingsObserver = NotificationBus::observe(VyrePreferences::settingsChangedNotification(), main,
                                                         [host] { host->applySwitches(); });
        core.privacyObserver = NotificationBus::observe(TelemetrySettings::privacySettingsChangedNotification(), main,
                                                        [host] {
                                                            CrashReports::applyConsent();
                                                            host->usageAllowedChanged();
                                                        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VyreCore can't follow settings changes: %s\n", error.what());
    }
}

constexpr const char* kUsage =
    "usage: VyreCore\n"
    "\n"
    "The Vyre core: the proxy, the captured traffic, the rules, the workspace and Space sync. It serves the\n"
    "vyre command, vyre-mcp and the app on its socket ($VYRE_CORE_SOCKET, else core.sock in the data folder,\n"
    "$XDG_DATA_HOME/Vyre or ~/.local/share/Vyre), runs in the foreground and quits by itself after 10 minutes\n"
    "without work, or on SIGTERM. It takes no options. It reads the roots it checks origins against from\n"
    "$SSL_CERT_FILE and $SSL_CERT_DIR (else the system's) when it first needs them.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        const std::string first = argv[1];
        const bool help = argc == 2 && (first == "-h" || first == "--help");
        if (!help) {
            // The word that was not taken, named before the usage.
            const std::string word = first == "-h" || first == "--help" ? argv[2] : first;
            const bool option = word.size() > 1 && word.front() == '-';
            std::fprintf(stderr, option ? "VyreCore: unknown option \u201C%s\u201D.\n\n"
                                        : "VyreCore: unexpected argument \u201C%s\u201D.\n\n",
                         word.c_str());
        }
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    // Before any thread starts: a write to a closed peer fails instead of
    // killing the core, and SIGTERM is caught (not left to its default) from
    // the first instruction on.
    std::signal(SIGPIPE, SIG_IGN);
    // One core per socket path: a core started beside a running or starting
    // one leaves at once, having touched nothing.
    const std::string socketPath = MCPWire::socketPath();
    std::shared_ptr<const SocketLock> socketLock;
    try {
        socketLock = CoreHost::claimSocket(socketPath);
    } catch (const CoreHost::StartFailure& error) {
        leaveToTheServingCore(socketPath, error);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VyreCore couldn't start: %s\n", error.what());
        exitNow();
    }
    // Started by vyre or vyre-mcp, standard error is the launcher's log file: keep it bounded.
    LogFile::boundStandardError(CoreLaunch::logFilePath(), CoreLaunch::logFileLimit);
    raiseOpenFileLimit();
    giveLargeBlocksBack();
    auto& executor = MainExecutor::shared();
    static Core core;
    asio::signal_set terminations(executor.context(), SIGTERM);
    terminations.async_wait([](const std::error_code& error, int) {
        if (error) return;
        if (core.host) core.host->stopUsage();
        exitNow();
    });

    const TelemetryKeys keys = TelemetryKeys::fromMainBundle();
    CrashReports::start(CrashReports::Process::core, keys);
    const auto& info = MainBundle::infoDictionary();
    const std::string version = CoreProcessValues::versionString(info ? &*info : nullptr);

    core.notifications = std::make_unique<ApprovalNotifications>();
    // Made before the database opens, so it opens with the sync metadatabase attached.
    const auto path = databasePath();
    std::shared_ptr<const FileSyncMetadatabase> metadatabase;
    if (path && PersonalSyncEngine::hasCloudKitEntitlement()) metadatabase = FileSyncMetadatabase::beside(*path);
    auto database = metadatabase ? CoreDatabase::standard(metadatabase) : CoreDatabase::standard();
    if (metadatabase) core.sync = CoreSync::live(database, VyrePreferences::domain(), metadatabase);
    auto sync = core.sync;

    CoreHost::Services services;
    services.socketPath = socketPath;
    services.socketLock = std::move(socketLock);
    services.databasePath = path;
    services.appVersion = version;
    services.appSignature = PeerSignature::fromMainBundle();
    services.idleTimeout = CoreProcessValues::idleTimeout(std::getenv(CoreProcessValues::idleTimeoutVariable));
    services.presenter = core.notifications->makePresenter();
    auto* notifications = core.notifications.get();
    services.canAskForApproval = [notifications] { return notifications->alertsAllowed(); };
    services.writes = [database, sync] { return workspaceWrites(database, sync); };
    services.prepareDatabase = [database] {
        return CoreDatabaseSetup::prepare(database, VyrePreferences::coreOwnsDatabase());
    };
    services.spaceAccess =
        metadatabase ? CoreSpaceAccess::live(database, metadatabase, sync) : CoreSpaceAccess::live(database);
    services.usage = CoreUsage::make(keys);
    services.matchCounts = MapLocalMatchCountStore::live(VyrePreferences::domain());

    auto coordinator = ProxyCoordinator::make(ProxyConfiguration::coreDefault());
    // The app's connections: its sessions see the host, which is made below.
    auto hostSlot = std::make_shared<std::weak_ptr<CoreHost>>();
    services.appSessions = CoreConnections::appSessions(coordinator, hostSlot, sync);
    // The workspace writes read shares through the metadatabase the database opens with.
    const std::shared_ptr<const SyncMetadatabase> writesSync =
        metadatabase ? std::shared_ptr<const SyncMetadatabase>(metadatabase) : SyncMetadatabase::standard();
    services.metadatabase = writesSync;
    services.store = CoreConnections::store(database, writesSync);
    core.host = CoreHost::make(std::move(services), std::move(coordinator));
    *hostSlot = core.host;
    if (sync) {
        // What a synchronisation brought in applies at once, not at the next start.
        std::weak_ptr<CoreHost> weakHost = core.host;
        sync->setOnDidSynchronize([weakHost] {
            if (auto host = weakHost.lock()) spawnOnMain([host]() -> Task<void> { co_await host->reloadRules(); });
        });
    }
    core.host->onIdle = [] { exitNow(); };

    spawnOnMain(run(core, socketPath));
    executor.run();
    return 0;
}
