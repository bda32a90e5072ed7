#include "VyreMCPBridge/Bridge/BridgeRunner.hpp"

#include <asio/this_coro.hpp>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "VyreMCPBridge/Launcher/VyreAppLauncher.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyreMCPProtocol/Channel/LineFraming.hpp"
#include "VyreMCPProtocol/Channel/MessageChannel.hpp"
#include "VyreMCPProtocol/Launcher/CoreLaunch.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Session/MCPSession.hpp"

namespace vyre::BridgeRunner {

namespace {

using LineChannel = MessageChannel<LineFraming>;

// The message handlers still running, and the one wait for all of them.
class HandlerGroup {
public:
    void begin() {
        std::lock_guard lock(mutex_);
        ++active_;
    }
    void end() {
        std::optional<Resumer<void>> drained;
        {
            std::lock_guard lock(mutex_);
            if (--active_ == 0 && drained_) {
                drained = std::move(drained_);
                drained_.reset();
            }
        }
        if (drained) drained->resume();
    }
    static Task<void> drained(std::shared_ptr<HandlerGroup> group) {
        auto wait = [group](Resumer<void> resumer) {
            {
                std::lock_guard lock(group->mutex_);
                if (group->active_ > 0) {
                    group->drained_ = std::move(resumer);
                    return;
                }
            }
            resumer.resume();
        };
        co_await suspendUntilResumed<void>(std::move(wait));
    }

private:
    std::mutex mutex_;
    int active_ = 0;
    std::optional<Resumer<void>> drained_;
};

Task<ToolResult> forward(std::shared_ptr<VyreAppConnection> connection, std::string tool, JSONValue arguments,
                         ToolProgressReporter progress) {
    co_return co_await connection->call(std::move(tool), std::move(arguments), std::move(progress));
}

// A tool the session's list lacks may be granted by the core's welcome, which
// may still be on its way: the call waits for it (connecting, and starting
// the core as a call would) before it is judged. A name no access offers is
// judged at once.
Task<bool> offeredOnceWelcomed(std::shared_ptr<VyreAppConnection> connection, std::string tool) {
    const auto every = VyreToolCatalog::tools(ToolAccess{true, true});
    const auto named = [&](const ToolDefinition& definition) { return definition.name == tool; };
    if (std::none_of(every.begin(), every.end(), named)) co_return false;
    co_await connection->launchIfNeeded();
    const ToolAccess access = co_await connection->access();
    const auto offered = VyreToolCatalog::tools(access);
    co_return std::any_of(offered.begin(), offered.end(), named);
}

Task<void> followAccess(AsyncStream<ToolAccess> updates, std::shared_ptr<MCPSession> session,
                        std::shared_ptr<LineChannel> channel) {
    while (auto access = co_await updates.next()) {
        // Before initialize the list changes silently: the client's first
        // tools/list sees it anyway.
        if (session->updateTools(VyreToolCatalog::tools(*access)) && session->protocolVersion()) {
            channel->send(MCPSession::toolsListChangedNotification());
        }
    }
}

Task<void> handleLine(std::string line, std::shared_ptr<MCPSession> session, std::shared_ptr<LineChannel> channel,
                      std::shared_ptr<VyreAppConnection> connection, std::shared_ptr<std::atomic<bool>> claimed,
                      std::shared_ptr<HandlerGroup> group) {
    try {
        auto reply = co_await session->handle(std::move(line));
        if (reply) channel->send(*reply);
        // Once the client has said who it is, the core hears it in the hello:
        // one connection attempt, which never starts the core.
        auto client = session->clientInfo();
        if (client && !claimed->exchange(true)) {
            co_await connection->setClient(std::move(client));
            co_await connection->ensureConnected();
        }
    } catch (const std::exception&) {
        group->end();
        throw;
    }
    group->end();
}

}  // namespace

VyreAppConnection::Options connectionOptions(std::string socketPath, MCPWire::Role role, std::string version,
                                             std::optional<ClientIdentity> client) {
    VyreAppConnection::Options options;
    options.socketPath = std::move(socketPath);
    options.role = role;
    options.bridgeVersion = std::move(version);
    options.client = std::move(client);
    options.wireVersion = MCPWire::version;
    options.timeout = std::chrono::seconds(30);
    options.launchWait = std::chrono::seconds(20);
    // The core is started at the path of this process's environment.
    options.launchApp = []() -> Task<bool> {
        auto launcher = VyreAppLauncher::live();
        co_return co_await launcher.launch(MCPWire::socketPath());
    };
    options.openApp = []() -> Task<bool> {
        auto launcher = VyreAppLauncher::live();
        co_return co_await launcher.openHostApp();
    };
    options.isMCPEnabled = [] { return VyrePreferences::isMCPEnabled(); };
    options.coreLog = [] { return CoreLaunch::startedCoreLog(); };
    options.startFailure = [] { return CoreLaunch::startFailure(); };
    return options;
}

Task<void> run(std::string version, std::string socketPath) {
    std::signal(SIGPIPE, SIG_IGN);
    const int input = ::dup(STDIN_FILENO);
    const int output = ::dup(STDOUT_FILENO);
    auto connection =
        VyreAppConnection::make(connectionOptions(std::move(socketPath), MCPWire::Role::mcp, version, std::nullopt));
    co_await serve(std::move(version), input, output, std::move(connection));
}

Task<void> serve(std::string version, int readFD, int writeFD, std::shared_ptr<VyreAppConnection> connection) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<LineChannel>(readFD, writeFD);
    ServerIdentity server{std::string(serverName), std::string(serverTitle), std::move(version)};
    auto session = std::make_shared<MCPSession>(
        std::move(server), std::string(VyreToolCatalog::instructions()), VyreToolCatalog::tools(ToolAccess::none),
        [connection](std::string tool, JSONValue arguments, ToolProgressReporter progress) {
            return forward(connection, std::move(tool), std::move(arguments), std::move(progress));
        });
    session->setNotifier([channel](std::string line) { channel->send(line); });
    session->setToolOffer([connection](std::string tool) { return offeredOnceWelcomed(connection, std::move(tool)); });
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto group = std::make_shared<HandlerGroup>();

    // Subscribed before anything can connect, so no access change is missed.
    auto updates = co_await connection->accessUpdates();
    TaskHandle accessTask = spawn(executor, followAccess(std::move(updates), session, channel));

    while (auto line = co_await channel->messages().next()) {
        group->begin();
        spawn(executor, handleLine(std::move(*line), session, channel, connection, claimed, group));
    }
    // End of input: stop following access, let every call in flight answer,
    // and write out what was sent before closing.
    accessTask.cancel();
    co_await HandlerGroup::drained(group);
    channel->close();
    co_await channel->closed();
}

}  // namespace vyre::BridgeRunner
