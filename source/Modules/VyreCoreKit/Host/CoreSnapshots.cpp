#include "VyreCoreKit/Host/CoreSnapshots.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "Platform/Foundation/MainExecutor.hpp"
#include "ProxyEngine/Rules/BreakpointEngine.hpp"
#include "ProxyEngine/Traffic/TrafficStore.hpp"
#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre {

// The rows of the store's list as of the last catch-up: the rows of its
// first `list.size()` transactions, in its order. Main thread.
class CoreSnapshots::Rows : public std::enable_shared_from_this<Rows> {
public:
    // Remakes the changed rows and makes at most `budget` new ones; whether
    // every row is now up to date.
    bool catchUp(TrafficStore& store, std::size_t budget) {
        VYRE_ASSERT_MAIN();
        if (!journal_) start(store);
        auto changes = journal_->take();
        if (changes.all) list.clear();
        // The store kept the order of what stayed, so the rows left are again
        // those of its first transactions.
        if (!changes.removed.empty()) {
            const std::unordered_set<UUID> gone(changes.removed.begin(), changes.removed.end());
            list.keepIf([&](const TransactionSnapshot& row) { return !gone.contains(row.id); });
        }
        const auto& transactions = store.transactions();
        std::vector<std::size_t> changed;
        changed.reserve(changes.changed.size());
        for (const auto& id : changes.changed) {
            const auto found = store.transactionIndex().find(id);
            if (found != store.transactionIndex().end() && static_cast<std::size_t>(found->second) < list.size()) {
                changed.push_back(static_cast<std::size_t>(found->second));
            }
        }
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        for (const std::size_t at : changed) list.replace(at, TransactionSnapshot::of(*transactions[at]));
        const std::size_t end = list.size() + std::min(budget, transactions.size() - list.size());
        for (std::size_t at = list.size(); at < end; ++at) list.push_back(TransactionSnapshot::of(*transactions[at]));
        return list.size() == transactions.size();
    }

    TransactionList list;

private:
    // Rows of cleared or removed transactions, and of those whose bodies
    // were released, go at once, not at the next snapshot: they hold the
    // bodies.
    void start(TrafficStore& store) {
        journal_ = store.openRowJournal();
        // Releases come with captures under load: one catch-up waits at a time.
        const auto catchUpSoon = [weak = weak_from_this(), store = &store](int) {
            const auto rows = weak.lock();
            if (!rows || std::exchange(rows->catchUpPosted_, true)) return;
            MainExecutor::shared().post([weak, store] {
                if (const auto rows = weak.lock()) {
                    rows->catchUpPosted_ = false;
                    rows->catchUp(*store, 0);
                }
            });
        };
        removals_ = store.observe(TrafficStore::Property::removalVersion, catchUpSoon);
        releases_ = store.observe(TrafficStore::Property::releaseVersion, catchUpSoon);
    }

    std::shared_ptr<TrafficStore::RowJournal> journal_;
    ObservationToken removals_;
    ObservationToken releases_;
    bool catchUpPosted_ = false;
};

CoreSnapshots::CoreSnapshots(std::shared_ptr<ProxyCoordinator> coordinator, std::string appVersion,
                             std::shared_ptr<const AgentSendSecrets> sendSecrets,
                             std::function<std::optional<std::string>()> recordingNotice)
    : coordinator_(std::move(coordinator)),
      appVersion_(std::move(appVersion)),
      sendSecrets_(std::move(sendSecrets)),
      recordingNotice_(std::move(recordingNotice)),
      rows_(std::make_shared<Rows>()) {}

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
        .proxyTakenPort = state.takenPort(),
        .recordingNotice = recordingNotice_ ? recordingNotice_() : std::nullopt,
        .captureMemoryBytes = static_cast<std::int64_t>(store.capturedMemoryBytes()),
        .captureMemoryBudgetBytes = store.captureMemoryBudget()
                                        ? std::optional(static_cast<std::int64_t>(*store.captureMemoryBudget()))
                                        : std::nullopt,
        .releasedExchanges = store.releasedExchangeCount(),
        .releasedSince = store.firstExchangeReleaseTime(),
    };
    snapshot.redaction = currentRedactionPolicy();
    rows_->catchUp(state.trafficStore(), SIZE_MAX);
    snapshot.transactions = rows_->list;
    // Secrets AI clients' sends carried are hidden whenever sensitive values are.
    if (sendSecrets_ && snapshot.redaction.isEnabled) sendSecrets_->hide(snapshot.transactions);
    return snapshot;
}

// Each hops to the main thread, where the live state is. A long catch-up
// takes turns, so the capture's own work goes on in between.
Task<TrafficSnapshot> CoreSnapshots::snapshot() {
    while (true) {
        auto read = [this]() -> std::optional<TrafficSnapshot> {
            if (!rows_->catchUp(coordinator_->trafficStore(), rowsPerTurn)) return std::nullopt;
            return makeSnapshot();
        };
        auto snapshot = co_await runOn(MainExecutor::shared().executor(), std::move(read));
        if (snapshot) co_return std::move(*snapshot);
    }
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
