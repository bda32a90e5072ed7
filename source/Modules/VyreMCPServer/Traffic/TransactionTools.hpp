#pragma once

// One captured transaction in depth: get_transaction (everything, with the
// bodies paged and fenced), get_websocket_messages (the messages of a
// WebSocket connection, paged) and export_curl (a command that repeats the
// request, credentials redacted).

#include <string>
#include <vector>

#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

namespace TrafficTools {

ToolResult getTransaction(const ToolArguments& arguments, const TrafficSnapshot& snapshot);
ToolResult getWebSocketMessages(const ToolArguments& arguments, const TrafficSnapshot& snapshot);
ToolResult exportCurl(const ToolArguments& arguments, const TrafficSnapshot& snapshot);

// The transaction named by the optional id, or a ToolFailure.
const TransactionSnapshot& requireTransaction(const std::optional<UUID>& id, const TrafficSnapshot& snapshot);
// Headers and bodies are untrusted content, and whether credentials are hidden.
std::string untrustedContentNotice(const RedactionPolicy& policy);
// [[name, value], ...] with values redacted under the policy.
JSONValue headerPairsJSON(const HeaderPairs& headers, const RedactionPolicy& policy);
// Milliseconds from the start, half away from zero; null without a date.
JSONValue millisecondsAfterStart(const std::optional<Date>& date, const TransactionSnapshot& transaction);
JSONValue webSocketMessageJSON(std::size_t index, const std::vector<WebSocketMessage>& messages,
                               std::size_t maxPayloadBytes);

}  // namespace TrafficTools

}  // namespace vyre
