#pragma once

// The one interface through which a front end drives the core: the proxy
// listener, captured traffic, breakpoints, map local counters, sending
// requests, recording and the full capture. The proxy coordinator
// implements it inside the core, the remote core client over the core
// socket, and UnavailableCoreClient stands in where no core is reachable.
//
// Everything is called on the main thread and asynchronous operations resume
// there. A stream ends when its consumer stops reading it or the
// implementation finishes it. Only startProxy reports failure by throwing.

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/TrafficSearch.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Rules/BreakpointInterception.hpp"
#include "ProxyEngine/Rules/MapLocalEngine.hpp"
#include "ProxyEngine/Traffic/RecordingFeed.hpp"
#include "ProxyEngine/Traffic/TrafficMirror.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"
#include "VyreFoundation/Capture/CaptureProbeMatcher.hpp"
#include "VyreFoundation/Client/ProxyListener.hpp"
#include "VyreFoundation/Requests/RepeatableRequest.hpp"

namespace vyre {

class CoreClient {
public:
    using MatchCounts = MapLocalEngine::MatchCounts;

    virtual ~CoreClient() = default;

    // --- Proxy listener ---
    // What the proxy listens on and shows now.
    virtual ProxyListener proxyListener() const = 0;
    // Starts the listener; the bound endpoint, or the error of the failed start.
    virtual Task<ProxyEndpoint> startProxy(ProxyConfiguration configuration) = 0;
    // Returns once the listener has stopped.
    virtual Task<void> stopProxy() = 0;
    // The endpoint for devices, recomputed from the bound one; nothing when
    // nothing is bound.
    virtual std::optional<ProxyEndpoint> refreshAdvertisedEndpoint() = 0;
    // A wildcard bind host replaced by a host devices can reach; any other
    // endpoint unchanged.
    virtual ProxyEndpoint advertisedEndpoint(const ProxyEndpoint& bound) = 0;
    // The hosts whose HTTPS traffic is decrypted.
    virtual void setInspectedHosts(std::vector<std::string> hosts) = 0;

    // --- Captured traffic ---
    virtual void clearTraffic() = 0;
    virtual void setCapturePaused(bool paused) = 0;
    // Nothing clears the highlight.
    virtual void setHighlightColor(std::optional<HighlightColor> color, const UUID& transactionID) = 0;
    virtual void deleteTransactions(const std::unordered_set<UUID>& transactionIDs) = 0;

    // --- Breakpoints ---
    virtual void setBreakpointsArmed(bool armed) = 0;
    // Lets a paused exchange go on with the edited method, URL, headers, body and status.
    virtual void resumeInterception(const UUID& interceptionID, BreakpointInterception edited) = 0;
    virtual void resumeInterceptionUnchanged(const UUID& interceptionID) = 0;
    virtual void dropInterception(const UUID& interceptionID) = 0;
    // The armed flag and the paused exchanges, each time they change.
    virtual AsyncStream<BreakpointQueueSnapshot> breakpointQueue() = 0;
    virtual Task<BreakpointQueueSnapshot> currentBreakpointQueue() = 0;

    // --- Rules ---
    // The Space's rules changed in storage: it becomes the active Space and
    // its rules are loaded into the engines.
    virtual void rulesChanged(const UUID& spaceID) = 0;
    // The map local counters, each time they change.
    virtual AsyncStream<MatchCounts> mapLocalMatchCounts() = 0;
    virtual Task<MatchCounts> currentMapLocalMatchCounts() = 0;
    virtual void resetMapLocalMatchCounts(const std::unordered_set<UUID>& ruleIDs) = 0;

    // --- Mirror, bodies and search ---
    // Full or incremental batches that mirror the captured traffic.
    virtual AsyncStream<TrafficMirrorBatch> trafficBatches() = 0;
    // Nothing when the core holds no such transaction.
    virtual Task<std::optional<TrafficBodies>> bodies(UUID transactionID) = 0;
    // The content search over these transactions; nothing when there is no answer.
    virtual Task<std::optional<std::vector<TrafficSearchMatch>>> searchMatches(std::vector<TrafficSearchCondition> conditions,
                                                                               std::vector<UUID> transactionIDs) = 0;

    // --- Sending and probes ---
    // Sends the request through the proxy, captured under `transactionID`;
    // nothing on success, else the text to show.
    virtual Task<std::optional<std::string>> sendRequest(RepeatableRequest request, bool appliesRules,
                                                         UUID transactionID) = 0;
    // The captured rows of a first-capture probe run.
    virtual AsyncStream<TrafficRow> watchProbe(CaptureProbeMatcher matcher) = 0;

    // --- Recording ---
    virtual RecordingSubscription recordingEvents() = 0;
    // Whether the front end is recording; the core keeps the flag.
    virtual void recordingStateChanged(bool isRecording) = 0;
    // Every captured transaction with its bodies.
    virtual Task<std::vector<TrafficBodies>> fullCapture() = 0;
};

// Sends with the Space's rules applied, under a new transaction id.
Task<std::optional<std::string>> sendRequest(CoreClient& client, RepeatableRequest request);

// Where a front end finds its client: the one it was given, else an
// UnavailableCoreClient made when first asked for. Main thread only.
class CoreClientEnvironment {
public:
    std::shared_ptr<CoreClient> coreClient();
    void setCoreClient(std::shared_ptr<CoreClient> client) { client_ = std::move(client); }

private:
    std::shared_ptr<CoreClient> client_;
};

}  // namespace vyre
