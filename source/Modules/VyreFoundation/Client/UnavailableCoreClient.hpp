#pragma once

// The core client where no core is reachable: every operation is dropped
// with a fault in the log ("No core in this view's environment; dropped
// <operation>") and answers with the empty value of its kind; starting the
// proxy throws CoreUnavailable and sending answers "Vyre's core isn't
// available here.". Reading the listener and mapping an endpoint log nothing.

#include <exception>
#include <string>

#include "VyreFoundation/Client/CoreClient.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"

namespace vyre {

// "Vyre's core isn't running. Try again."
class CoreUnavailable : public std::exception, public CatalogError {
public:
    CoreUnavailable();
    std::string message(const Locale& locale) const override;
    const char* what() const noexcept override { return english_.c_str(); }

private:
    std::string english_;
};

class UnavailableCoreClient final : public CoreClient {
public:
    static constexpr std::string_view sendFailure = "Vyre's core isn't available here.";

    ProxyListener proxyListener() const override { return {}; }
    Task<ProxyEndpoint> startProxy(ProxyConfiguration configuration) override;
    Task<void> stopProxy() override;
    std::optional<ProxyEndpoint> refreshAdvertisedEndpoint() override;
    ProxyEndpoint advertisedEndpoint(const ProxyEndpoint& bound) override { return bound; }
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
};

}  // namespace vyre
