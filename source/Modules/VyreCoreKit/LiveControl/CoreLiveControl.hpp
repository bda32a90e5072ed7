#pragma once

// The core's side of the control port: every MCP tool that changes the live
// core or the workspace ends here. It is composed of one part per area, each
// serving its slice of the port: the proxy and capture (LiveProxy),
// breakpoints (LiveBreakpoints), sends (LiveSends), rules and rule folders
// (LiveRules), recording and sessions (LiveSessions) and the request library
// (LiveLibrary), over the frame they share (LiveControlFrame): each operation
// runs on the main thread, and each changing one writes exactly one activity
// entry once its outcome is known, under the caller's display name ("AI
// client" without one), with the same failure text the caller receives.
// Workspace writes go through the persistence manager the host lends (rules,
// folders, sessions) or the workspace store client over its database
// (Collections); without one they answer that the app is needed.
//
// Made once by the core host and kept for the process; the accessors are
// asked afresh at every call and answer their "nothing" values once the
// host is gone.
//
//     auto control = std::make_shared<CoreLiveControl>(coordinator, activity, MCPSwitches::standard(), approval,
//                                                      accessors, CoreSpaceAccess::live(database));
//     auto started = co_await control->startProxy(ClientIdentity{"Claude Code", "1.0"});

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Clock.hpp"
#include "VyreCoreKit/Host/MCPNetworkApproval.hpp"
#include "VyreCoreKit/LiveControl/LiveControlFrame.hpp"
#include "VyreCoreKit/LiveControl/MCPSwitches.hpp"
#include "VyreCoreKit/Sending/AgentSendSecrets.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre {

class CaptureRecorder;
class LiveBreakpoints;
class LiveLibrary;
class LiveProxy;
class LiveRules;
class LiveSends;
class LiveSessions;

class CoreLiveControl final : public VyreControlProvider {
public:
    using Accessors = LiveControlFrame::Accessors;

    CoreLiveControl(std::shared_ptr<ProxyCoordinator> coordinator, std::shared_ptr<MCPActivityLog> activity,
                    MCPSwitches switches, std::shared_ptr<MCPNetworkApproval> approval, Accessors accessors,
                    std::optional<CoreSpaceAccess> spaceAccess,
                    std::shared_ptr<SleepClock> clock = SleepClock::continuous());
    ~CoreLiveControl() override;

    // The app attached: a recording an AI client started is stopped and saved.
    Task<void> endAgentRecordingForApp();

    const std::shared_ptr<MCPActivityLog>& activity() const { return frame_.activity(); }
    // Made by the first start_recording that gets past its checks, then kept.
    const std::shared_ptr<CaptureRecorder>& recorder() const;
    // The secret variable values in this control's sends, for the snapshots
    // the MCP read tools see.
    const std::shared_ptr<AgentSendSecrets>& sendSecrets() const;
    // What the recording in progress did not (or not yet) store, and why; nothing while it stores everything.
    std::optional<std::string> recordingNotice() const;

    Task<bool> allowsControl() override;
    Task<bool> offersFullTools() override;

    Task<ProxyStarted> startProxy(ToolClient client) override;
    Task<void> stopProxy(ToolClient client) override;
    Task<void> setCapturePaused(bool paused, ToolClient client) override;
    Task<std::vector<std::string>> inspectedHosts() override;
    Task<std::vector<std::string>> inspectHost(std::string host, ToolClient client) override;

    Task<RuleInventory> ruleInventory() override;
    Task<AnyRule> createRule(AnyRule rule, ToolClient client) override;
    Task<MapLocalRule> createMapLocal(UUID transactionID, MapLocalOverrides overrides, ToolClient client) override;
    Task<AnyRule> setRuleEnabled(UUID id, bool enabled, ToolClient client) override;
    Task<AnyRule> deleteRule(UUID id, ToolClient client) override;
    Task<RuleFolderInfo> createFolder(std::string name, std::optional<UUID> parentID, ToolClient client) override;
    Task<RuleFolderInfo> updateFolder(UUID id, std::optional<std::string> name, std::optional<bool> enabled,
                                      ToolClient client) override;
    Task<void> moveItem(RuleTreeRef item, std::optional<UUID> folderID, std::optional<std::int64_t> index,
                        ToolClient client) override;
    Task<DeletedFolder> deleteFolder(UUID id, bool deleteContents, ToolClient client) override;
    Task<VyreRulesFile> exportRules(std::optional<UUID> folderID) override;
    Task<ImportedRules> importRules(VyreRulesFile file, std::string name, ToolClient client) override;

    Task<void> setBreakpointsArmed(bool armed, ToolClient client) override;
    Task<std::vector<PausedBreakpoint>> pausedBreakpoints() override;
    Task<void> resolveBreakpoint(BreakpointDecision decision, ToolClient client) override;

    Task<ReplayOutcome> send(ReplayRequest request, ToolClient client) override;
    Task<SavedRequestRecord> resolvingVariables(SavedRequestRecord record) override;

    Task<SessionList> sessions() override;
    Task<void> readSession(UUID id, SessionReader read) override;
    Task<SessionSummary> startRecording(SessionMetadata metadata, ToolClient client) override;
    Task<SessionSummary> stopRecording(ToolClient client, ToolProgressReporter progress) override;
    Task<SessionSummary> saveSnapshot(std::vector<UUID> transactionIDs, SessionMetadata metadata,
                                      ToolClient client) override;

    Task<RequestLibrary> requestLibrary() override;
    Task<RequestCollection> saveCollection(std::optional<UUID> id, std::string name, std::optional<UUID> parentID,
                                           ToolClient client) override;
    Task<void> moveCollectionItem(CollectionItemRef item, std::optional<UUID> collectionID,
                                  std::optional<std::int64_t> index, ToolClient client) override;
    Task<DeletedCollection> deleteCollection(UUID id, ToolClient client) override;
    Task<SavedRequestRecord> saveRequest(SavedRequestRecord record, ToolClient client) override;
    Task<SavedRequestRecord> deleteRequest(UUID id, ToolClient client) override;

private:
    // The switch's value; a ControlFailure naming the file when it reads off because the preferences cannot be read.
    bool readSwitch(const std::function<bool()>& read) const;

    LiveControlFrame frame_;
    MCPSwitches switches_;
    std::unique_ptr<LiveProxy> proxy_;
    std::unique_ptr<LiveBreakpoints> breakpoints_;
    std::unique_ptr<LiveSends> sends_;
    std::unique_ptr<LiveRules> rules_;
    std::unique_ptr<LiveSessions> sessions_;
    std::unique_ptr<LiveLibrary> library_;
};

}  // namespace vyre
