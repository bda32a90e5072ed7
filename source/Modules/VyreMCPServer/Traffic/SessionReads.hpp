#pragma once

// The read tools over a saved session, which read its traffic where it is
// stored (SessionTraffic) a part at a time: list_transactions walks newest
// first a stretch at a time until its page is full; get_transaction,
// get_websocket_messages and export_curl read one row (and a range of its
// messages); summarize_traffic and export_session_har go through the window
// oldest first in batches. Each answers what the same tool answers over the
// whole session held in memory.

#include <optional>
#include <string_view>

#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/SessionTraffic.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre::TrafficTools {

// The six tools that take `session_id`; nothing for any other name. The
// status and policy are the live capture's; the HAR goes to `parts` when
// given.
std::optional<ToolResult> sessionTool(std::string_view name, const ToolArguments& arguments, const VyreStatus& status,
                                      const RedactionPolicy& policy, SessionTraffic& session, const UUID& sessionID,
                                      const ToolTextSink& parts = nullptr);

}  // namespace vyre::TrafficTools
