#include "VyreCoreKit/LiveControl/CoreLiveControl.hpp"

#include "VyreCoreKit/LiveControl/LiveBreakpoints.hpp"
#include "VyreCoreKit/LiveControl/LiveLibrary.hpp"
#include "VyreCoreKit/LiveControl/LiveProxy.hpp"
#include "VyreCoreKit/LiveControl/LiveRules.hpp"
#include "VyreCoreKit/LiveControl/LiveSends.hpp"
#include "VyreCoreKit/LiveControl/LiveSessions.hpp"

namespace vyre {

CoreLiveControl::CoreLiveControl(std::shared_ptr<ProxyCoordinator> coordinator, std::shared_ptr<MCPActivityLog> activity,
                                 MCPSwitches switches, std::shared_ptr<MCPNetworkApproval> approval,
                                 Accessors accessors, std::optional<CoreSpaceAccess> spaceAccess,
                                 std::shared_ptr<SleepClock> clock)
    : frame_(std::move(coordinator), std::move(activity), std::move(accessors), std::move(spaceAccess)),
      switches_(std::move(switches)),
      proxy_(std::make_unique<LiveProxy>(frame_)),
      breakpoints_(std::make_unique<LiveBreakpoints>(frame_)),
      sends_(std::make_unique<LiveSends>(frame_, std::move(approval), std::move(clock))),
      rules_(std::make_unique<LiveRules>(frame_)),
      sessions_(std::make_unique<LiveSessions>(frame_)),
      library_(std::make_unique<LiveLibrary>(frame_)) {}

CoreLiveControl::~CoreLiveControl() = default;

Task<void> CoreLiveControl::endAgentRecordingForApp() { return sessions_->endAgentRecordingForApp(); }

const std::shared_ptr<CaptureRecorder>& CoreLiveControl::recorder() const { return sessions_->recorder(); }

const std::shared_ptr<AgentSendSecrets>& CoreLiveControl::sendSecrets() const { return sends_->sendSecrets(); }

std::optional<std::string> CoreLiveControl::recordingNotice() const { return sessions_->recordingNotice(); }

// --- MCP switches ----------------------------------------------------------------

// A switch that reads off because the preferences file cannot be read is
// no choice of the user's: that file is what to mend.
bool CoreLiveControl::readSwitch(const std::function<bool()>& read) const {
    if (read && read()) return true;
    if (auto damage = switches_.damage ? switches_.damage() : std::nullopt) throw ControlFailure(std::move(*damage));
    return false;
}

Task<bool> CoreLiveControl::allowsControl() {
    auto read = [this] { return readSwitch(switches_.allowsControl); };
    co_return co_await runOn(MainExecutor::shared().executor(), std::move(read));
}

Task<bool> CoreLiveControl::offersFullTools() {
    auto read = [this] { return readSwitch(switches_.offersFullTools); };
    co_return co_await runOn(MainExecutor::shared().executor(), std::move(read));
}

// --- The areas' slices --------------------------------------------------------------

Task<ProxyStarted> CoreLiveControl::startProxy(ToolClient client) { return proxy_->startProxy(std::move(client)); }

Task<void> CoreLiveControl::stopProxy(ToolClient client) { return proxy_->stopProxy(std::move(client)); }

Task<void> CoreLiveControl::setCapturePaused(bool paused, ToolClient client) {
    return proxy_->setCapturePaused(paused, std::move(client));
}

Task<std::vector<std::string>> CoreLiveControl::inspectedHosts() { return proxy_->inspectedHosts(); }

Task<std::vector<std::string>> CoreLiveControl::inspectHost(std::string host, ToolClient client) {
    return proxy_->inspectHost(std::move(host), std::move(client));
}

Task<RuleInventory> CoreLiveControl::ruleInventory() { return rules_->ruleInventory(); }

Task<AnyRule> CoreLiveControl::createRule(AnyRule rule, ToolClient client) {
    return rules_->createRule(std::move(rule), std::move(client));
}

Task<MapLocalRule> CoreLiveControl::createMapLocal(UUID transactionID, MapLocalOverrides overrides, ToolClient client) {
    return rules_->createMapLocal(transactionID, std::move(overrides), std::move(client));
}

Task<AnyRule> CoreLiveControl::setRuleEnabled(UUID id, bool enabled, ToolClient client) {
    return rules_->setRuleEnabled(id, enabled, std::move(client));
}

Task<AnyRule> CoreLiveControl::deleteRule(UUID id, ToolClient client) { return rules_->deleteRule(id, std::move(client)); }

Task<RuleFolderInfo> CoreLiveControl::createFolder(std::string name, std::optional<UUID> parentID, ToolClient client) {
    return rules_->createFolder(std::move(name), parentID, std::move(client));
}

Task<RuleFolderInfo> CoreLiveControl::updateFolder(UUID id, std::optional<std::string> name, std::optional<bool> enabled,
                                                   ToolClient client) {
    return rules_->updateFolder(id, std::move(name), enabled, std::move(client));
}

Task<void> CoreLiveControl::moveItem(RuleTreeRef item, std::optional<UUID> folderID, std::optional<std::int64_t> index,
                                     ToolClient client) {
    return rules_->moveItem(item, folderID, index, std::move(client));
}

Task<DeletedFolder> CoreLiveControl::deleteFolder(UUID id, bool deleteContents, ToolClient client) {
    return rules_->deleteFolder(id, deleteContents, std::move(client));
}

Task<VyreRulesFile> CoreLiveControl::exportRules(std::optional<UUID> folderID) { return rules_->exportRules(folderID); }

Task<ImportedRules> CoreLiveControl::importRules(VyreRulesFile file, std::string name, ToolClient client) {
    return rules_->importRules(std::move(file), std::move(name), std::move(client));
}

Task<void> CoreLiveControl::setBreakpointsArmed(bool armed, ToolClient client) {
    return breakpoints_->setBreakpointsArmed(armed, std::move(client));
}

Task<std::vector<PausedBreakpoint>> CoreLiveControl::pausedBreakpoints() { return breakpoints_->pausedBreakpoints(); }

Task<void> CoreLiveControl::resolveBreakpoint(BreakpointDecision decision, ToolClient client) {
    return breakpoints_->resolveBreakpoint(std::move(decision), std::move(client));
}

Task<ReplayOutcome> CoreLiveControl::send(ReplayRequest request, ToolClient client) {
    return sends_->send(std::move(request), std::move(client));
}

Task<SavedRequestRecord> CoreLiveControl::resolvingVariables(SavedRequestRecord record) {
    return sends_->resolvingVariables(std::move(record));
}

Task<SessionList> CoreLiveControl::sessions() { return sessions_->sessions(); }

Task<void> CoreLiveControl::readSession(UUID id, SessionReader read) { return sessions_->readSession(id, std::move(read)); }

Task<SessionSummary> CoreLiveControl::startRecording(SessionMetadata metadata, ToolClient client) {
    return sessions_->startRecording(std::move(metadata), std::move(client));
}

Task<SessionSummary> CoreLiveControl::stopRecording(ToolClient client, ToolProgressReporter progress) {
    return sessions_->stopRecording(std::move(client), std::move(progress));
}

Task<SessionSummary> CoreLiveControl::saveSnapshot(std::vector<UUID> transactionIDs, SessionMetadata metadata,
                                                   ToolClient client) {
    return sessions_->saveSnapshot(std::move(transactionIDs), std::move(metadata), std::move(client));
}

Task<RequestLibrary> CoreLiveControl::requestLibrary() { return library_->requestLibrary(); }

Task<RequestCollection> CoreLiveControl::saveCollection(std::optional<UUID> id, std::string name,
                                                        std::optional<UUID> parentID, ToolClient client) {
    return library_->saveCollection(id, std::move(name), parentID, std::move(client));
}

Task<void> CoreLiveControl::moveCollectionItem(CollectionItemRef item, std::optional<UUID> collectionID,
                                               std::optional<std::int64_t> index, ToolClient client) {
    return library_->moveCollectionItem(item, collectionID, index, std::move(client));
}

Task<DeletedCollection> CoreLiveControl::deleteCollection(UUID id, ToolClient client) {
    return library_->deleteCollection(id, std::move(client));
}

Task<SavedRequestRecord> CoreLiveControl::saveRequest(SavedRequestRecord record, ToolClient client) {
    return library_->saveRequest(std::move(record), std::move(client));
}

Task<SavedRequestRecord> CoreLiveControl::deleteRequest(UUID id, ToolClient client) {
    return library_->deleteRequest(id, std::move(client));
}

}  // namespace vyre
