#pragma once

// The one row format of captured transactions (list_transactions,
// wait_for_transactions and the send and replay reports), get_status and
// list_transactions with its paging towards older traffic.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre {

struct Selection;

// "2025-03-04T05:06:07.089Z": UTC, milliseconds.
std::string isoTimestamp(Date date);
// The lower-cased media type of the first Content-Type header, parameters left out.
std::optional<std::string> mediaType(std::span<const HeaderPair> headers);
// Half away from zero.
std::int64_t roundedMilliseconds(double seconds);

// "map_local: Users", "rewrite: CORS", ... in the order the rules acted.
JSONValue appliedRulesJSON(const std::vector<AppliedRule>& rules);

// The 17-member row of a transaction under the policy.
JSONValue transactionRow(const TransactionSnapshot& transaction, const RedactionPolicy& policy);

// The inspected hosts as the listener applies them; the status shows them so.
using InspectedHostsNormalizer = std::vector<std::string> (*)(const std::vector<std::string>&);

namespace TrafficTools {

ToolResult getStatus(const TrafficSnapshot& snapshot, InspectedHostsNormalizer normalize = nullptr);
ToolResult listTransactions(const ToolArguments& arguments, const TrafficSnapshot& snapshot);

// list_transactions over any traffic: its "limit"; the page a walk newest
// first finds, where each call of `older(count)` gives the next older
// stretch of about `count` transactions of the window (capture order; empty
// once the window is walked), stretches of at most `longestStretch`; the
// answer of the page.
struct ListedPage {
    JSONArray rows;
    JSONValue nextBefore;
    std::vector<UUID> unchecked;  // newest first
};
using Stretches = std::function<TransactionRange(std::size_t count)>;
std::size_t listLimit(const ToolArguments& arguments);
ListedPage listedPage(const Selection& selection, const RedactionPolicy& policy, std::size_t limit,
                      std::size_t longestStretch, const Stretches& older);
// `notice`: what the answer's reader should know of the list as a whole.
ToolResult listedResult(ListedPage page, JSONValue latestTransactionID, std::optional<std::string> notice = std::nullopt);
// The sentence that says which exchanges the live capture released whole to
// stay within its memory budget; none when it released none.
std::optional<std::string> releasedExchangesNotice(const VyreStatus& status);

// The text of one JSON result: compact, keys sorted, "/" as is.
ToolResult jsonResult(const JSONValue& value);

}  // namespace TrafficTools

}  // namespace vyre
