#include "VyreCoreKit/Host/CoreHost.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/Host/CoreSnapshots.hpp"
#include "VyreCoreKit/Host/CoreUsage.hpp"
#include "VyreCoreKit/Host/MCPBreakpointWatchdog.hpp"
#include "VyreCoreKit/Internal/MainThread.hpp"
#include "VyreCoreKit/LiveControl/CoreLiveControl.hpp"
#include "VyreCoreKit/Recording/CaptureRecorder.hpp"
#include "VyrePersistence/Manager/PersistenceManager.hpp"
#include "VyreFoundation/Spaces/Space.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

namespace vyre {

namespace {

using namespace std::chrono_literals;
using Weak = std::weak_ptr<CoreHost>;

const Logger& hostLogger() {
    static const Logger instance("VyreCore");
    return instance;
}

constexpr auto kWatchdogPeriod = 500ms;
constexpr auto kUsagePeriod = 60s;
constexpr auto kLongestIdleCheckInterval = 15s;
constexpr auto kPollInterval = 200ms;

// An app connection while no app session is built into the core: it is
// attached until the connection ends and serves no tool calls.
class WaitingAppSession final : public CoreHost::AppSession {
public:
    Task<void> run(AsyncStream<WireFrame> frames) override {
        while (auto frame = co_await frames.next()) {
        }
    }
    Task<std::optional<ToolResult>> callTool(std::string, JSONValue, ToolClient) override { co_return std::nullopt; }
    bool takesToolCalls() const override { return false; }
};

// A second owner of `object` for the socket server's tasks: when its last
// copy goes, wherever that happens, the release is posted to the main thread,
// so a main-thread object never ends on a worker.
template <class T>
std::shared_ptr<T> releasedOnMain(std::shared_ptr<T> object) {
    T* raw = object.get();
    return std::shared_ptr<T>(raw, [keep = std::move(object)](T*) mutable {
        MainExecutor::shared().post([keep = std::move(keep)] {});
    });
}

std::string secondsText(SleepClock::Duration duration) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f seconds", std::chrono::duration<double>(duration).count());
    return text;
}

// The closures handed to other executors: each hops to the main thread,
// then asks the host when it still exists.

Task<std::optional<ToolResult>> forwardFromServer(Weak weak, std::string tool, JSONValue arguments, ToolClient client) {
    auto work = [weak, tool = std::move(tool), arguments = std::move(arguments),
                 client = std::move(client)]() mutable -> Task<std::optional<ToolResult>> {
        auto host = weak.lock();
        if (!host) co_return std::nullopt;
        co_return co_await host->forwardToApp(std::move(tool), std::move(arguments), std::move(client));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<bool> runsInCoreFromServer(Weak weak, std::string tool) {
    auto work = [weak, tool = std::move(tool)]() mutable -> Task<bool> {
        auto host = weak.lock();
        if (!host) co_return false;
        co_return co_await host->runsInCore(std::move(tool));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<std::optional<std::string>> refusalInCoreFromServer(Weak weak, std::string tool) {
    auto work = [weak, tool = std::move(tool)]() mutable -> Task<std::optional<std::string>> {
        auto host = weak.lock();
        if (!host) co_return std::nullopt;
        co_return co_await host->refusalInCore(std::move(tool));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<ProxyConfiguration> storedConfigurationOf(Weak weak) {
    auto host = weak.lock();
    if (!host) co_return ProxyConfiguration::coreDefault();
    co_return co_await host->storedConfiguration();
}

Task<std::shared_ptr<DatabasePool>> writesOf(Weak weak) {
    auto host = weak.lock();
    if (!host) co_return nullptr;
    co_return co_await host->writesWithoutApp();
}

// The live control's persistence facade over the workspace writer, reading
// shares through `metadatabase`; nothing while the app is attached or the
// core may not write.
Task<std::shared_ptr<PersistenceManager>> persistenceOf(Weak weak,
                                                        std::shared_ptr<const SyncMetadatabase> metadatabase) {
    std::shared_ptr<DatabasePool> writer = co_await writesOf(std::move(weak));
    if (!writer) co_return nullptr;
    co_return std::make_shared<PersistenceManager>(std::move(writer), std::move(metadatabase));
}

Task<void> serveAppSession(Weak weak, std::shared_ptr<AsyncStream<WireFrame>> frames,
                           std::function<void(WireFrame)> send, std::function<bool()> isOpen) {
    auto host = weak.lock();
    if (!host) co_return;
    co_await host->attachApp(std::move(frames), std::move(send), std::move(isOpen));
}

}  // namespace

std::shared_ptr<CoreHost> CoreHost::make(Services services, std::shared_ptr<ProxyCoordinator> coordinator) {
    return std::make_shared<CoreHost>(Passkey{}, std::move(services), std::move(coordinator));
}

CoreHost::CoreHost(Passkey, Services services, std::shared_ptr<ProxyCoordinator> coordinator)
    : services_(std::move(services)),
      coordinator_(std::move(coordinator)),
      activity_(std::make_shared<MCPActivityLog>()),
      idleSince_(services_.clock->now()) {
    auto defaults = services_.approvalDefaults.value_or(VyrePreferences::domain());
    approval_ = std::make_shared<MCPNetworkApproval>(std::move(defaults),
                                                     std::chrono::duration_cast<SleepClock::Duration>(
                                                         VyreToolCatalog::approvalTimeout),
                                                     services_.presenter, nullptr, services_.clock);
    // Other processes (the app, vyre-mcp) re-read the approved hosts.
    approval_->onChange = [] { NotificationBus::post(VyrePreferences::settingsChangedNotification()); };
}

CoreHost::~CoreHost() {
    idleCheck_.cancel();
    clientWatch_.cancel();
}

// --- lifecycle ---

std::shared_ptr<const SocketLock> CoreHost::claimSocket(const std::string& socketPath) {
    auto lock = SocketLock::tryAcquire(socketPath, SocketLock::Kind::core);
    if (!lock) throw StartFailure(StartError::alreadyServing);
    return std::make_shared<const SocketLock>(std::move(*lock));
}

Task<void> CoreHost::start() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    // One core per socket path: its lock first, and nobody answering there
    // (a server that takes no lock). Binding, and removing a stale socket,
    // happen only under the lock.
    if (!socketLock_) socketLock_ = services_.socketLock ? services_.socketLock : claimSocket(services_.socketPath);
    bool answered = false;
    try {
        FileDescriptor probe(UnixSocket::connect(services_.socketPath));
        answered = true;
    } catch (const UnixSocket::Failure&) {
        // Nobody answers: this core may serve.
    }
    if (answered) throw StartFailure(StartError::alreadyServing);

    if (services_.prepareDatabase) co_await services_.prepareDatabase();
    recoverJournal();
    if (services_.matchCounts) coordinator_->attachMatchCountStore(*services_.matchCounts);
    co_await loadRulesFromDatabase();
    coordinator_->setAttended(false);
    watchdog().start(kWatchdogPeriod);
    if (services_.usage) startUsage();

    const Weak weak = weak_from_this();
    MCPSocketServer::AppSession appSession = [weak](AsyncStream<WireFrame> frames, std::function<void(WireFrame)> send,
                                                    std::function<bool()> isOpen) {
        auto stream = std::make_shared<AsyncStream<WireFrame>>(std::move(frames));
        spawnOnMain(serveAppSession(weak, std::move(stream), std::move(send), std::move(isOpen)));
    };
    MCPSocketServer::CallObserver onCall;
    if (services_.usage) {
        onCall = [weak](const std::string& tool, const ToolClient& client, bool failed) {
            auto counted = [weak, tool, client, failed]() -> Task<void> {
                if (auto host = weak.lock()) host->recordToolCall(tool, client, failed);
                co_return;
            };
            spawnOnMain(std::move(counted));
        };
    }
    auto server = std::make_unique<MCPSocketServer>(services_.socketPath, services_.appVersion, toolbox(),
                                                    MCPWire::version, services_.switches.isEnabled(),
                                                    services_.appSignature, std::move(appSession), services_.store,
                                                    std::move(onCall));
    server->start();
    server_ = std::move(server);
    server_->setAccess(ToolAccess{services_.switches.allowsControl(), services_.switches.offersFullTools()});

    idleSince_ = services_.clock->now();
    auto updates = std::make_shared<AsyncStream<std::vector<ConnectedClient>>>(server_->clientUpdates());
    clientWatch_ = spawnOnMain([weak, updates]() -> Task<void> {
        while (auto clients = co_await updates->next()) {
            auto host = weak.lock();
            if (!host) co_return;
            host->idleSince_ = host->services_.clock->now();
        }
    });
    const auto interval = idleCheckInterval(services_.idleTimeout);
    auto clock = services_.clock;
    idleCheck_ = spawnOnMain([weak, interval, clock]() -> Task<void> {
        for (;;) {
            co_await clock->sleep(clock->now() + interval);
            auto host = weak.lock();
            if (!host) co_return;
            host->checkIdle();
        }
    });
    hostLogger().notice("Core started on " + services_.socketPath);
}

SleepClock::Duration CoreHost::idleCheckInterval(SleepClock::Duration idleTimeout) {
    const auto quarter = idleTimeout / 4;
    return quarter < kLongestIdleCheckInterval ? quarter : SleepClock::Duration(kLongestIdleCheckInterval);
}

void CoreHost::checkIdle() {
    VYRE_ASSERT_MAIN();
    const bool hasAgents = server_ && !server_->clients().empty();
    const bool busy = !appSessions_.empty() || hasAgents || coordinator_->boundEndpoint().has_value() ||
                      coordinator_->isRecordingSession();
    const auto now = services_.clock->now();
    if (busy) {
        idleSince_ = now;
        return;
    }
    if (now - idleSince_ < services_.idleTimeout) return;
    hostLogger().notice("Idle for " + secondsText(services_.idleTimeout) + "; quitting");
    stop();
    if (onIdle) onIdle();
}

void CoreHost::stop() {
    VYRE_ASSERT_MAIN();
    stopUsage();
    watchdog().stop();
    idleCheck_.cancel();
    idleCheck_ = {};
    clientWatch_.cancel();
    clientWatch_ = {};
    if (server_) {
        server_->stop();
        server_.reset();
    }
}

void CoreHost::applySwitches() {
    VYRE_ASSERT_MAIN();
    if (!server_) return;
    server_->setAcceptsAgents(services_.switches.isEnabled());
    server_->setAccess(ToolAccess{services_.switches.allowsControl(), services_.switches.offersFullTools()});
    approval_->reloadApprovedHosts();
}

void CoreHost::usageAllowedChanged() {
    VYRE_ASSERT_MAIN();
    if (services_.usage) services_.usage->refreshAllowed();
}

void CoreHost::stopUsage() {
    VYRE_ASSERT_MAIN();
    if (services_.usage) services_.usage->stop();
}

void CoreHost::startUsage() {
    auto& usage = *services_.usage;
    std::weak_ptr<ProxyCoordinator> coordinator = coordinator_;
    usage.activeSpaceID = [coordinator]() -> std::optional<UUID> {
        auto strong = coordinator.lock();
        return strong ? strong->activeSpaceID() : std::nullopt;
    };
    usage.isAgentRule = [coordinator](const UUID& id) {
        auto strong = coordinator.lock();
        return strong && strong->agentRuleIDs().contains(id);
    };
    usage.spaceAccess = services_.spaceAccess;
    std::weak_ptr<CoreUsage> counter = services_.usage;
    coordinator_->trafficStore().setUsageObserver([counter](const TrafficUsage& report) {
        if (auto strong = counter.lock()) strong->record(report);
    });
    usage.startTick(kUsagePeriod);
}

void CoreHost::recordToolCall(const std::string& tool, const ToolClient& client, bool failed) {
    VYRE_ASSERT_MAIN();
    if (!services_.usage || !services_.usage->isAllowed()) return;
    std::optional<std::string_view> name;
    if (client) name = client->name;
    services_.usage->recordToolCall(tool, name, failed);
}

MCPBreakpointWatchdog& CoreHost::watchdog() {
    if (!watchdog_) {
        std::weak_ptr<ProxyCoordinator> coordinator = coordinator_;
        auto isAgentRule = [coordinator](const UUID& id) {
            auto strong = coordinator.lock();
            return strong && strong->agentRuleIDs().contains(id);
        };
        watchdog_ = std::make_unique<MCPBreakpointWatchdog>(coordinator_->breakpointEngine(), std::move(isAgentRule),
                                                            *activity_, 60.0, &Date::now, services_.clock);
    }
    return *watchdog_;
}

Task<void> CoreHost::reloadRules() {
    VYRE_ASSERT_MAIN();
    const bool mended = co_await mendActiveSpace();
    if (mended) co_return;
    if (!database_) {
        co_await loadRulesFromDatabase();
        co_return;
    }
    std::optional<UUID> spaceID;
    try {
        auto row = co_await database_->asyncRead([](Database& db) { return ConfigurationStore::row(db); });
        spaceID = row ? row->activeSpaceId : Space::defaultID;
    } catch (const std::exception& failure) {
        hostLogger().error(std::string("Couldn't read the active Space: ") + failure.what());
    }
    if (!spaceID) co_return;
    // An account change's reseed makes the Default Space active itself when
    // it drops the active one; say so as when the host falls back.
    const std::optional<UUID> previous = coordinator_->activeSpaceID();
    if (*spaceID == Space::defaultID && previous && *previous != Space::defaultID && services_.writes) {
        const std::shared_ptr<DatabasePool> writer = co_await services_.writes();
        const bool taken = writer && co_await CoreSpaceAccess::isTakenAway(*previous, writer, services_.metadatabase);
        if (taken) logFallBack(*previous);
    }
    co_await coordinator_->loadRules(*spaceID);
}

void CoreHost::logFallBack(const UUID& taken) {
    hostLogger().notice("The active Space " + taken.uuidString() +
                        " is no longer available here (sync took it away); the Default Space is active now");
}

Task<void> CoreHost::loadRulesFromDatabase() {
    const auto& path = services_.databasePath;
    std::error_code error;
    if (!path || !std::filesystem::exists(*path, error)) co_return;
    try {
        DatabaseConfiguration configuration;
        configuration.readOnly = true;
        database_ = DatabasePool::open(*path, std::move(configuration));
    } catch (const std::exception& failure) {
        hostLogger().error(std::string("Couldn't open the database read-only: ") + failure.what());
        co_return;
    }
    coordinator_->setRuleDatabase(database_);
    std::optional<UUID> spaceID;
    std::string failure;
    try {
        auto row = co_await database_->asyncRead([](Database& db) { return ConfigurationStore::row(db); });
        spaceID = row ? row->activeSpaceId : Space::defaultID;
        // What the status shows before anyone starts the proxy.
        if (row) coordinator_->setConfiguration(row->configuration());
    } catch (const std::exception& readFailure) {
        failure = readFailure.what();
    }
    if (!spaceID) {
        hostLogger().error("Couldn't open the database read-only: " + failure);
        co_return;
    }
    co_await coordinator_->loadRules(*spaceID);
}

// --- the recording journal ---

std::filesystem::path CoreHost::recordingJournal() const {
    if (!services_.databasePath) return {};
    return services_.databasePath->parent_path() / "RecordingJournal";
}

void CoreHost::recoverJournal() {
    const auto folder = recordingJournal();
    if (folder.empty() || !services_.writes || !CaptureRecorder::hasJournal(folder)) return;
    auto recovery = std::make_shared<JournalRecovery>();
    journalRecovery_ = recovery;
    spawnOnMain([writes = services_.writes, folder, recovery]() -> Task<void> {
        std::shared_ptr<DatabasePool> writer;
        try {
            writer = co_await writes();
        } catch (const std::exception& error) {
            hostLogger().warning(std::string("Couldn't open the database for the recording journal: ") + error.what());
        }
        if (writer) {
            // On a thread of its own: it blocks on the database as long as
            // the journal takes to write.
            auto start = [writer, folder](Resumer<void> resumer) {
                std::thread([writer, folder, resumer] {
                    try {
                        CaptureRecorder::recoverJournal(CaptureStore(writer), folder);
                    } catch (const std::exception& error) {
                        hostLogger().warning(std::string("Couldn't write the recording journal: ") + error.what());
                    }
                    resumer.resume();
                }).detach();
            };
            co_await suspendUntilResumed<void>(std::move(start));
        }
        recovery->done = true;
        auto waiters = std::move(recovery->waiters);
        for (const auto& waiter : waiters) waiter.resume();
    });
}

Task<void> CoreHost::journalRecovered() {
    const auto recovery = journalRecovery_;
    if (!recovery || recovery->done) co_return;
    auto wait = [recovery](Resumer<void> resumer) { recovery->waiters.push_back(std::move(resumer)); };
    co_await suspendUntilResumed<void>(std::move(wait));
}

// --- parts ---

const std::shared_ptr<CoreLiveControl>& CoreHost::control() {
    if (!control_) {
        const Weak weak = weak_from_this();
        CoreLiveControl::Accessors accessors{
            [weak] { return storedConfigurationOf(weak); },
            [weak]() -> std::shared_ptr<DatabasePool> {
                auto host = weak.lock();
                return host ? host->database_ : nullptr;
            },
            [weak, metadatabase = services_.metadatabase] { return persistenceOf(weak, metadatabase); },
            recordingJournal(),
            [weak]() -> Task<void> {
                auto host = weak.lock();
                if (host) co_await host->journalRecovered();
            },
            [] { return VyrePreferences::recordingJournalLimit(); },
        };
        control_ = std::make_shared<CoreLiveControl>(coordinator_, activity_, services_.switches, approval_,
                                                     std::move(accessors), services_.spaceAccess);
    }
    return control_;
}

MCPToolbox CoreHost::toolbox() {
    const Weak weak = weak_from_this();
    AppForwarding forwarding{
        [weak](std::string tool, JSONValue arguments, ToolClient client) {
            return forwardFromServer(weak, std::move(tool), std::move(arguments), std::move(client));
        },
        [weak](std::string tool) { return runsInCoreFromServer(weak, std::move(tool)); },
        [weak](std::string tool) { return refusalInCoreFromServer(weak, std::move(tool)); },
    };
    // The server's tasks hold these; they reach the coordinator, which must
    // end on the main thread.
    const auto& live = this->control();
    std::weak_ptr<CoreLiveControl> weakLive = live;
    auto recordingNotice = [weakLive]() -> std::optional<std::string> {
        const auto control = weakLive.lock();
        return control ? control->recordingNotice() : std::nullopt;
    };
    std::shared_ptr<TrafficSnapshotProvider> snapshots = releasedOnMain(std::make_shared<CoreSnapshots>(
        coordinator_, services_.appVersion, live->sendSecrets(), std::move(recordingNotice)));
    std::shared_ptr<VyreControlProvider> control = releasedOnMain(live);
    return MCPToolbox{std::move(snapshots), std::move(control), kPollInterval, std::move(forwarding)};
}

// --- app sessions ---

void CoreHost::runAppSession(AsyncStream<WireFrame> frames, std::function<void(WireFrame)> send,
                             std::function<bool()> isOpen) {
    auto stream = std::make_shared<AsyncStream<WireFrame>>(std::move(frames));
    spawnOnMain(serveAppSession(weak_from_this(), std::move(stream), std::move(send), std::move(isOpen)));
}

Task<void> CoreHost::attachApp(std::shared_ptr<AsyncStream<WireFrame>> frames, std::function<void(WireFrame)> send,
                               std::function<bool()> isOpen) {
    VYRE_ASSERT_MAIN();
    std::shared_ptr<AppSession> session =
        services_.appSessions ? services_.appSessions(std::move(send)) : std::make_shared<WaitingAppSession>();
    appSessions_.push_back(AttachedApp{session, std::move(isOpen)});
    coordinator_->setAttended(true);
    co_await control()->endAgentRecordingForApp();

    const Weak weak = weak_from_this();
    auto coordinator = coordinator_;
    auto sessionFrames = std::move(*frames);
    try {
        co_await session->run(std::move(sessionFrames));
    } catch (const std::exception& error) {
        hostLogger().error(std::string("The app session ended with an error: ") + error.what());
    }
    // The host may have gone while the session ran.
    auto host = weak.lock();
    if (!host) co_return;
    const bool wasNewest = !appSessions_.empty() && appSessions_.back().session == session;
    std::erase_if(appSessions_, [&](const AttachedApp& attached) { return attached.session == session; });
    coordinator->setAttended(!appSessions_.empty());
    if (wasNewest && coordinator->isRecordingSession()) coordinator->recordingStateChanged(false);
    idleSince_ = services_.clock->now();
}

AsyncStream<std::vector<ConnectedClient>> CoreHost::clientRoster() {
    VYRE_ASSERT_MAIN();
    if (server_) return server_->clientUpdates();
    auto [stream, continuation] = AsyncStream<std::vector<ConnectedClient>>::make();
    continuation.finish();
    return std::move(stream);
}

// --- routing ---

std::shared_ptr<CoreHost::AppSession> CoreHost::openApp() const {
    // An app that left stays attached until its session has wound down, and a
    // call may come in before the core even read the end of its connection.
    // One that takes no tool calls is no app to them.
    for (auto attached = appSessions_.rbegin(); attached != appSessions_.rend(); ++attached) {
        if ((!attached->isOpen || attached->isOpen()) && attached->session->takesToolCalls()) return attached->session;
    }
    return nullptr;
}

Task<std::optional<ToolResult>> CoreHost::forwardToApp(std::string tool, JSONValue arguments, ToolClient client) {
    VYRE_ASSERT_MAIN();
    auto session = openApp();
    if (!session) co_return std::nullopt;
    auto result = co_await session->callTool(tool, std::move(arguments), std::move(client));
    if (result) co_return result;
    co_return ToolResult::appRequired(tool);
}

Task<bool> CoreHost::canAsk() {
    if (!services_.canAskForApproval) co_return false;
    const bool allowed = co_await services_.canAskForApproval();
    co_return allowed;
}

Task<bool> CoreHost::runsInCore(std::string tool) {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    if (VyreToolCatalog::liveControlTools().contains(tool)) co_return true;
    if (VyreToolCatalog::replayTools().contains(tool)) {
        const bool allowed = co_await canAsk();
        co_return allowed;
    }
    if (VyreToolCatalog::storeReadTools().contains(tool)) {
        const bool serves = co_await canServeWorkspace();
        co_return serves;
    }
    if (VyreToolCatalog::sendTools().contains(tool)) {
        if (openApp()) co_return false;
        const bool allowed = co_await canAsk();
        if (!allowed) co_return false;
        const bool serves = co_await canServeWorkspace();
        co_return serves;
    }
    // Without the app the core keeps the inspected hosts itself, in the
    // workspace it owns; with one, the app does.
    if (tool == "inspect_host") {
        if (openApp() || !services_.writes) co_return false;
        auto writer = co_await services_.writes();
        co_return writer != nullptr;
    }
    if (VyreToolCatalog::storeWriteTools().contains(tool)) {
        const bool serves = co_await canServeWorkspace();
        if (!serves || openApp() || !services_.writes) co_return false;
        auto writer = co_await services_.writes();
        co_return writer != nullptr;
    }
    co_return false;
}

Task<std::optional<std::string>> CoreHost::refusalInCore(std::string tool) {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    if (!services_.spaceAccess || !services_.spaceAccess->syncRefusal) co_return std::nullopt;
    // Only where the active Space is all that keeps the core from the tool.
    bool ofWorkspace = VyreToolCatalog::storeReadTools().contains(tool);
    if (VyreToolCatalog::sendTools().contains(tool) && !openApp()) {
        const bool allowed = co_await canAsk();
        ofWorkspace = allowed;
    }
    if (VyreToolCatalog::storeWriteTools().contains(tool)) ofWorkspace = !openApp() && services_.writes;
    if (!ofWorkspace) co_return std::nullopt;
    const auto row = co_await configurationRow();
    if (!row) co_return std::nullopt;
    co_return co_await services_.spaceAccess->syncRefusal(row->activeSpaceId);
}

Task<std::optional<ConfigurationRecord>> CoreHost::configurationRow() {
    if (!database_) co_return std::nullopt;
    auto database = database_;
    std::optional<ConfigurationRecord> row;
    try {
        row = co_await database->asyncRead([](Database& db) { return ConfigurationStore::row(db); });
    } catch (const std::exception&) {
        // A read that fails counts as no row.
    }
    co_return row;
}

Task<bool> CoreHost::canServeWorkspace() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    const auto row = co_await configurationRow();
    if (!row) co_return false;
    if (!services_.spaceAccess) co_return true;
    SpaceAccess access = co_await services_.spaceAccess->access(row->activeSpaceId);
    if (access != SpaceAccess::unavailable) co_return true;
    // A Space sync took away is no reason to send the agent to the app.
    const bool mended = co_await mendActiveSpace();
    if (!mended) co_return false;
    access = co_await services_.spaceAccess->access(Space::defaultID);
    co_return access != SpaceAccess::unavailable;
}

Task<bool> CoreHost::mendActiveSpace() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    if (!services_.writes) co_return false;
    const auto row = co_await configurationRow();
    if (!row || row->activeSpaceId == Space::defaultID) co_return false;
    const std::shared_ptr<DatabasePool> writer = co_await services_.writes();
    if (!writer) co_return false;
    const UUID taken = row->activeSpaceId;
    const bool isTaken = co_await CoreSpaceAccess::isTakenAway(taken, writer, services_.metadatabase);
    if (!isTaken) co_return false;
    bool changed = false;
    std::string failure;
    try {
        // Unless someone made another Space active meanwhile.
        auto fallBack = [taken](Database& db) {
            const auto stored = ConfigurationStore::row(db);
            if (!stored || stored->activeSpaceId != taken) return false;
            ConfigurationStore::writeActiveSpaceId(Space::defaultID, db);
            return true;
        };
        changed = co_await writer->asyncWrite(std::move(fallBack));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure.empty()) {
        hostLogger().error("Couldn't make the Default Space active: " + failure);
        co_return false;
    }
    if (!changed) co_return false;
    logFallBack(taken);
    co_await coordinator_->loadRules(Space::defaultID);
    co_return true;
}

Task<std::shared_ptr<DatabasePool>> CoreHost::writesWithoutApp() {
    VYRE_ASSERT_MAIN();
    if (openApp() || !services_.writes) co_return nullptr;
    auto self = shared_from_this();
    auto writer = co_await services_.writes();
    co_return writer;
}

Task<ProxyConfiguration> CoreHost::storedConfiguration() {
    VYRE_ASSERT_MAIN();
    auto self = shared_from_this();
    const auto row = co_await configurationRow();
    co_return row ? row->configuration() : ProxyConfiguration::coreDefault();
}

}  // namespace vyre
