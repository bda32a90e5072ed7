#include "VyreCoreKit/Host/CoreSnapshots.hpp"

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/BreakpointEngine.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre {

CoreSnapshots::CoreSnapshots(std::shared_ptr<ProxyCoordinator> coordinator, std::string appVersion,
                             std::shared_ptr<const AgentSendSecrets> sendSecrets)
    : coordinator_(std::move(coordinator)), appVersion_(std::move(appVersion)), sendSecrets_(std::move(sendSecrets)) {}

RedactionPolicy CoreSnapshots::currentRedactionPolicy() {
    return RedactionPolicy{VyrePreferences::boolean(VyrePreferences::mcpRedactSecretsKey, true),
                           VyrePreferences::stringArray(VyrePreferences::mcpExtraRedactedHeadersKey)};
}

TrafficSnapshot CoreSnapshots::makeSnapshot() const {
    VYRE_ASSERT_MAIN();
    ProxyCoordinator& state = *coordinator_;
    const TrafficStore& store = state.trafficStore();
    const auto endpoint = state.effectiveEndpoint();
    const auto active = state.activeConfiguration();

    TrafficSnapshot snapshot;
    snapshot.status = VyreStatus{
        .appVersion = appVersion_,
        .isProxyRunning = endpoint.has_value(),
        // The host exactly as stored: no brackets around an IPv6 address.
        .proxyEndpoint = endpoint ? std::optional(endpoint->host + ":" + std::to_string(endpoint->port)) : std::nullopt,
        .isCapturePaused = store.isPaused(),
        .isRecording = state.isRecordingSession(),
        .captureLimitBytes = active ? active->maxBodyCaptureSize : defaultCaptureLimitBytes,
        .pausedBreakpoints = static_cast<std::int64_t>(state.breakpointEngine().activeInterceptions().size()),
        .peopleBreakpointsPassThrough = !state.isAttended(),
        .inspectedHosts = state.currentInspectedHosts(),
    };
    snapshot.redaction = currentRedactionPolicy();
    snapshot.transactions.reserve(store.transactions().size());
    for (const auto& transaction : store.transactions()) snapshot.transactions.push_back(TransactionSnapshot::of(*transaction));
    // Secrets AI clients' sends carried are hidden whenever sensitive values are.
    if (sendSecrets_ && snapshot.redaction.isEnabled) {
        for (auto& transaction : snapshot.transactions) sendSecrets_->hide(transaction);
    }
    return snapshot;
}

// Each hops to the main thread, where the live state is.
Task<TrafficSnapshot> CoreSnapshots::snapshot() {
    auto read = [this] { return makeSnapshot(); };
    auto snapshot = co_await runOn(MainExecutor::shared().executor(), std::move(read));
    co_return snapshot;
}

Task<std::int64_t> CoreSnapshots::trafficVersion() {
    auto read = [coordinator = coordinator_] { return coordinator->trafficStore().listVersion(); };
    const std::int64_t version = co_await runOn(MainExecutor::shared().executor(), std::move(read));
    co_return version;
}

Task<RedactionPolicy> CoreSnapshots::redactionPolicy() {
    auto read = [] { return currentRedactionPolicy(); };
    auto policy = co_await runOn(MainExecutor::shared().executor(), std::move(read));
    co_return policy;
}

}  // namespace vyre
