#pragma once

// The core's dispatcher of MCP tool calls. The socket server hands every
// `call` to MCPToolbox::call, which in a fixed order offers the call to the
// Vyre app, decides whether the core may answer it, checks the arguments,
// the full-tool-set switch and `session_id`, then routes it: the traffic
// tools over a snapshot (the live capture or a saved session), the session
// tools, the rule tools, or the write-tool dispatcher. Every failure comes
// back as an error result; nothing throws, no call is dropped.
//
//     MCPToolbox toolbox{snapshots, control, 200ms, forwarding};
//     ToolResult result = co_await MCPToolbox::call(toolbox, "get_status", nullptr, client);
//
// A toolbox is a value with no mutable state: any number of calls may run
// at once, from any executor.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

// How a call is offered to the connected Vyre app; both closures may be
// called from any thread.
struct AppForwarding {
    // The app's answer, passed on unchanged; nothing when no app took the call.
    std::function<Task<std::optional<ToolResult>>(std::string tool, JSONValue arguments, ToolClient client)> call;
    // Asked only after no app took a call: whether the core runs that tool.
    std::function<Task<bool>(std::string tool)> runsInCore;
    // Asked when the core does not run it either: a reason of the core's own
    // to answer with (a shared Space that sync keeps from it), instead of
    // sending the caller to the app. None, or absent: the app is needed.
    std::function<Task<std::optional<std::string>>(std::string tool)> refusal = nullptr;
};

struct MCPToolbox {
    std::shared_ptr<TrafficSnapshotProvider> snapshots;  // required
    std::shared_ptr<VyreControlProvider> control;        // absent: only the traffic tools work
    // Between two looks of the waiting tools.
    std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(200);
    std::optional<AppForwarding> app = std::nullopt;  // absent: nothing is forwarded
    // Set on the copy of one call whose caller asked to hear its progress:
    // the tools that wait long (stop_recording) report through it.
    ToolProgressReporter progress = nullptr;
    // Set on the copy of one call whose caller takes a long answer's last
    // text in pieces: export_session_har writes its document through it.
    ToolTextSink parts = nullptr;

    static constexpr std::size_t writeToolCount = 25;

    // The one entry point.
    static Task<ToolResult> call(MCPToolbox toolbox, std::string tool, JSONValue arguments, ToolClient client);

    // The position of a write tool in the fixed table, writeToolCount for
    // any other name.
    static std::size_t writeToolIndex(std::string_view name);
    // Runs the write tool at `index` (below writeToolCount): one text, the
    // compact JSON of its answer. Fails with a ToolFailure.
    static Task<ToolResult> writeTool(MCPToolbox toolbox, std::size_t index, ToolArguments arguments, ToolClient client);

    // The saved request with the id, searched in every collection; fails
    // with the text that names the Space and list_requests.
    static SavedRequestRecord findSavedRequest(const UUID& id, const RequestLibrary& library);

    // The Rules folder tools, write positions 20 (create_folder) to 23
    // (delete_folder): the answer object, or a ToolFailure.
    static Task<JSONValue> folderTool(MCPToolbox toolbox, std::size_t index, ToolArguments arguments, ToolClient client);
    // export_rules, a read tool: the summary text, then the rules file's text.
    static Task<ToolResult> exportRules(MCPToolbox toolbox, ToolArguments arguments);
    // import_rules, write position 24.
    static Task<JSONValue> importRules(MCPToolbox toolbox, ToolArguments arguments, ToolClient client);
};

}  // namespace vyre
