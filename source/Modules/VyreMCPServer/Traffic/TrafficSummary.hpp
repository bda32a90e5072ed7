#pragma once

// summarize_traffic: the shape of the selected traffic by host, path,
// status, method or content type, with error rates, in-flight and duplicate
// counts, N+1 runs, nearest-rank percentiles of the durations, and which
// transaction to open first.

#include <optional>
#include <string>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

enum class TrafficGrouping { host, path, status, method, contentType };

std::string_view rawValue(TrafficGrouping grouping);
std::optional<TrafficGrouping> trafficGrouping(std::string_view text);
std::string groupKey(TrafficGrouping grouping, const TransactionSnapshot& transaction);

namespace TrafficSummary {

using Transactions = std::vector<const TransactionSnapshot*>;

// The 11 statistics of a list in capture order.
JSONObject statistics(const Transactions& transactions);
// Nearest rank over durations sorted ascending, in whole milliseconds.
JSONValue percentileMilliseconds(double fraction, const std::vector<double>& sortedSeconds);
// {"call","count","first_id"} of a run among the transactions; null without an id.
JSONValue nPlusOneRun(const std::optional<UUID>& run, const Transactions& transactions);
JSONValue nPlusOneRun(const std::optional<UUID>& run, const TransactionList& transactions);

}  // namespace TrafficSummary

namespace TrafficTools {
ToolResult summarizeTraffic(const ToolArguments& arguments, const TrafficSnapshot& snapshot);
}

}  // namespace vyre
