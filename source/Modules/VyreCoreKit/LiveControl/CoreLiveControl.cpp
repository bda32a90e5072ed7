#include "VyreCoreKit/LiveControl/CoreLiveControl.hpp"

#include <type_traits>

#include "VyreCoreKit/Coordinator/ProxyCoordinator.hpp"
#include "VyreCoreKit/Internal/MainThread.hpp"
#include "VyreFoundation/Localization/CatalogError.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre {

namespace {

template <class T>
Task<T> unavailable() {
    co_await asio::this_coro::executor;
    throw ControlFailure(std::string(CoreLiveControl::notInThisCoreText));
}

}  // namespace

CoreLiveControl::CoreLiveControl(std::shared_ptr<ProxyCoordinator> coordinator, std::shared_ptr<MCPActivityLog> activity,
                                 MCPSwitches switches, std::shared_ptr<MCPNetworkApproval> approval,
                                 Accessors accessors, std::optional<CoreSpaceAccess> spaceAccess)
    : coordinator_(std::move(coordinator)),
      activity_(std::move(activity)),
      switches_(std::move(switches)),
      approval_(std::move(approval)),
      accessors_(std::move(accessors)),
      spaceAccess_(std::move(spaceAccess)) {}

std::string CoreLiveControl::displayName(const ToolClient& client) {
    return client ? clientDisplayName(client->name) : std::string("AI client");
}

void CoreLiveControl::record(const ToolClient& client, std::string action, std::optional<std::string> failure) {
    VYRE_ASSERT_MAIN();
    activity_->append(displayName(client), std::move(action), std::move(failure), Date::now());
}

template <class T, class Operation>
Task<T> CoreLiveControl::changing(ToolClient client, std::string action, Operation operation) {
    auto work = [this, client = std::move(client), action = std::move(action),
                 operation = std::move(operation)]() mutable -> Task<T> {
        std::string failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await operation();
                record(client, std::move(action), std::nullopt);
                co_return;
            } else {
                T value = co_await operation();
                record(client, std::move(action), std::nullopt);
                co_return value;
            }
        } catch (const ControlFailure& error) {
            failure = error.message;
        }
        record(client, std::move(action), failure);
        throw ControlFailure(std::move(failure));
    };
    co_return co_await detail::onMainThread(std::move(work));
}

Task<bool> CoreLiveControl::allowsControl() {
    auto read = [this] { return switches_.allowsControl && switches_.allowsControl(); };
    co_return co_await runOn(MainExecutor::shared().executor(), std::move(read));
}

Task<bool> CoreLiveControl::offersFullTools() {
    auto read = [this] { return switches_.offersFullTools && switches_.offersFullTools(); };
    co_return co_await runOn(MainExecutor::shared().executor(), std::move(read));
}

Task<std::string> CoreLiveControl::startProxy(ToolClient client) {
    auto operation = [this]() -> Task<std::string> {
        ProxyConfiguration configuration = ProxyConfiguration::coreDefault();
        if (accessors_.configuration) configuration = co_await accessors_.configuration();
        coordinator_->setConfiguration(std::move(configuration));
        std::string failure;
        try {
            const ProxyEndpoint endpoint = co_await coordinator_->start();
            co_return endpoint.displayString();
        } catch (const std::exception& error) {
            failure = "Vyre couldn't start the proxy: " + catalogMessage(error);
        }
        throw ControlFailure(std::move(failure));
    };
    co_return co_await changing<std::string>(std::move(client), "Start the proxy", std::move(operation));
}

Task<void> CoreLiveControl::stopProxy(ToolClient client) {
    auto operation = [this]() -> Task<void> {
        std::string failure;
        try {
            co_await coordinator_->stop();
            co_return;
        } catch (const std::exception& error) {
            failure = "Vyre couldn't stop the proxy: " + catalogMessage(error);
        }
        throw ControlFailure(std::move(failure));
    };
    co_await changing<void>(std::move(client), "Stop the proxy", std::move(operation));
}

Task<void> CoreLiveControl::setCapturePaused(bool paused, ToolClient client) {
    auto operation = [this, paused]() -> Task<void> {
        coordinator_->setCapturePaused(paused);
        co_return;
    };
    co_await changing<void>(std::move(client), paused ? "Pause capture" : "Resume capture", std::move(operation));
}

Task<std::vector<std::string>> CoreLiveControl::inspectedHosts() {
    auto read = [this]() -> Task<std::vector<std::string>> {
        if (const auto& active = coordinator_->activeConfiguration()) co_return active->inspectedHosts;
        if (!accessors_.configuration) co_return ProxyConfiguration::coreDefault().inspectedHosts;
        const ProxyConfiguration stored = co_await accessors_.configuration();
        co_return stored.inspectedHosts;
    };
    co_return co_await detail::onMainThread(std::move(read));
}

Task<std::vector<std::string>> CoreLiveControl::inspectHost(std::string, ToolClient) {
    // The core never changes the inspected-host list; that is the app's.
    co_await asio::this_coro::executor;
    throw ControlFailure(std::string(needsAppText));
}

Task<void> CoreLiveControl::endAgentRecordingForApp() { co_return; }

// Not in this core yet.

Task<RuleInventory> CoreLiveControl::ruleInventory() {
    return unavailable<RuleInventory>();
}
Task<AnyRule> CoreLiveControl::createRule(AnyRule, ToolClient) {
    return unavailable<AnyRule>();
}
Task<MapLocalRule> CoreLiveControl::createMapLocal(UUID, MapLocalOverrides, ToolClient) {
    return unavailable<MapLocalRule>();
}
Task<AnyRule> CoreLiveControl::setRuleEnabled(UUID, bool, ToolClient) {
    return unavailable<AnyRule>();
}
Task<AnyRule> CoreLiveControl::deleteRule(UUID, ToolClient) {
    return unavailable<AnyRule>();
}
Task<RuleFolderInfo> CoreLiveControl::createFolder(std::string, std::optional<UUID>, ToolClient) {
    return unavailable<RuleFolderInfo>();
}
Task<RuleFolderInfo> CoreLiveControl::updateFolder(UUID, std::optional<std::string>, std::optional<bool>, ToolClient) {
    return unavailable<RuleFolderInfo>();
}
Task<void> CoreLiveControl::moveItem(RuleTreeRef, std::optional<UUID>, std::optional<std::int64_t>, ToolClient) {
    return unavailable<void>();
}
Task<DeletedFolder> CoreLiveControl::deleteFolder(UUID, bool, ToolClient) {
    return unavailable<DeletedFolder>();
}
Task<VyreRulesFile> CoreLiveControl::exportRules(std::optional<UUID>) {
    return unavailable<VyreRulesFile>();
}
Task<ImportedRules> CoreLiveControl::importRules(VyreRulesFile, std::string, ToolClient) {
    return unavailable<ImportedRules>();
}
Task<void> CoreLiveControl::setBreakpointsArmed(bool, ToolClient) {
    return unavailable<void>();
}
Task<std::vector<PausedBreakpoint>> CoreLiveControl::pausedBreakpoints() {
    return unavailable<std::vector<PausedBreakpoint>>();
}
Task<void> CoreLiveControl::resolveBreakpoint(BreakpointDecision, ToolClient) {
    return unavailable<void>();
}
Task<ReplayOutcome> CoreLiveControl::send(ReplayRequest, ToolClient) {
    return unavailable<ReplayOutcome>();
}
Task<SessionList> CoreLiveControl::sessions() {
    return unavailable<SessionList>();
}
Task<std::vector<TransactionSnapshot>> CoreLiveControl::sessionSnapshot(UUID) {
    return unavailable<std::vector<TransactionSnapshot>>();
}
Task<SessionSummary> CoreLiveControl::startRecording(SessionMetadata, ToolClient) {
    return unavailable<SessionSummary>();
}
Task<SessionSummary> CoreLiveControl::stopRecording(ToolClient) {
    return unavailable<SessionSummary>();
}
Task<SessionSummary> CoreLiveControl::saveSnapshot(std::vector<UUID>, SessionMetadata, ToolClient) {
    return unavailable<SessionSummary>();
}
Task<RequestLibrary> CoreLiveControl::requestLibrary() {
    return unavailable<RequestLibrary>();
}
Task<RequestCollection> CoreLiveControl::saveCollection(std::optional<UUID>, std::string, std::optional<UUID>,
                                                        ToolClient) {
    return unavailable<RequestCollection>();
}
Task<void> CoreLiveControl::moveCollectionItem(CollectionItemRef, std::optional<UUID>, std::optional<std::int64_t>,
                                               ToolClient) {
    return unavailable<void>();
}
Task<DeletedCollection> CoreLiveControl::deleteCollection(UUID, ToolClient) {
    return unavailable<DeletedCollection>();
}
Task<SavedRequestRecord> CoreLiveControl::saveRequest(SavedRequestRecord, ToolClient) {
    return unavailable<SavedRequestRecord>();
}
Task<SavedRequestRecord> CoreLiveControl::deleteRequest(UUID, ToolClient) {
    return unavailable<SavedRequestRecord>();
}

}  // namespace vyre
