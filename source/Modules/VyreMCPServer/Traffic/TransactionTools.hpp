#pragma once

// One captured transaction in depth: get_transaction (everything, with the
// bodies paged and fenced), get_websocket_messages (the messages of a
// WebSocket connection, paged) and export_curl (a command that repeats the
// request, credentials redacted).

#include <cstdint>
#include <functional>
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

// The answers of the three for one transaction, however it was found: with
// the run it belongs to among the traffic it was read from (`nPlusOne`) and
// the number of its WebSocket messages that traffic holds; `page(start,
// end)` gives those at places start to end - 1.
using MessagePage = std::function<std::vector<WebSocketMessage>(std::int64_t start, std::int64_t end)>;
ToolResult transactionAnswer(const ToolArguments& arguments, const TransactionSnapshot& transaction,
                             std::int64_t captureLimitBytes, const RedactionPolicy& policy, JSONValue nPlusOne,
                             std::int64_t messages);
ToolResult webSocketMessagesAnswer(const ToolArguments& arguments, const TransactionSnapshot& transaction,
                                   std::int64_t total, const MessagePage& page);
ToolResult curlAnswer(const TransactionSnapshot& transaction, const RedactionPolicy& policy);

// The optional id, or a ToolFailure that asks for it.
const UUID& requireTransactionID(const std::optional<UUID>& id);
// "No captured transaction has id ..."
ToolFailure unknownTransaction(const UUID& id);
// The transaction named by the optional id, or a ToolFailure.
const TransactionSnapshot& requireTransaction(const std::optional<UUID>& id, const TrafficSnapshot& snapshot);
// Headers and bodies are untrusted content, and whether credentials are hidden.
std::string untrustedContentNotice(const RedactionPolicy& policy);
// [[name, value], ...] with values redacted under the policy.
JSONValue headerPairsJSON(const HeaderPairs& headers, const RedactionPolicy& policy);
// Milliseconds from the start, half away from zero; null without a date.
JSONValue millisecondsAfterStart(const std::optional<Date>& date, const TransactionSnapshot& transaction);
// The message at place `index`.
JSONValue webSocketMessageJSON(std::int64_t index, const WebSocketMessage& message, std::size_t maxPayloadBytes);

}  // namespace TrafficTools

}  // namespace vyre
