#pragma once

// wait_for_transactions: blocks until enough captured transactions match the
// selection, or a time limit runs out, and answers them newest first as
// list_transactions rows. Live traffic only; a new snapshot is taken only
// when the provider's traffic version has changed.

#include <chrono>
#include <memory>

#include "Platform/Foundation/Async.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Traffic/TrafficSnapshot.hpp"

namespace vyre::TrafficTools {

// Fails with a ToolFailure; cancelling the awaiting task during a sleep
// fails it with "wait_for_transactions was cancelled.".
Task<ToolResult> waitForTransactions(ToolArguments arguments, std::shared_ptr<TrafficSnapshotProvider> snapshots,
                                     std::chrono::nanoseconds pollInterval);

}  // namespace vyre::TrafficTools
