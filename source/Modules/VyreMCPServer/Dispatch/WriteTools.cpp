#include <array>

#include "VyreMCPServer/Breakpoints/BreakpointTools.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Dispatch/Internal/NotInThisCore.hpp"
#include "VyreMCPServer/Dispatch/LiveTools.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Library/LibraryTools.hpp"
#include "VyreMCPServer/Rules/RuleTools.hpp"
#include "VyreMCPServer/Sends/SendTools.hpp"
#include "VyreMCPServer/Sessions/SessionTools.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre {

namespace {

// In index order; the index selects the handler.
constexpr std::array<std::string_view, MCPToolbox::writeToolCount> kWriteTools = {
    "create_rule", "create_map_local_from_transaction", "set_rule_enabled", "delete_rule",  // 0-3
    "set_breakpoints_armed", "resolve_breakpoint", "replay_transaction",                  // 4-6
    "start_proxy", "stop_proxy", "set_capture_paused", "inspect_host",                    // 7-10
    "start_recording", "stop_recording", "save_snapshot",                                 // 11-13
    "save_request", "save_collection", "move_collection_item", "delete_request",          // 14-17
    "delete_collection", "send_request",                                                  // 18-19
    "create_folder", "update_folder", "move_item", "delete_folder", "import_rules",       // 20-24
};

}  // namespace

std::size_t MCPToolbox::writeToolIndex(std::string_view name) {
    for (std::size_t i = 0; i < kWriteTools.size(); ++i) {
        if (kWriteTools[i] == name) return i;
    }
    return writeToolCount;
}

Task<ToolResult> MCPToolbox::writeTool(MCPToolbox toolbox, std::size_t index, ToolArguments arguments, ToolClient client) {
    const auto& control = toolbox.control;
    ControlGate::require(control);
    JSONValue answer;
    switch (index) {
        case 0: answer = co_await RuleTools::createRule(std::move(arguments), control, client); break;
        case 1: answer = co_await RuleTools::createMapLocalFromTransaction(std::move(arguments), control, client); break;
        case 2: answer = co_await RuleTools::setRuleEnabled(std::move(arguments), control, client); break;
        case 3: answer = co_await RuleTools::deleteRule(std::move(arguments), control, client); break;
        case 4: answer = co_await LiveTools::setBreakpointsArmed(std::move(arguments), control, client); break;
        case 5: answer = co_await BreakpointTools::resolveBreakpoint(toolbox, std::move(arguments), client); break;
        case 6: answer = co_await SendTools::replayTransaction(toolbox, std::move(arguments), client); break;
        case 7: answer = co_await LiveTools::startProxy(control, client); break;
        case 8: answer = co_await LiveTools::stopProxy(control, client); break;
        case 9: answer = co_await LiveTools::setCapturePaused(std::move(arguments), control, client); break;
        case 10: answer = co_await LiveTools::inspectHost(std::move(arguments), control, client); break;
        case 11: answer = co_await SessionTools::startRecording(std::move(arguments), control, client); break;
        case 12: {
            answer = co_await SessionTools::stopRecording(control, client, toolbox.progress);
            // Saved all the same, but the call says it did not store everything.
            ToolResult stopped = TrafficTools::jsonResult(answer);
            stopped.isError = answer["session"] && (*answer["session"])["notice"];
            co_return stopped;
        }
        case 13:
            answer = co_await SessionTools::saveSnapshot(std::move(arguments), control, toolbox.snapshots, client);
            break;
        case 14:
            answer = co_await LibraryTools::saveRequest(std::move(arguments), control, toolbox.snapshots, client);
            break;
        case 15: answer = co_await LibraryTools::saveCollection(std::move(arguments), control, client); break;
        case 16: answer = co_await LibraryTools::moveCollectionItem(std::move(arguments), control, client); break;
        case 17:
            answer = co_await LibraryTools::deleteRequest(std::move(arguments), control, toolbox.snapshots, client);
            break;
        case 18: answer = co_await LibraryTools::deleteCollection(std::move(arguments), control, client); break;
        case 19: answer = co_await SendTools::sendRequest(toolbox, std::move(arguments), client); break;
        case 20:
        case 21:
        case 22:
        case 23: answer = co_await MCPToolbox::folderTool(toolbox, index, std::move(arguments), client); break;
        case 24: answer = co_await MCPToolbox::importRules(toolbox, std::move(arguments), client); break;
        default: notInThisCore(index < writeToolCount ? kWriteTools[index] : std::string_view("?"));
    }
    co_return TrafficTools::jsonResult(answer);
}

}  // namespace vyre
