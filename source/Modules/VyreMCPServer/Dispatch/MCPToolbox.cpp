#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"

#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyreMCPServer/Breakpoints/BreakpointTools.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Library/LibraryTools.hpp"
#include "VyreMCPServer/Rules/RuleJSON.hpp"
#include "VyreMCPServer/Sessions/SessionTools.hpp"
#include "VyreMCPServer/Traffic/TrafficTools.hpp"

namespace vyre {

namespace {

// The traffic tools over the live snapshot, or over a saved session's
// transactions under the live status and redaction policy.
Task<ToolResult> snapshotTool(const MCPToolbox& toolbox, const std::string& tool, const ToolArguments& arguments,
                              const std::optional<UUID>& sessionID) {
    TrafficSnapshot snapshot = co_await toolbox.snapshots->snapshot();
    if (sessionID) {
        // The live rows are not read: only the status and policy go along.
        snapshot.transactions.clear();
        co_return co_await SessionTools::sessionTool(toolbox.control, *sessionID, tool, arguments, std::move(snapshot),
                                                     toolbox.parts);
    }
    auto result = TrafficTools::snapshotTool(tool, arguments, snapshot, &InspectedHosts::normalizedHosts, toolbox.parts);
    if (!result) throw ToolFailure("Unknown tool: " + tool);
    co_return std::move(*result);
}

Task<ToolResult> route(const MCPToolbox& toolbox, const std::string& tool, const JSONValue& rawArguments,
                       const ToolClient& client) {
    if (!rawArguments.isNull() && !rawArguments.objectValue()) throw ToolFailure("Tool arguments must be a JSON object.");
    ToolArguments arguments = ToolArguments::of(rawArguments);

    std::optional<UUID> sessionID;
    if (arguments.string("session_id")) sessionID = arguments.requiredID("session_id", "a session id from list_sessions");
    if (VyreToolCatalog::fullToolSetOnly().contains(tool) || sessionID) {
        co_await SessionTools::requireFullToolSet(toolbox.control);
    }
    if (sessionID && !VyreToolCatalog::sessionCapableTools().contains(tool)) {
        throw ToolFailure("`session_id` doesn't apply to " + tool + ".");
    }

    if (tool == "list_sessions") co_return co_await SessionTools::listSessions(toolbox.control);
    if (tool == "wait_for_transactions") {
        co_return co_await TrafficTools::waitForTransactions(std::move(arguments), toolbox.snapshots, toolbox.pollInterval);
    }
    if (tool == "list_rules") co_return co_await RuleTools::listRules(toolbox.control);
    if (tool == "list_paused") co_return co_await BreakpointTools::listPaused(toolbox, std::move(arguments));
    if (tool == "list_requests") co_return co_await LibraryTools::listRequests(toolbox.control, toolbox.snapshots);
    if (tool == "get_request") {
        co_return co_await LibraryTools::getRequest(std::move(arguments), toolbox.control, toolbox.snapshots);
    }
    if (tool == "export_rules") co_return co_await MCPToolbox::exportRules(toolbox, std::move(arguments));
    if (const auto index = MCPToolbox::writeToolIndex(tool); index < MCPToolbox::writeToolCount) {
        co_return co_await MCPToolbox::writeTool(toolbox, index, std::move(arguments), client);
    }
    co_return co_await snapshotTool(toolbox, tool, arguments, sessionID);
}

}  // namespace

Task<ToolResult> MCPToolbox::call(MCPToolbox toolbox, std::string tool, JSONValue arguments, ToolClient client) {
    if (toolbox.app && VyreToolCatalog::needsApp(tool, arguments)) {
        auto answer = co_await toolbox.app->call(tool, arguments, client);
        if (answer) co_return std::move(*answer);
        const bool runsInCore = toolbox.control && co_await toolbox.app->runsInCore(tool);
        if (!runsInCore) {
            if (toolbox.control && toolbox.app->refusal) {
                auto refusal = co_await toolbox.app->refusal(tool);
                if (refusal) co_return ToolResult::error(std::move(*refusal));
            }
            co_return ToolResult::appRequired(tool);
        }
    }
    std::optional<std::string> failure;
    try {
        co_return co_await route(toolbox, tool, arguments, client);
    } catch (const ToolFailure& error) {
        failure = error.message;
    } catch (const ControlFailure& error) {
        failure = error.message;
    } catch (const std::exception& error) {
        // A fault below the tools still answers the call.
        failure = "Vyre couldn't run " + tool + ": " + error.what();
    }
    co_return ToolResult::error(std::move(*failure));
}

}  // namespace vyre
