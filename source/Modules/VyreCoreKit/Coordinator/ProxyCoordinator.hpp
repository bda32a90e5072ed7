#pragma once

// The core's one owner of the live proxy, on the main thread: the traffic
// store, the three rule engines (with the loop-side index the connection
// handlers ask), the recording feed, the request sender and, while the proxy
// runs, the server. It starts and stops the server under a lifecycle
// generation (every new start and every new stop increases it, so a late
// result of a superseded start never overwrites a newer state), publishes
// the listener with its bound and advertised endpoints and root certificate,
// keeps the active Space's rules in the engines (only rules made by AI
// clients pause exchanges while no app is attached), keeps the map local
// counters in the shared preferences, watches first-capture probes, and
// offers all of it to front ends as the in-process CoreClient.
//
//     auto coordinator = ProxyCoordinator::make(ProxyConfiguration::coreDefault());
//     coordinator->setRuleDatabase(pool);
//     co_await coordinator->loadRules(Space::defaultID);
//     auto endpoint = co_await coordinator->start();
//
// Observable properties tell observers only when a written value differs,
// except `proxyServer` and the inspected-host writes, which always tell.
// Stopping keeps the captured traffic, the rules, the breakpoints and the
// counters for the next start.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Observation.hpp"
#include "ProxyEngine/Proxy/Rules/RuleEngines.hpp"
#include "ProxyEngine/Rules/BreakpointEngine.hpp"
#include "ProxyEngine/Rules/MapLocalEngine.hpp"
#include "ProxyEngine/Rules/RewriteEngine.hpp"
#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "VyreCoreKit/Coordinator/MapLocalMatchCountStore.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinatorError.hpp"
#include "VyreCoreKit/Coordinator/ProxyServerControlling.hpp"
#include "VyreCoreKit/Coordinator/RequestSender.hpp"
#include "VyreFoundation/Client/CoreClient.hpp"
#include "VyreFoundation/Trees/RuleTree.hpp"

namespace vyre {

namespace detail {
template <class T>
class SharedOutcome;
}

class ProxyCoordinator final : public CoreClient, public std::enable_shared_from_this<ProxyCoordinator> {
    struct Passkey {};

public:
    enum class Property {
        proxyServer,
        configuration,
        boundEndpoint,
        effectiveEndpoint,
        activeConfiguration,
        isRecordingSession,
        isAttended,
        agentRuleIDs,
        activeSpaceID,
        certificate,
    };

    // What a new server is built over.
    struct ServerParts {
        TrafficStore& trafficStore;
        BreakpointEngine& breakpointEngine;
        MapLocalEngine& mapLocalEngine;
        RewriteEngine& rewriteEngine;
        RuleEngines::Handle rules;  // the engines as connection handlers reach them
    };
    // Maps a wildcard bind host to the host clients and devices should use.
    using AdvertisedHostProvider = std::function<std::string(const std::string& bindHost)>;
    // Makes a new, not yet started server.
    using ProxyServerFactory =
        std::function<std::shared_ptr<ProxyServerControlling>(const ProxyConfiguration&, const ServerParts&)>;

    static std::shared_ptr<ProxyCoordinator> make(ProxyConfiguration configuration,
                                                  AdvertisedHostProvider advertisedHostProvider = advertisedHost,
                                                  ProxyServerFactory proxyServerFactory = makeProxyServer);
    ProxyCoordinator(Passkey, ProxyConfiguration configuration, AdvertisedHostProvider advertisedHostProvider,
                     ProxyServerFactory proxyServerFactory);
    ~ProxyCoordinator() override;
    ProxyCoordinator(const ProxyCoordinator&) = delete;
    ProxyCoordinator& operator=(const ProxyCoordinator&) = delete;

    // The default provider: an address of this machine on the bind
    // address's family (AdvertisedHost::forBindAddress).
    static std::string advertisedHost(const std::string& bindAddress);
    // The default factory: the proxy engine's ProxyServer over the parts,
    // with the certificate authority of the data folder.
    static std::shared_ptr<ProxyServerControlling> makeProxyServer(const ProxyConfiguration& configuration,
                                                                   const ServerParts& parts);

    [[nodiscard]] ObservationToken observe(Property property, ObservationRegistrar::Callback callback) const {
        return registrar_.observe(static_cast<ObservationRegistrar::Property>(property), std::move(callback));
    }

    // --- parts ---
    TrafficStore& trafficStore() { return trafficStore_; }
    BreakpointEngine& breakpointEngine() { return breakpointEngine_; }
    MapLocalEngine& mapLocalEngine() { return mapLocalEngine_; }
    RewriteEngine& rewriteEngine() { return rewriteEngine_; }
    RequestSender& requestSender() { return requestSender_; }
    const std::shared_ptr<RecordingFeed>& recordingFeed() const { return recordingFeed_; }

    // --- lifecycle ---
    // The advertised endpoint. A running proxy is returned as it is; a start
    // in progress is joined; a stop in progress is waited for first. Throws
    // the server's error, a ProxyCoordinatorError, or the task cancellation
    // error (operation_aborted) when a later stop or start superseded it.
    Task<ProxyEndpoint> start();
    // Waits for a start in progress, then stops whatever server is held; a
    // stop in progress is joined. Throws ProxyCoordinatorError stopFailed.
    Task<void> stop();

    const std::shared_ptr<ProxyServerControlling>& proxyServer() const { return proxyServer_; }
    const ProxyConfiguration& configuration() const { return configuration_; }
    // The settings of the next start; a running proxy keeps its own.
    void setConfiguration(ProxyConfiguration configuration);
    std::uint64_t lifecycleGeneration() const { return lifecycleGeneration_; }
    const std::optional<ProxyEndpoint>& boundEndpoint() const { return boundEndpoint_; }
    // The port the running listener was set to take when another held it
    // (the listener then took the next free one); nothing otherwise.
    std::optional<std::int64_t> takenPort() const;
    const std::optional<ProxyEndpoint>& effectiveEndpoint() const { return effectiveEndpoint_; }
    const std::optional<ProxyConfiguration>& activeConfiguration() const { return activeConfiguration_; }
    const std::optional<ProxyCertificate>& certificate() const { return certificate_; }
    bool isRecordingSession() const { return isRecordingSession_; }

    // The listener stream of the app's listener subscription: the listener at
    // once, then again whenever it differs.
    AsyncStream<ProxyListener> proxyListenerUpdates();
    // The advertised host for "0.0.0.0".
    std::string wildcardAdvertisedHost() const { return advertisedHostProvider_("0.0.0.0"); }
    // Those of the running proxy, else those of the next start.
    const std::vector<std::string>& currentInspectedHosts() const;
    std::shared_ptr<const CertificateAuthority> runningCertificateAuthority() const;

    // One page of bodies for the transactions after sequence number `after`,
    // in store order, at least one when any qualifies; the sequence number to
    // go on after, when more qualify.
    std::pair<std::vector<TrafficBodies>, std::optional<std::int64_t>> bodies(std::int64_t after,
                                                                             std::int64_t byteBudget) const;
    static constexpr std::int64_t bodyPageByteBudget = 33'554'432;

    // --- rules ---
    // The read-only database the rules are loaded from; none: rules are not loaded.
    void setRuleDatabase(std::shared_ptr<DatabasePool> database) { ruleDatabase_ = std::move(database); }
    const std::shared_ptr<DatabasePool>& ruleDatabase() const { return ruleDatabase_; }
    bool hasRuleDatabase() const { return ruleDatabase_ != nullptr; }
    // Makes the Space active and reads its rules (off the main thread) into
    // the engines with the folders' switches, then applies the breakpoint
    // scope. A read that fails is logged and changes nothing but the active
    // Space; a load that a later one overtook applies nothing.
    Task<void> loadRules(UUID spaceID);
    const std::optional<UUID>& activeSpaceID() const { return activeSpaceID_; }

    // Whether an app is attached. Every write applies the breakpoint scope.
    bool isAttended() const { return isAttended_; }
    void setAttended(bool attended);
    // Attended: every breakpoint may pause. Unattended: only the rules in
    // `agentRuleIDs`, and exchanges held by other rules go on unchanged.
    void applyBreakpointScope();
    const std::unordered_set<UUID>& agentRuleIDs() const { return agentRuleIDs_; }
    void setAgentRuleIDs(std::unordered_set<UUID> ids);

    // For front ends that drive the engines themselves: each list given
    // replaces its engine's rules; the tree's folder switches (none: none).
    void setRules(std::optional<std::vector<BreakpointRule>> breakpoints, std::optional<std::vector<MapLocalRule>> mapLocal,
                  std::optional<std::vector<RewriteRule>> rewrite);
    void applyFolderStates(const std::optional<RuleTree>& tree);
    static std::unordered_set<UUID> inactiveRuleIDs(RuleTree::Kind kind, const std::optional<RuleTree>& tree);

    // --- match counts ---
    // Restores the saved counters into the map local engine and saves every
    // later change into `store` (instead of a store attached before).
    void attachMatchCountStore(MapLocalMatchCountStore store);

    // --- CoreClient ---
    ProxyListener proxyListener() const override;
    Task<ProxyEndpoint> startProxy(ProxyConfiguration configuration) override;
    // A stop that fails is logged; the caller learns nothing of it.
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
    // Starts loadRules; the active Space changes at once, the rules when read.
    void rulesChanged(const UUID& spaceID) override;
    AsyncStream<MatchCounts> mapLocalMatchCounts() override;
    Task<MatchCounts> currentMapLocalMatchCounts() override;
    void resetMapLocalMatchCounts(const std::unordered_set<UUID>& ruleIDs) override;
    // A full snapshot first, then the changes, gathered for 50 ms after each wake.
    AsyncStream<TrafficMirrorBatch> trafficBatches() override;
    Task<std::optional<TrafficBodies>> bodies(UUID transactionID) override;
    // Only listed transactions are searched; always a list.
    Task<std::optional<std::vector<TrafficSearchMatch>>> searchMatches(std::vector<TrafficSearchCondition> conditions,
                                                                       std::vector<UUID> transactionIDs) override;
    Task<std::optional<std::string>> sendRequest(RepeatableRequest request, bool appliesRules, UUID transactionID) override;
    // One watcher at a time: a new one ends the previous stream.
    AsyncStream<TrafficRow> watchProbe(CaptureProbeMatcher matcher) override;
    RecordingSubscription recordingEvents() override;
    void recordingStateChanged(bool isRecording) override;
    Task<std::vector<TrafficBodies>> fullCapture() override;

    static constexpr auto trafficCoalescing = std::chrono::milliseconds(50);

private:
    class ProbeWatcher;
    using StartOutcome = detail::SharedOutcome<ProxyEndpoint>;
    using StopOutcome = detail::SharedOutcome<bool>;

    Task<ProxyEndpoint> runStart(std::uint64_t generation);
    Task<bool> runStop(std::shared_ptr<StartOutcome> start);
    RequestSender::ProxyConnection senderConnection() const;
    void clearListening();
    void setProxyServer(std::shared_ptr<ProxyServerControlling> server);
    ProxyEndpoint advertised(const ProxyEndpoint& bound) const;
    template <class T, class U>
    void assign(Property property, T& storage, U&& value) {
        assignObserved(registrar_, property, storage, std::forward<U>(value));
    }

    mutable ObservationRegistrar registrar_;
    std::shared_ptr<RecordingFeed> recordingFeed_;
    // Declared before the server so that the server (whose loops reach them)
    // goes first.
    TrafficStore trafficStore_;
    BreakpointEngine breakpointEngine_;
    MapLocalEngine mapLocalEngine_;
    RewriteEngine rewriteEngine_;
    RuleEngines ruleEngines_;
    RequestSender requestSender_;

    std::shared_ptr<ProxyServerControlling> proxyServer_;
    ProxyConfiguration configuration_;
    AdvertisedHostProvider advertisedHostProvider_;
    ProxyServerFactory proxyServerFactory_;
    std::uint64_t lifecycleGeneration_ = 0;
    std::shared_ptr<StartOutcome> startTask_;
    std::optional<std::uint64_t> startTaskGeneration_;
    std::shared_ptr<StopOutcome> stopTask_;
    std::shared_ptr<DatabasePool> ruleDatabase_;
    std::uint64_t ruleLoadGeneration_ = 0;
    TaskHandle matchCountSaving_;
    std::shared_ptr<ProbeWatcher> probeWatcher_;
    std::optional<ProxyEndpoint> boundEndpoint_;
    std::optional<ProxyEndpoint> effectiveEndpoint_;
    std::optional<ProxyConfiguration> activeConfiguration_;
    bool isRecordingSession_ = false;
    bool isAttended_ = true;
    std::unordered_set<UUID> agentRuleIDs_;
    std::optional<UUID> activeSpaceID_;
    std::optional<ProxyCertificate> certificate_;
};

}  // namespace vyre
