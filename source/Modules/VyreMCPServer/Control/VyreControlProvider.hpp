#pragma once

// The control port: how the MCP tools reach everything live in the core
// besides captured traffic (the proxy listener, capture, breakpoints, sends,
// the active Space's rules and folders, recordings and saved sessions,
// Collections). The core's live control implements it and runs every
// operation on the main thread; callers await from any task.
//
// Operations marked "fails" report a ControlFailure and nothing else; the
// tools pass its message on unchanged, so it is complete for an AI client
// and names the next step. `client` only names the actor in the activity log
// and in the user's approval prompt.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Control/ReplayValues.hpp"
#include "VyreMCPServer/Control/RequestLibrary.hpp"
#include "VyreMCPServer/Control/RuleValues.hpp"
#include "VyreMCPServer/Control/SessionValues.hpp"
#include "VyreMCPServer/Control/VyreRulesFile.hpp"
#include "VyreMCPServer/Traffic/SessionTraffic.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

// The one failure of the control port: one sentence for people and AI clients.
struct ControlFailure : std::exception {
    explicit ControlFailure(std::string message) : message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

// The MCP client that called a tool; nothing when it named none.
using ToolClient = std::optional<ClientIdentity>;

// The control port is made of one part per area, each the slice of
// operations that area serves, so one implementation can be composed of
// parts that each know only their own.

// The active Space's rules and rule folders, and the rules file.
class RuleControl {
public:
    virtual ~RuleControl() = default;

    virtual Task<RuleInventory> ruleInventory() = 0;
    // Fails. The rule as stored, in the folder for rules AI clients make.
    virtual Task<AnyRule> createRule(AnyRule rule, ToolClient client) = 0;
    // Fails. A map local rule answering with a captured response.
    virtual Task<MapLocalRule> createMapLocal(UUID transactionID, MapLocalOverrides overrides, ToolClient client) = 0;
    // Fails. The rule after the change.
    virtual Task<AnyRule> setRuleEnabled(UUID id, bool enabled, ToolClient client) = 0;
    // Fails. The rule as it was.
    virtual Task<AnyRule> deleteRule(UUID id, ToolClient client) = 0;
    // Fails.
    virtual Task<RuleFolderInfo> createFolder(std::string name, std::optional<UUID> parentID, ToolClient client) = 0;
    // Fails.
    virtual Task<RuleFolderInfo> updateFolder(UUID id, std::optional<std::string> name, std::optional<bool> enabled,
                                              ToolClient client) = 0;
    // Fails. No folder: the top level; no index: at the end.
    virtual Task<void> moveItem(RuleTreeRef item, std::optional<UUID> folderID, std::optional<std::int64_t> index,
                                ToolClient client) = 0;
    // Fails.
    virtual Task<DeletedFolder> deleteFolder(UUID id, bool deleteContents, ToolClient client) = 0;
    // Fails. No folder: the whole Space.
    virtual Task<VyreRulesFile> exportRules(std::optional<UUID> folderID) = 0;
    // Fails.
    virtual Task<ImportedRules> importRules(VyreRulesFile file, std::string name, ToolClient client) = 0;
};

// Breakpoints: whether they are armed, and the exchanges they hold.
class BreakpointControl {
public:
    virtual ~BreakpointControl() = default;

    // Fails.
    virtual Task<void> setBreakpointsArmed(bool armed, ToolClient client) = 0;
    // Oldest first; changes nothing (waiting tools poll it).
    virtual Task<std::vector<PausedBreakpoint>> pausedBreakpoints() = 0;
    // Fails.
    virtual Task<void> resolveBreakpoint(BreakpointDecision decision, ToolClient client) = 0;
};

// Where a started listener listens.
struct ProxyStarted {
    std::string endpoint;  // "host:port" ("[host]:port" for IPv6)
    // The port it was set to take when another took it first.
    std::optional<std::int64_t> takenPort;
    friend bool operator==(const ProxyStarted&, const ProxyStarted&) = default;
};

// The proxy listener, capture and the inspected hosts.
class ProxyControl {
public:
    virtual ~ProxyControl() = default;

    // Fails.
    virtual Task<ProxyStarted> startProxy(ToolClient client) = 0;
    // Fails.
    virtual Task<void> stopProxy(ToolClient client) = 0;
    // Fails.
    virtual Task<void> setCapturePaused(bool paused, ToolClient client) = 0;
    // The running listener's list, else the configured one.
    virtual Task<std::vector<std::string>> inspectedHosts() = 0;
    // Fails. The list after the change.
    virtual Task<std::vector<std::string>> inspectHost(std::string host, ToolClient client) = 0;
};

// Recording and the saved sessions.
class SessionControl {
public:
    virtual ~SessionControl() = default;

    // Saved sessions newest first, and the recording in progress.
    virtual Task<SessionList> sessions() = 0;
    // Fails. Runs `read` over the saved session's traffic where it is stored,
    // off the main thread; what `read` throws passes unchanged.
    virtual Task<void> readSession(UUID id, SessionReader read) = 0;
    // Fails.
    virtual Task<SessionSummary> startRecording(SessionMetadata metadata, ToolClient client) = 0;
    // Fails. `progress`, when given, hears how saving what was recorded goes.
    virtual Task<SessionSummary> stopRecording(ToolClient client, ToolProgressReporter progress) = 0;
    // Fails.
    virtual Task<SessionSummary> saveSnapshot(std::vector<UUID> transactionIDs, SessionMetadata metadata,
                                              ToolClient client) = 0;
};

// Sending a request through the proxy: a replay or a saved request.
class SendControl {
public:
    virtual ~SendControl() = default;

    // Fails.
    virtual Task<ReplayOutcome> send(ReplayRequest request, ToolClient client) = 0;
    // Never fails: the record unchanged when the variables cannot be resolved.
    virtual Task<SavedRequestRecord> resolvingVariables(SavedRequestRecord record);
};

// The request library: Collections and their saved requests.
class LibraryControl {
public:
    virtual ~LibraryControl() = default;

    // Fails.
    virtual Task<RequestLibrary> requestLibrary() = 0;
    // Fails. No id: a new collection.
    virtual Task<RequestCollection> saveCollection(std::optional<UUID> id, std::string name,
                                                   std::optional<UUID> parentID, ToolClient client) = 0;
    // Fails. No collection: the top level.
    virtual Task<void> moveCollectionItem(CollectionItemRef item, std::optional<UUID> collectionID,
                                          std::optional<std::int64_t> index, ToolClient client) = 0;
    // Fails.
    virtual Task<DeletedCollection> deleteCollection(UUID id, ToolClient client) = 0;
    // Fails.
    virtual Task<SavedRequestRecord> saveRequest(SavedRequestRecord record, ToolClient client) = 0;
    // Fails. The request as it was.
    virtual Task<SavedRequestRecord> deleteRequest(UUID id, ToolClient client) = 0;
};

// The one type the MCP server takes: every area, and the two switches its
// gates ask before each call.
class VyreControlProvider : public RuleControl,
                            public BreakpointControl,
                            public ProxyControl,
                            public SessionControl,
                            public SendControl,
                            public LibraryControl {
public:
    // "Allow AI clients to change Vyre", read at the call. Fails (ControlFailure,
    // naming the file) when it reads off only because the preferences cannot be read.
    virtual Task<bool> allowsControl() = 0;
    // "Full tool set", read at the call; fails as allowsControl does.
    virtual Task<bool> offersFullTools() = 0;
};

}  // namespace vyre
