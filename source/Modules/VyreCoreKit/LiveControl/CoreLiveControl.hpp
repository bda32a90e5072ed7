#pragma once

// The core's side of the control port, as far as this core serves it: the
// MCP switches, starting and stopping the proxy, pausing capture and the
// inspected hosts. Every changing operation runs on the main thread and
// writes exactly one activity entry once its outcome is known, under the
// caller's display name ("AI client" without one); a failure's entry holds
// the same text the caller receives. The operations on breakpoints in
// flight, sends, rules, folders, recordings and the request library are not
// in this core yet and fail with `notInThisCoreText`.
//
// Made once by the core host and kept for the process; the accessors are
// asked afresh at every call and answer their "nothing" values once the
// host is gone.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Database/DatabasePool.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "VyreCoreKit/Host/CoreSpaceAccess.hpp"
#include "VyreCoreKit/Host/MCPActivityLog.hpp"
#include "VyreCoreKit/Host/MCPNetworkApproval.hpp"
#include "VyreCoreKit/LiveControl/MCPSwitches.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre {

class ProxyCoordinator;

class CoreLiveControl final : public VyreControlProvider {
public:
    static constexpr std::string_view needsAppText = "This needs the Vyre app, which isn't open. Open Vyre, then try again.";
    static constexpr std::string_view notInThisCoreText = "This isn't available in this version of the Vyre core.";

    // What the core host lends: each is asked on the main thread at every call.
    struct Accessors {
        // The stored proxy configuration to start the listener with.
        std::function<Task<ProxyConfiguration>()> configuration;
        // The read-only workspace database; nothing when there is none.
        std::function<std::shared_ptr<DatabasePool>()> database;
        // The workspace writer; nothing while the app is attached or the core may not write.
        std::function<Task<std::shared_ptr<DatabasePool>>()> writes;
    };

    CoreLiveControl(std::shared_ptr<ProxyCoordinator> coordinator, std::shared_ptr<MCPActivityLog> activity,
                    MCPSwitches switches, std::shared_ptr<MCPNetworkApproval> approval, Accessors accessors,
                    std::optional<CoreSpaceAccess> spaceAccess);

    // "Vyre CLI" for the command-line tool, the reported name otherwise, "AI client" without one.
    static std::string displayName(const ToolClient& client);

    // When the app attaches while an AI client records a capture run, that run
    // is ended and saved. This core records no runs yet, so there is none.
    Task<void> endAgentRecordingForApp();

    const std::shared_ptr<MCPActivityLog>& activity() const { return activity_; }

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
    Task<SessionList> sessions() override;
    Task<std::vector<TransactionSnapshot>> sessionSnapshot(UUID id) override;
    Task<SessionSummary> startRecording(SessionMetadata metadata, ToolClient client) override;
    Task<SessionSummary> stopRecording(ToolClient client) override;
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
    // The frame of a changing operation: on the main thread, one entry after
    // the outcome. `operation` fails with ControlFailure only.
    template <class T, class Operation>
    Task<T> changing(ToolClient client, std::string action, Operation operation);
    void record(const ToolClient& client, std::string action, std::optional<std::string> failure);

    std::shared_ptr<ProxyCoordinator> coordinator_;
    std::shared_ptr<MCPActivityLog> activity_;
    MCPSwitches switches_;
    std::shared_ptr<MCPNetworkApproval> approval_;
    Accessors accessors_;
    std::optional<CoreSpaceAccess> spaceAccess_;
};

}  // namespace vyre
