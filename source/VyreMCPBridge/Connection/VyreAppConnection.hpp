#pragma once

// The client side of the core socket in vyre-mcp (on Linux only the core
// answers there, never an app): the bridge and the
// command-line tool each send every tool call through one of these. It
// connects lazily, says hello with its role, matches results to calls by id,
// gives each call a time-out, follows the tool access the core grants, and
// starts the core (through its launch closure) when nobody listens. No
// operation throws: every failure is an error ToolResult whose text tells the
// reader what to do next.
//
//     auto connection = VyreAppConnection::make(options);
//     ToolResult result = co_await connection->call("get_status", JSONValue(JSONObject{}));
//
// Its state lives on a strand: operations run one at a time, but one that
// awaits lets others run before it resumes. Tasks that outlive a call (the
// reader, the time-outs) hold the connection weakly.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreMCPProtocol/Channel/MessageChannel.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"

namespace vyre {

class VyreAppConnection : public std::enable_shared_from_this<VyreAppConnection> {
public:
    using Duration = SleepClock::Duration;
    // Starts the core, or opens the app; true when something came up.
    using LaunchClosure = std::function<Task<bool>()>;

    struct Options {
        std::string socketPath;
        MCPWire::Role role = MCPWire::Role::mcp;
        std::string bridgeVersion;
        std::optional<ClientIdentity> client;
        std::int64_t wireVersion = MCPWire::version;
        Duration timeout = std::chrono::seconds(30);  // the default per-call time-out
        LaunchClosure launchApp;                     // none: never starts the core
        LaunchClosure openApp;                       // none: never opens the app
        Duration launchWait = std::chrono::seconds(20);
        // With the MCP switch on, a core that cannot be reached after a launch
        // is explained by that launch: when it was, when the next one is, and
        // where the core this process started logs (none: the switch counts
        // as off; no log: none is named).
        std::function<bool()> isMCPEnabled;
        std::function<std::optional<std::string>()> coreLog;
        // Why the last launch found no core to start, with how to mend it
        // (none: a launch that started nothing says nothing more).
        std::function<std::optional<std::string>()> startFailure;
    };

    using Channel = MessageChannel<WireFraming>;
    struct Disconnected {};
    struct Connected {
        std::shared_ptr<Channel> channel;
    };
    struct Rejected {
        std::string reason;
    };
    using State = std::variant<Connected, Rejected, Disconnected>;

    // Texts of the connection's own answers.
    static constexpr std::string_view unreachableText =
        "Vyre is not reachable. Open Vyre and turn on Settings > MCP (the MCP server is off by default), then retry "
        "this tool call.";
    static constexpr std::string_view closedText =
        "Vyre closed the MCP connection (it quit or MCP was turned off). Retry the call.";
    // The fixed wait for the core's welcome or reject.
    static constexpr Duration handshakeTimeout = std::chrono::seconds(3);
    // The least time between two launches, and between two app opens.
    static constexpr Duration launchThrottle = std::chrono::seconds(30);

    // Nothing is connected yet. The strand runs on `executor` (the shared
    // worker pool by default); waits use `clock`.
    static std::shared_ptr<VyreAppConnection> make(Options options, asio::any_io_executor executor = {},
                                                   std::shared_ptr<SleepClock> clock = SleepClock::continuous());

    // The identity sent in every later hello; an open connection keeps the one
    // it announced.
    Task<void> setClient(std::optional<ClientIdentity> client);
    Task<ToolAccess> access();
    Task<State> state();
    // True unless the state is disconnected.
    Task<bool> isReachable();
    // While disconnected for a reason that waiting does not mend (a socket
    // path this user cannot reach, no core to start), what to tell the user;
    // nothing otherwise.
    Task<std::optional<std::string>> unreachableReason();

    // Every access stored from now on (not the current one), also repeated
    // equal ones; a lost connection delivers none once unless access was none.
    Task<AsyncStream<ToolAccess>> accessUpdates();

    // Connects unless connected; never starts the core. Concurrent callers
    // share one attempt.
    Task<void> ensureConnected();
    // Connects and, while still disconnected, starts the core (at most once
    // every 30 seconds) and waits for it to answer.
    Task<void> launchIfNeeded();

    // One tool call; a result that needs the app is retried while the app is
    // being opened. With `progress` the core is asked for the call's progress,
    // which `progress` hears (on the strand); each report gives the call its
    // whole time-out again. A long answer's last text comes in parts, which
    // are joined into it, or handed to `pieces` (on the strand) when given:
    // the answer then comes `parted`, without that text. Each part gives the
    // call its whole time-out again too.
    Task<ToolResult> call(std::string tool, JSONValue arguments, ToolProgressReporter progress = nullptr,
                          ToolTextSink pieces = nullptr);

    // The time-out of one call: the default, stretched for tools that wait
    // ("timeout_seconds") and for replays and sends (their approval and their
    // send).
    static Duration callTimeout(std::string_view tool, const JSONValue& arguments, Duration defaultTimeout);
    // "95.0 seconds": the shortest decimal form that reads back, always with a
    // fractional part.
    static std::string secondsText(Duration duration);

    VyreAppConnection(Options options, asio::any_io_executor executor, std::shared_ptr<SleepClock> clock);

private:
    using Strand = asio::strand<asio::any_io_executor>;
    using Instant = SleepClock::Instant;

    // A task on the strand that any number of callers may await.
    struct SharedTask {
        bool done = false;
        std::vector<Resumer<void>> waiters;
    };

    struct PendingCall {
        Resumer<ToolResult> resumer;
        std::shared_ptr<Channel> channel;  // the connection the call went out on
        ToolProgressReporter progress;
        Instant deadline;  // moved on by each progress report and part
        ToolTextSink pieces;
        std::string joined;  // the parts, without `pieces`
    };

    // The one attempt waiting for welcome or reject, on its channel.
    struct Handshake {
        std::uint64_t attempt = 0;
        std::shared_ptr<Channel> channel;
        Resumer<void> resumer;
    };

    static Task<void> awaitTask(std::shared_ptr<SharedTask> task);
    std::shared_ptr<SharedTask> startShared(std::function<Task<void>()> body);

    Task<void> connectStep();
    Task<void> ensureConnectedHere();
    Task<void> launchIfNeededHere();
    Task<void> openConnection();
    Task<void> launchAndWait(LaunchClosure launch);
    Task<ToolResult> callOnce(std::string tool, JSONValue arguments, ToolProgressReporter progress, ToolTextSink pieces);
    Task<ToolResult> retryWhenAppNeeded(std::string tool, JSONValue arguments, ToolResult first, ToolTextSink pieces,
                                        ToolProgressReporter progress);

    static Task<void> readFrames(std::weak_ptr<VyreAppConnection> weak, std::shared_ptr<Channel> channel);
    void receive(const MCPWire::Message& message, const std::shared_ptr<Channel>& channel);
    void channelClosed(const std::shared_ptr<Channel>& channel);
    void finishHandshake();
    void setAccess(ToolAccess access);
    bool isConnectedTo(const std::shared_ptr<Channel>& channel) const;

    // The answer of a call while the state is disconnected.
    std::string unreachableMessage() const;
    std::optional<std::string> lastingReason() const;
    // A sleep that a cancellation ends early without an error.
    Task<void> pause(Duration duration);

    const Options options_;
    Strand strand_;
    const std::shared_ptr<SleepClock> clock_;

    std::optional<ClientIdentity> client_;
    State state_ = Disconnected{};
    // Why the socket path refused the last attempt, when it is not that
    // nobody listens there (the path cannot be reached, say): no launch helps.
    std::optional<std::string> socketFailure_;
    std::optional<Handshake> handshake_;
    std::uint64_t attempts_ = 0;
    std::shared_ptr<SharedTask> connecting_;
    std::map<std::int64_t, PendingCall> pending_;
    ToolAccess access_ = ToolAccess::none;
    std::map<std::uint64_t, AsyncStream<ToolAccess>::Continuation> accessObservers_;
    std::uint64_t nextObserver_ = 0;
    std::int64_t nextID_ = 1;
    std::optional<Instant> lastLaunch_;
    std::shared_ptr<SharedTask> launching_;
    std::optional<Instant> lastAppOpen_;
    bool lastAppOpenWorked_ = false;
};

}  // namespace vyre
