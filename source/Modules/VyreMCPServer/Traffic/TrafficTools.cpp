#include "VyreMCPServer/Traffic/TrafficTools.hpp"

namespace vyre::TrafficTools {

std::optional<ToolResult> snapshotTool(std::string_view name, const ToolArguments& arguments,
                                       const TrafficSnapshot& snapshot, InspectedHostsNormalizer normalizeHosts,
                                       const ToolTextSink& parts) {
    try {
        if (name == "get_status") return getStatus(snapshot, normalizeHosts);
        if (name == "list_transactions") return listTransactions(arguments, snapshot);
        if (name == "summarize_traffic") return summarizeTraffic(arguments, snapshot);
        if (name == "get_transaction") return getTransaction(arguments, snapshot);
        if (name == "get_websocket_messages") return getWebSocketMessages(arguments, snapshot);
        if (name == "export_curl") return exportCurl(arguments, snapshot);
        if (name == "export_session_har") return HARExport::exportSessionHAR(arguments, snapshot, parts);
    } catch (const ToolFailure& failure) {
        return ToolResult::error(failure.message);
    }
    return std::nullopt;
}

}  // namespace vyre::TrafficTools
