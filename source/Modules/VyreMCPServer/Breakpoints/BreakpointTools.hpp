#pragma once

// list_paused and resolve_breakpoint: what breakpoints hold right now, with
// credentials shown through the redaction, and forwarding one held exchange
// unchanged or edited, or dropping it. The held exchange stays in the proxy;
// only the control port reaches it.

#include <string>
#include <vector>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/Clock.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"

namespace vyre::BreakpointTools {

// A read tool: needs the control port, not the permission to change Vyre.
// Waits up to "timeout_seconds" for something to be held.
Task<ToolResult> listPaused(MCPToolbox toolbox, ToolArguments arguments);

Task<JSONValue> resolveBreakpoint(MCPToolbox toolbox, ToolArguments arguments, ToolClient client);

// One held exchange as list_paused shows it at `now`; the body's fenced text,
// if any, is appended to `texts`.
JSONValue pausedItem(const PausedBreakpoint& paused, Date now, const RuleInventory& inventory,
                     const TrafficSnapshot& snapshot, std::int64_t maxBodyBytes, std::vector<std::string>& texts);

}  // namespace vyre::BreakpointTools
