#pragma once

// The long-lived owner at the centre of the core process. The entry point
// makes one, gives it every service it built, and awaits start(): the host
// refuses to run when another core holds the core socket's lock or answers on
// the socket, prepares and opens the workspace database read-only and loads
// the active Space's rules, starts the agent breakpoint watchdog and the usage
// tick, creates the live control and the MCP socket server, keeps the agents'
// tool access in step with the shared switches, serves every app connection,
// counts tool calls, and stops itself after a period without work (then calls
// onIdle).
//
// It also answers the routing questions of the tool dispatcher: whether a
// call goes to the attached app, and whether the core may run a tool itself
// when no app took it.
//
// Main thread only. Every closure it hands out holds it weakly and answers
// its "no" value once it is gone.
//
//     auto host = CoreHost::make(std::move(services), coordinator);
//     host->onIdle = [] { std::exit(0); };
//     co_await host->start();

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Preferences/PreferenceDomain.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "VyreCoreKit/Coordinator/MapLocalMatchCountStore.hpp"
#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"
#include "VyreCoreKit/Host/MCPNetworkApproval.hpp"
#include "VyreCoreKit/LiveControl/MCPSwitches.hpp"
#include "VyreDatabase/Records/ConfigurationRecord.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreMCPProtocol/Socket/SocketLock.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Server/MCPSocketServer.hpp"
#include "VyreMCPServer/Server/PeerSignature.hpp"

namespace vyre {

class CoreLiveControl;
class CoreUsage;
class MCPBreakpointWatchdog;
class ProxyCoordinator;

class CoreHost : public std::enable_shared_from_this<CoreHost> {
    struct Passkey {};

public:
    enum class StartError { alreadyServing };
    // What start() throws when another core holds the socket's lock or
    // answers on the socket; its text is the case name.
    class StartFailure : public std::runtime_error {
    public:
        explicit StartFailure(StartError error) : std::runtime_error("alreadyServing"), error(error) {}
        StartError error;
    };

    // One attached app connection.
    class AppSession {
    public:
        virtual ~AppSession() = default;
        // Serves the connection on the main thread until its frames end.
        virtual Task<void> run(AsyncStream<WireFrame> frames) = 0;
        // Offers a tool call to the app: its result, or nothing when the app
        // serves no tool calls or the session has ended.
        virtual Task<std::optional<ToolResult>> callTool(std::string tool, JSONValue arguments, ToolClient client) = 0;
        // Whether the app asked for the tool calls that need it.
        virtual bool takesToolCalls() const = 0;
    };
    // Makes the session of one app connection over its frame sender.
    using AppSessionFactory = std::function<std::shared_ptr<AppSession>(std::function<void(WireFrame)> send)>;
    // The core's own workspace writer: nothing when the core may not write now.
    using Writes = std::function<Task<std::shared_ptr<DatabasePool>>()>;

    struct Services {
        std::string socketPath;
        // The socket path's core lock, which the entry takes before anything
        // else; none: start() takes it.
        std::shared_ptr<const SocketLock> socketLock;
        // "Vyre.sqlite"; none when its folder could not be worked out.
        std::optional<std::filesystem::path> databasePath;
        std::string appVersion;
        // Without one no app or storage peer is admitted.
        std::optional<PeerSignature> appSignature;
        SleepClock::Duration idleTimeout = std::chrono::seconds(600);
        MCPSwitches switches = MCPSwitches::standard();
        // Where approved hosts are kept; none: the shared preferences.
        std::optional<PreferenceDomain> approvalDefaults;
        MCPNetworkApproval::Presenter presenter;
        // Whether approval prompts can be shown now; none: never.
        std::function<Task<bool>()> canAskForApproval;
        // Answers the storage channel; none: no storage peer is served.
        MCPSocketServer::StoreHandler store;
        Writes writes;
        // What the core's own workspace writes read of a Space's sync state
        // and share (the one the database opens with).
        std::shared_ptr<const SyncMetadatabase> metadatabase = SyncMetadatabase::standard();
        std::optional<CoreSpaceAccess> spaceAccess;
        std::shared_ptr<CoreUsage> usage;
        std::optional<MapLocalMatchCountStore> matchCounts;
        // None: app connections get a session that only waits for their end
        // and serves no tool calls.
        AppSessionFactory appSessions;
        // Runs right after the socket check, before the database is opened
        // read-only (the core creates its database where nothing else does).
        std::function<Task<void>()> prepareDatabase;
        // Paces the idle loop and measures idleness.
        std::shared_ptr<SleepClock> clock = SleepClock::continuous();
    };

    static std::shared_ptr<CoreHost> make(Services services, std::shared_ptr<ProxyCoordinator> coordinator);
    CoreHost(Passkey, Services services, std::shared_ptr<ProxyCoordinator> coordinator);
    ~CoreHost();
    CoreHost(const CoreHost&) = delete;
    CoreHost& operator=(const CoreHost&) = delete;

    // Called after the host stopped itself for idleness.
    std::function<void()> onIdle;

    // The core lock of `socketPath`, held until the last copy goes. Throws
    // StartFailure (alreadyServing) while another core holds it, or
    // std::system_error when it cannot be made.
    static std::shared_ptr<const SocketLock> claimSocket(const std::string& socketPath);

    // Brings the host up. Throws StartFailure (alreadyServing) before doing
    // anything else, or the MCP server's start error. The socket's lock is
    // kept from then on, whatever the outcome, until the host goes.
    Task<void> start();
    // Reads the active Space's rules again into the proxy (after sync changed
    // the workspace), once the active Space is mended; where a reseed already
    // made the Default Space active in place of one it dropped, logs that.
    Task<void> reloadRules();
    // Where the core writes the workspace and sync took the active Space away
    // (see CoreSpaceAccess::isTakenAway), makes the Default Space active, as
    // the app does where it keeps the workspace, logs it once and loads the
    // Default Space's rules into the proxy. True when it did.
    Task<bool> mendActiveSpace();
    // Stops the usage tick (writing its counts), the watchdog, the idle loop,
    // the client watch and the MCP server.
    void stop();
    // Re-reads the MCP switches into the running server and reloads the
    // approved hosts; nothing before start() or after stop().
    void applySwitches();
    // Re-reads whether usage may be counted.
    void usageAllowedChanged();
    // Ends the usage tick and writes the pending counts (on SIGTERM).
    void stopUsage();

    // One look of the idle loop: restarts the idle clock while busy, stops
    // the host and calls onIdle once idle for the time-out.
    void checkIdle();
    // Between two looks: a quarter of the time-out, at most 15 seconds.
    static SleepClock::Duration idleCheckInterval(SleepClock::Duration idleTimeout);

    // --- routing ---
    // The answer of the newest open app session that takes tool calls;
    // nothing without one: an app that asked for none (a program following
    // sync) leaves them to the core, as no app does, instead of being blamed
    // as not open. A session whose app closed its connection takes no call
    // while it winds down.
    Task<std::optional<ToolResult>> forwardToApp(std::string tool, JSONValue arguments, ToolClient client);
    // Whether the core runs a tool itself when no app took the call.
    Task<bool> runsInCore(std::string tool);
    // When it does not: for a tool of the workspace whose active Space the
    // core's sync keeps from it, why (the app would be kept from it alike).
    Task<std::optional<std::string>> refusalInCore(std::string tool);
    // A read-only database whose active Space the core may use.
    Task<bool> canServeWorkspace();
    // The core's workspace writer, only while no open app takes tool calls.
    Task<std::shared_ptr<DatabasePool>> writesWithoutApp();
    // The stored proxy configuration; the default one without a database row.
    Task<ProxyConfiguration> storedConfiguration();

    // Serves one admitted app connection (the server's app-session closure);
    // `isOpen` tells whether the app's end is still open (none: until the
    // frames end).
    void runAppSession(AsyncStream<WireFrame> frames, std::function<void(WireFrame)> send,
                       std::function<bool()> isOpen = nullptr);
    // The same, awaited on the main thread: attaches the app (attended), serves
    // the connection until its frames end, then detaches it.
    Task<void> attachApp(std::shared_ptr<AsyncStream<WireFrame>> frames, std::function<void(WireFrame)> send,
                         std::function<bool()> isOpen = nullptr);
    // The server's client lists; a stream that ends at once without a server.
    AsyncStream<std::vector<ConnectedClient>> clientRoster();

    // --- state ---
    const std::shared_ptr<ProxyCoordinator>& coordinator() const { return coordinator_; }
    const std::shared_ptr<MCPActivityLog>& activity() const { return activity_; }
    const std::shared_ptr<MCPNetworkApproval>& approval() const { return approval_; }
    // The live control, made on first use.
    const std::shared_ptr<CoreLiveControl>& control();
    // The dispatcher's inputs, as start() gives them to the server.
    MCPToolbox toolbox();
    MCPSocketServer* server() const { return server_.get(); }
    const std::shared_ptr<DatabasePool>& database() const { return database_; }
    const std::string& socketPath() const { return services_.socketPath; }
    // Attached sessions, those still winding down included.
    int appSessionCount() const { return static_cast<int>(appSessions_.size()); }
    // Where recordings keep their journal: beside the database; empty without one.
    std::filesystem::path recordingJournal() const;
    // Done once what an earlier process left in the journal is written (at once when nothing was).
    Task<void> journalRecovered();
    SleepClock::Instant idleSince() const { return idleSince_; }

private:
    struct AttachedApp {
        std::shared_ptr<AppSession> session;
        std::function<bool()> isOpen;
    };

    // The newest session whose app is still connected and takes tool calls; null without one.
    std::shared_ptr<AppSession> openApp() const;
    Task<void> loadRulesFromDatabase();
    // The one line that says sync took the active Space away.
    static void logFallBack(const UUID& taken);
    void startUsage();
    void recordToolCall(const std::string& tool, const ToolClient& client, bool failed);
    MCPBreakpointWatchdog& watchdog();
    Task<std::optional<ConfigurationRecord>> configurationRow();
    Task<bool> canAsk();
    // Writes, in the background, what an earlier process left in the
    // recording journal, while the core owns the database.
    void recoverJournal();

    struct JournalRecovery {
        bool done = false;
        std::vector<Resumer<void>> waiters;
    };

    Services services_;
    std::shared_ptr<ProxyCoordinator> coordinator_;
    std::shared_ptr<MCPActivityLog> activity_;
    std::shared_ptr<MCPNetworkApproval> approval_;
    std::shared_ptr<CoreLiveControl> control_;
    std::unique_ptr<MCPBreakpointWatchdog> watchdog_;
    // Held from start() on: this host's claim on the socket path.
    std::shared_ptr<const SocketLock> socketLock_;
    std::unique_ptr<MCPSocketServer> server_;
    std::shared_ptr<DatabasePool> database_;
    // Attached app sessions, oldest first; tool calls go to the newest open one.
    std::vector<AttachedApp> appSessions_;
    SleepClock::Instant idleSince_;
    TaskHandle idleCheck_;
    TaskHandle clientWatch_;
    bool stopped_ = false;
    std::shared_ptr<JournalRecovery> journalRecovery_;
};

}  // namespace vyre
