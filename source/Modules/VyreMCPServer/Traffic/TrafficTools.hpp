#pragma once

// The MCP read tools over captured traffic, routed by name. Each tool reads
// one TrafficSnapshot (the live capture, or a saved session's) and answers a
// ToolResult; an argument or cursor failure becomes an error result with its
// message. wait_for_transactions takes its own snapshots from a provider.

#include <optional>
#include <string_view>

#include "VyreMCPServer/Traffic/HARExport.hpp"
#include "VyreMCPServer/Traffic/TrafficSummary.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"
#include "VyreMCPServer/Traffic/TransactionTools.hpp"
#include "VyreMCPServer/Traffic/WaitForTransactions.hpp"

namespace vyre::TrafficTools {

// get_status, list_transactions, summarize_traffic, get_transaction,
// get_websocket_messages, export_curl and export_session_har over the live
// capture; nothing for any other name. A saved session is read by
// SessionReads.hpp.
// export_session_har hands its document to `parts` when given.
std::optional<ToolResult> snapshotTool(std::string_view name, const ToolArguments& arguments,
                                       const TrafficSnapshot& snapshot, InspectedHostsNormalizer normalizeHosts = nullptr,
                                       const ToolTextSink& parts = nullptr);

}  // namespace vyre::TrafficTools
