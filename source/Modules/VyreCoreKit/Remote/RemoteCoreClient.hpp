#pragma once

// The app's CoreClient over the core socket: one connection of role app that
// speaks the core wire with CoreAppSession at the core's end. connect()
// introduces the client, checks the core wire revision and waits for the
// core's listener; every operation then becomes a request, and replies are
// paired with their askers by id. Subscriptions get the core's events under
// the id of the request that opened them.
//
//     auto client = co_await RemoteCoreClient::connect(path, "1.0", 5s, CoreProtocol::revision);
//     client->onDisconnect = [] { ... };
//     auto endpoint = co_await client->startProxy(configuration);
//
// Main thread only. When the connection ends every stream finishes, every
// waiting asker gets no reply (its operation's neutral value or
// CoreUnavailable), the proxy shows as stopped, and onDisconnect runs once.
// A closed client never reconnects.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Clients/SyncClient/Sources/SyncClient.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"
#include "VyreCoreKit/Wire/CoreEnvelope.hpp"
#include "VyreFoundation/Client/CoreClient.hpp"
#include "VyreFoundation/Support/SleepClock.hpp"
#include "VyreMCPProtocol/Channel/MessageChannel.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"
#include "VyreMCPServer/Server/ConnectedClient.hpp"
#include "VyreSync/Sharing/SpaceSharingClient.hpp"

namespace vyre {

class RemoteCoreClient final : public CoreClient, public std::enable_shared_from_this<RemoteCoreClient> {
    struct Passkey {};

public:
    using Channel = MessageChannel<WireFraming>;

    // What connect() throws; no user-facing text (the app words it).
    struct ConnectError : std::exception {
        enum class Kind { refused, unreachable, noWelcome, incompatible };
        Kind kind;
        std::string reason;  // refused: the core's reason
        explicit ConnectError(Kind kind, std::string reason = {}) : kind(kind), reason(std::move(reason)) {}
        const char* what() const noexcept override { return "RemoteCoreClient.ConnectError"; }
        friend bool operator==(const ConnectError& a, const ConnectError& b) {
            return a.kind == b.kind && a.reason == b.reason;
        }
    };

    enum class Property { proxyListener };
    // Runs a tool call the core forwards.
    using ToolHandler = std::function<Task<ToolResult>(CoreToolCall call)>;

    // One time-out bounds the welcome, the revision check and the first listener.
    static Task<std::shared_ptr<RemoteCoreClient>> connect(std::string socketPath, std::string appVersion,
                                                           SleepClock::Duration handshakeTimeout, std::int64_t revision,
                                                           std::shared_ptr<SleepClock> clock = SleepClock::continuous());

    RemoteCoreClient(Passkey, std::shared_ptr<Channel> channel);
    ~RemoteCoreClient() override;
    RemoteCoreClient(const RemoteCoreClient&) = delete;
    RemoteCoreClient& operator=(const RemoteCoreClient&) = delete;

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    // Sends a request under a fresh id without waiting; the id.
    std::int64_t post(CoreRequest request);
    // The reply to a request; nothing when the client is closed, the
    // connection ends first, or the request cannot be encoded.
    Task<std::optional<CoreReply>> ask(CoreRequest request);
    // Closes the connection once every request sent before went out; the
    // reader then runs the end of the connection.
    void close();
    // Completes once the connection is closed. A program about to exit waits
    // for it, or a request it posted last may never reach the core.
    Task<void> closed();
    bool isClosed() const { return isClosed_; }

    // Called once when the connection ends.
    std::function<void()> onDisconnect;

    // --- CoreClient ---
    ProxyListener proxyListener() const override { return proxyListener_; }
    Task<ProxyEndpoint> startProxy(ProxyConfiguration configuration) override;
    Task<void> stopProxy() override;
    std::optional<ProxyEndpoint> refreshAdvertisedEndpoint() override;
    ProxyEndpoint advertisedEndpoint(const ProxyEndpoint& bound) override;
    void setInspectedHosts(std::vector<std::string> hosts) override;
    void clearTraffic() override;
    void setCapturePaused(bool paused) override;
    void setHighlightColor(std::optional<HighlightColor> color, const UUID& transactionID) override;
    void deleteTransactions(const std::unordered_set<UUID>& transactionIDs) override;
    void setBreakpointsArmed(bool armed) override;
    void resumeInterception(const UUID& interceptionID, BreakpointInterception edited) override;
    void resumeInterceptionUnchanged(const UUID& interceptionID) override;
    void dropInterception(const UUID& interceptionID) override;
    AsyncStream<BreakpointQueueSnapshot> breakpointQueue() override;
    Task<BreakpointQueueSnapshot> currentBreakpointQueue() override;
    void rulesChanged(const UUID& spaceID) override;
    AsyncStream<MatchCounts> mapLocalMatchCounts() override;
    Task<MatchCounts> currentMapLocalMatchCounts() override;
    void resetMapLocalMatchCounts(const std::unordered_set<UUID>& ruleIDs) override;
    AsyncStream<TrafficMirrorBatch> trafficBatches() override;
    Task<std::optional<TrafficBodies>> bodies(UUID transactionID) override;
    Task<std::optional<std::vector<TrafficSearchMatch>>> searchMatches(std::vector<TrafficSearchCondition> conditions,
                                                                       std::vector<UUID> transactionIDs) override;
    Task<std::optional<std::string>> sendRequest(RepeatableRequest request, bool appliesRules, UUID transactionID) override;
    AsyncStream<TrafficRow> watchProbe(CaptureProbeMatcher matcher) override;
    RecordingSubscription recordingEvents() override;
    void recordingStateChanged(bool isRecording) override;
    Task<std::vector<TrafficBodies>> fullCapture() override;

    // --- the app's own ---
    // Takes the core's forwarded tool calls; a later call only replaces the handler.
    void serveToolCalls(ToolHandler handler);
    AsyncStream<std::vector<ConnectedClient>> mcpClients();
    AsyncStream<std::vector<MCPActivityLog::Entry>> mcpActivity();
    AsyncStream<SpacesSync> syncStates();
    // The flag the core answers; false otherwise.
    Task<bool> sync(CoreSyncCommand command);
    Task<void> setSyncFollowed(bool follows);
    // A sync client backed by this client when the core has sync.
    Task<std::optional<SyncClient>> syncClient();
    // Throws the core's CoreFailure, or CoreUnavailable without a reply.
    Task<CoreReply> sharing(CoreSharingCommand command);
    Task<std::optional<SpaceSharingClient>> sharingClient();

    static constexpr std::string_view sendFailureText = "Vyre's core stopped before sending the request. Try again.";

private:
    template <class T>
    using Subscribers = std::unordered_map<std::int64_t, typename AsyncStream<T>::Continuation>;

    void startReader();
    void receive(WireFrame frame);
    void disconnected();
    void setProxyListener(ProxyListener listener);
    ProxyListener stoppedListener() const;
    template <class T>
    AsyncStream<T> subscribe(CoreRequest request, Subscribers<T> RemoteCoreClient::*table, bool endsSubscription,
                             std::int64_t* subscriptionID = nullptr);
    void runToolCall(CoreToolCall call);

    mutable ObservationRegistrar registrar_;
    ProxyListener proxyListener_;
    std::shared_ptr<Channel> channel_;
    std::int64_t nextID_ = 1;
    std::unordered_map<std::int64_t, Resumer<std::optional<CoreReply>>> pending_;
    Subscribers<TrafficMirrorBatch> trafficSubscribers_;
    Subscribers<BreakpointQueueSnapshot> queueSubscribers_;
    Subscribers<MatchCounts> matchCountSubscribers_;
    Subscribers<RecordingEvent> recordingSubscribers_;
    Subscribers<TrafficRow> probeSubscribers_;
    Subscribers<std::vector<ConnectedClient>> clientSubscribers_;
    Subscribers<std::vector<MCPActivityLog::Entry>> activitySubscribers_;
    Subscribers<SpacesSync> syncSubscribers_;
    std::optional<std::int64_t> toolCallSubscription_;
    ToolHandler toolHandler_;
    std::optional<std::int64_t> listenerSubscription_;
    std::int64_t refreshesInFlight_ = 0;
    bool readerStarted_ = false;
    bool isClosed_ = false;
    std::optional<Resumer<std::optional<MCPWire::Message>>> handshake_;
    std::optional<Resumer<void>> firstListener_;
};

}  // namespace vyre
