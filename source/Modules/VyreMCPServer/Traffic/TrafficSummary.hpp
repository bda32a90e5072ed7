#pragma once

// summarize_traffic: the shape of the selected traffic by host, path,
// status, method or content type, with error rates, in-flight and duplicate
// counts, N+1 runs, nearest-rank percentiles of the durations, and which
// transaction to open first.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

enum class TrafficGrouping { host, path, status, method, contentType };

std::string_view rawValue(TrafficGrouping grouping);
std::optional<TrafficGrouping> trafficGrouping(std::string_view text);
std::string groupKey(TrafficGrouping grouping, const TransactionSnapshot& transaction);

namespace TrafficSummary {

using Transactions = std::vector<const TransactionSnapshot*>;

// The 11 statistics of transactions added in capture order.
class Statistics {
public:
    void add(const TransactionSnapshot& transaction);
    void reserve(std::size_t count) { durations_.reserve(count); }
    std::int64_t count() const { return count_; }
    JSONObject json();

private:
    std::int64_t count_ = 0, errors_ = 0, finished_ = 0, duplicates_ = 0, nPlusOne_ = 0;
    std::vector<double> durations_;
    std::optional<std::int64_t> maxResponse_;
    std::optional<UUID> slowest_;
    double slowestSeconds_ = 0;
    std::optional<UUID> latest_;
    std::int64_t latestSequence_ = 0;
};

// The 11 statistics of a list in capture order.
JSONObject statistics(const Transactions& transactions);
// Nearest rank over durations sorted ascending, in whole milliseconds.
JSONValue percentileMilliseconds(double fraction, const std::vector<double>& sortedSeconds);
// {"call","count","first_id"} of a run among the transactions; null without an id.
JSONValue nPlusOneRun(const std::optional<UUID>& run, const Transactions& transactions);
JSONValue nPlusOneRun(const std::optional<UUID>& run, const TransactionList& transactions);
// The same of a run whose first member and size are known.
JSONValue nPlusOneRun(const UUID& run, const TransactionSnapshot* first, std::int64_t count);

// summarize_traffic over traffic read a part at a time: the arguments read
// up front, then each transaction of the window handed over in capture
// order with its verdict, then the answer. It keeps what it shows, a
// duration per transaction and each group's key, not the transactions.
class Builder {
public:
    // Fails as the tool does on a bad argument.
    explicit Builder(const ToolArguments& arguments);
    const Selection& selection() const { return selection_; }
    TrafficGrouping grouping() const { return grouping_; }
    void add(const TransactionSnapshot& transaction, SelectionVerdict verdict);
    ToolResult answer(JSONValue latestTransactionID);

private:
    struct Group {
        Statistics statistics;
        bool isASCII = false;
    };
    struct Run {
        std::int64_t count = 0;
        std::int64_t firstSequence = 0;
        std::string call;
    };
    // Read in this order, as the tool reads them.
    Selection selection_;
    std::size_t limit_ = 20;
    TrafficGrouping grouping_ = TrafficGrouping::host;
    Statistics totals_;
    std::unordered_map<std::string, Group> groups_;
    std::map<UUID, Run> runs_;
    std::vector<UUID> unchecked_;
    std::string made_;
};

}  // namespace TrafficSummary

namespace TrafficTools {
ToolResult summarizeTraffic(const ToolArguments& arguments, const TrafficSnapshot& snapshot);
// The grouping and limit of summarize_traffic's arguments.
TrafficGrouping summaryGrouping(const ToolArguments& arguments);
std::size_t summaryLimit(const ToolArguments& arguments);
}

}  // namespace vyre
