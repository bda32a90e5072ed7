#pragma once

// The core's side of the control port: every MCP tool that changes the live
// core or the workspace ends here. Each operation runs on the main thread;
// each changing one writes exactly one activity entry once its outcome is
// known, under the caller's display name ("AI client" without one), with the
// same failure text the caller receives. Workspace writes go through the
// persistence manager the host lends (rules, folders, sessions) or the
// workspace store client over its database (Collections); without one they
// answer that the app is needed.
//
// Made once by the core host and kept for the process; the accessors are
// asked afresh at every call and answer their "nothing" values once the
// host is gone.
//
//     auto control = std::make_shared<CoreLiveControl>(coordinator, activity, MCPSwitches::standard(), approval,
//                                                      accessors, CoreSpaceAccess::live(database));
//     auto endpoint = co_await control->startProxy(ClientIdentity{"Claude Code", "1.0"});

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Database/DatabasePool.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"
#include "VyreCoreKit/Host/MCPNetworkApproval.hpp"
#include "VyreCoreKit/LiveControl/ControlReads.hpp"
#include "VyreCoreKit/LiveControl/MCPSwitches.hpp"
#include "VyreCoreKit/Sending/AgentSendSecrets.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre {

class CaptureRecorder;
class PersistenceManager;
class ProxyCoordinator;

class CoreLiveControl final : public VyreControlProvider {
public:
    static constexpr std::string_view needsAppText = "This needs the Vyre app, which isn't open. Open Vyre, then try again.";

    // What the core host lends: each is asked on the main thread at every call.
    struct Accessors {
        // The stored proxy configuration to start the listener with.
        std::function<Task<ProxyConfiguration>()> configuration;
        // The workspace database for reads; nothing when there is none.
        std::function<std::shared_ptr<DatabasePool>()> database;
        // The persistence manager every workspace write goes through; nothing
        // while the app is attached or the core may not write.
        std::function<Task<std::shared_ptr<PersistenceManager>>()> writes;
        // Where recordings keep their journal; none: recordings wait in memory only.
        std::filesystem::path recordingJournal;
        // Done once what an earlier process left in the journal is written;
        // none: nothing to wait for.
        std::function<Task<void>()> journalRecovered;
        // How far a recording may fall behind, in bytes; none: the recorder's default.
        std::function<std::uint64_t()> journalLimit;
    };

    CoreLiveControl(std::shared_ptr<ProxyCoordinator> coordinator, std::shared_ptr<MCPActivityLog> activity,
                    MCPSwitches switches, std::shared_ptr<MCPNetworkApproval> approval, Accessors accessors,
                    std::optional<CoreSpaceAccess> spaceAccess,
                    std::shared_ptr<SleepClock> clock = SleepClock::continuous());

    // "Vyre CLI" for the command-line tool, the reported name otherwise, "AI client" without one.
    static std::string displayName(const ToolClient& client);

    // The app attached: a recording an AI client started is stopped and saved.
    Task<void> endAgentRecordingForApp();

    const std::shared_ptr<MCPActivityLog>& activity() const { return activity_; }
    // Made by the first start_recording that gets past its checks, then kept.
    const std::shared_ptr<CaptureRecorder>& recorder() const { return recorder_; }

    Task<bool> allowsControl() override;
    Task<bool> offersFullTools() override;
    Task<std::string> startProxy(ToolClient client) override;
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
    Task<std::vector<TransactionSnapshot>> sessionSnapshot(UUID id) override;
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

    // The request label of a send: the method and the URL without its query
    // and without user information.
    static std::string requestLabel(const std::string& method, const URL& url);

    // The secret variable values in this control's sends, for the snapshots
    // the MCP read tools see.
    const std::shared_ptr<AgentSendSecrets>& sendSecrets() const { return sendSecrets_; }

private:
    // The frame of a changing operation: on the main thread, one entry after
    // the outcome; the operation fails with ControlFailure.
    template <class T, class Operation>
    Task<T> changing(ToolClient client, std::string action, Operation operation);
    void record(const ToolClient& client, std::string action, std::optional<std::string> failure);
    // The switch's value; a ControlFailure naming the file when it reads off because the preferences cannot be read.
    bool readSwitch(const std::function<bool()>& read) const;

    std::shared_ptr<DatabasePool> database() const;
    Task<std::shared_ptr<PersistenceManager>> writes() const;
    Task<std::shared_ptr<PersistenceManager>> requireWrites() const;
    Task<std::string> spaceName(UUID spaceID, const PersistenceManager& persistence) const;
    Task<SpaceAccess> checkWriteAccess(UUID spaceID, std::string spaceName, std::string subject) const;
    Task<void> settleWrite(UUID spaceID, SpaceAccess access) const;
    Task<bool> canEdit(UUID spaceID) const;

    struct RuleChange {
        AnyRule touched;
        AnyRule result;
    };
    using ChangeStep = std::function<RuleChange(RuleLists&)>;
    Task<AnyRule> applyRuleChange(ChangeStep change, bool placeInAgentFolder);
    Task<AnyRule> addRule(AnyRule rule, std::string action, ToolClient client);
    Task<std::string> ruleLabel(UUID id) const;
    Task<std::string> folderLabel(UUID id) const;
    template <class T>
    using FolderChange = std::function<Task<T>(std::shared_ptr<PersistenceManager>, UUID spaceID, RuleTree tree)>;
    template <class T>
    Task<T> applyFolderChange(FolderChange<T> change);
    Task<ImportedRules> importChange(std::shared_ptr<PersistenceManager> persistence, UUID spaceID, RuleTree tree,
                                     VyreRulesFile file, std::string name);

    std::optional<SessionSummary> recordingSummary() const;
    std::shared_ptr<CaptureRecorder> makeRecorder(const PersistenceManager& persistence);
    Task<CapturedRuleSet> sessionRules(const PersistenceManager& persistence, UUID spaceID) const;

    template <class T>
    using CollectionBody = std::function<Task<T>(std::shared_ptr<PersistenceManager>, UUID spaceID)>;
    template <class T>
    Task<T> writeCollections(CollectionBody<T> body);
    Task<std::optional<RequestLibrary>> libraryForLabels();
    // What of the Space's secrets a send carries: a saved request's secret
    // variables, or what the replayed capture carried.
    Task<std::vector<std::string>> secretsOf(const ReplayRequest& request) const;

    std::shared_ptr<ProxyCoordinator> coordinator_;
    std::shared_ptr<MCPActivityLog> activity_;
    MCPSwitches switches_;
    std::shared_ptr<MCPNetworkApproval> approval_;
    Accessors accessors_;
    std::optional<CoreSpaceAccess> spaceAccess_;
    std::shared_ptr<SleepClock> clock_;
    std::shared_ptr<CaptureRecorder> recorder_;
    std::shared_ptr<AgentSendSecrets> sendSecrets_ = std::make_shared<AgentSendSecrets>();
};

}  // namespace vyre
