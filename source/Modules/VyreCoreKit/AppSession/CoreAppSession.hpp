#pragma once

// The core's end of one connection of the Vyre app. It reads the app's
// requests, answers each under its id (toolResult is never answered), acts
// through the coordinator and its store and engines, streams events for the
// app's subscriptions, and forwards AI clients' tool calls to an app that
// serves them. When the connection's frames end it ends its subscriptions,
// stops a proxy it started, tells sync the app no longer follows it and
// answers every waiting tool call.
//
//     auto session = CoreAppSession::make(coordinator, {.send = send, .activity = log});
//     co_await session->run(std::move(frames));
//
// Main thread only. Replies of long requests come from tasks and may overtake
// later immediate replies; the app pairs them by id. Tasks the session starts
// hold it until they have replied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Clients/SyncClient/Sources/SyncClient.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"
#include "VyreCoreKit/Wire/CoreEnvelope.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"
#include "VyreMCPServer/Server/ConnectedClient.hpp"
#include "VyreSync/Sharing/SpaceSharingClient.hpp"

namespace vyre {

class CoreAppSession : public std::enable_shared_from_this<CoreAppSession> {
    struct Passkey {};

public:
    using Send = std::function<void(WireFrame)>;
    using ClientRoster = std::function<Task<AsyncStream<std::vector<ConnectedClient>>>()>;
    // How long the app may take with one forwarded call.
    using ToolCallTimeLimit = std::function<SleepClock::Duration(const std::string& tool, const JSONValue& arguments)>;

    struct Parts {
        // Writes one frame to the connection; must not block.
        Send send;
        ClientRoster clients;
        std::shared_ptr<MCPActivityLog> activity;
        std::optional<SyncClient> sync;
        std::optional<SpaceSharingClient> sharing;
        std::function<Task<void>(bool follows)> syncFollowed;
        ToolCallTimeLimit toolCallTimeLimit = standardToolCallTimeLimit;
        std::shared_ptr<SleepClock> clock = SleepClock::continuous();
    };

    static std::shared_ptr<CoreAppSession> make(std::shared_ptr<ProxyCoordinator> core, Parts parts);
    // A session without roster, activity log, sync or sharing.
    static std::shared_ptr<CoreAppSession> bare(std::shared_ptr<ProxyCoordinator> core, Send send);
    // Serves each connection it is given with a bare session on a new
    // main-thread task (callable from any thread).
    static std::function<void(AsyncStream<WireFrame>, Send)> handlerMaker(std::shared_ptr<ProxyCoordinator> core);

    CoreAppSession(Passkey, std::shared_ptr<ProxyCoordinator> core, Parts parts);
    CoreAppSession(const CoreAppSession&) = delete;
    CoreAppSession& operator=(const CoreAppSession&) = delete;

    // Handles the frames in arrival order until they end, then ends the session.
    Task<void> run(AsyncStream<WireFrame> frames);
    // Answers at once, or starts the task that answers.
    void handle(CoreRequest request, std::int64_t id);
    // Drops the reply when it cannot be encoded.
    void reply(CoreReply reply, std::int64_t id);

    // Offers an AI client's call to the app: nothing when the app serves no
    // tool calls (or the session ended); else the app's answer, or an error
    // result when the call cannot be handed over, the app takes longer than
    // the call's time limit, or the connection closes first.
    Task<std::optional<ToolResult>> callTool(std::string tool, JSONValue arguments, std::optional<ClientIdentity> client);
    bool servesToolCalls() const { return toolCallSubscription_.has_value() && !isEnded_; }

    bool ownsProxy() const { return ownsProxy_; }
    bool isEnded() const { return isEnded_; }
    std::size_t openSubscriptionCount() const { return subscriptions_.size(); }
    std::size_t waitingToolCallCount() const { return toolCalls_.size(); }

    // The approval time-out (60 s) plus the tool's own: its "timeout_seconds"
    // (0 to 120) when given, else 30 s.
    static SleepClock::Duration standardToolCallTimeLimit(const std::string& tool, const JSONValue& arguments);

    static constexpr std::string_view appClosedText =
        "The Vyre app closed before it answered. Check whether the change took effect, then try again.";
    static constexpr std::string_view appTimedOutText =
        "The Vyre app didn't answer in time. Check whether the change took effect, then try again.";
    static constexpr std::string_view unsendableCallText =
        "Vyre couldn't hand this call to the Vyre app. Check the arguments, then try again.";

private:
    struct Completion;
    struct Pump {
        TaskHandle task;
        std::shared_ptr<Completion> done;
    };
    struct WaitingCall {
        Resumer<std::optional<ToolResult>> resumer;
        TaskHandle timer;
    };

    void subscribe(std::int64_t id, const CoreRequest& request);
    template <class T, class Wrap>
    void startPump(std::int64_t id, std::function<Task<AsyncStream<T>>()> source, Wrap wrap);
    void unsubscribe(std::int64_t subscription, std::int64_t id);
    void startProxy(ProxyConfiguration configuration, std::int64_t id);
    void stopProxy(std::int64_t id);
    void runSync(CoreSyncCommand command, std::int64_t id);
    void runSharing(CoreSharingCommand command, std::int64_t id);
    void answerToolCall(std::int64_t call, ToolResult result);
    Task<void> end();

    std::shared_ptr<ProxyCoordinator> core_;
    Parts parts_;
    bool followsSync_ = false;
    std::unordered_map<std::int64_t, Pump> subscriptions_;
    std::unordered_map<std::int64_t, std::function<Task<void>()>> recordings_;
    std::optional<std::int64_t> toolCallSubscription_;
    std::int64_t nextToolCall_ = 1;
    std::unordered_map<std::int64_t, WaitingCall> toolCalls_;
    bool isEnded_ = false;
    bool ownsProxy_ = false;
};

}  // namespace vyre
