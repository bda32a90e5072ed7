#pragma once

// What the MCP tools do with saved capture sessions: the full-tool-set gate,
// the session metadata arguments, the JSON form of a session, list_sessions,
// the traffic of a saved session for the tools given `session_id`, and the
// three session write tools (start_recording, stop_recording, save_snapshot
// with its selection of live transactions).

#include <memory>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

// name, tags, environment, device and notes; strings pass unchanged.
SessionMetadata sessionMetadata(const ToolArguments& arguments);

// The twelve-key object every session tool shows.
JSONValue sessionJSON(const SessionSummary& session);

namespace SessionTools {

inline constexpr std::string_view fullToolSetOffText =
    "This tool is in Vyre's full tool set, which is turned off. Ask the user to turn on \"Full tool set\" in Vyre › "
    "Settings › MCP, then call the tool again.";

// Passes without a control port (the tool then fails on its own), or when
// the port offers the full tool set.
Task<void> requireFullToolSet(std::shared_ptr<VyreControlProvider> control);

// A traffic tool over the saved session: its answer, read where the session
// is stored under the live capture's status and redaction policy.
Task<ToolResult> sessionTool(std::shared_ptr<VyreControlProvider> control, UUID id, std::string tool,
                             ToolArguments arguments, TrafficSnapshot live, ToolTextSink parts = nullptr);

Task<ToolResult> listSessions(std::shared_ptr<VyreControlProvider> control);

struct SnapshotSelection {
    std::vector<UUID> chosen;                // capture order
    std::vector<UUID> uncheckedNewestFirst;  // a regular expression timed out on them
};

// The live transactions save_snapshot saves: after "after", meeting
// "filter" and holding "contains". Fails when none is chosen.
Task<SnapshotSelection> selectForSnapshot(ToolArguments arguments, std::shared_ptr<TrafficSnapshotProvider> snapshots);

Task<JSONValue> startRecording(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client);
Task<JSONValue> stopRecording(std::shared_ptr<VyreControlProvider> control, ToolClient client,
                              ToolProgressReporter progress = nullptr);
Task<JSONValue> saveSnapshot(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control,
                             std::shared_ptr<TrafficSnapshotProvider> snapshots, ToolClient client);

}  // namespace SessionTools

}  // namespace vyre
