#pragma once

// The Collections tools: list_requests and get_request (reads), and the
// writes save_collection, move_collection_item, delete_request,
// delete_collection and save_request. Each reads and checks its arguments,
// writes pass the control gate, ids are checked against one read of the
// request library where that gives a clearer message, and the change itself
// is the control port's. Failures are ToolFailures; a ControlFailure's
// message passes through unchanged.

#include <memory>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre::LibraryTools {

using Control = std::shared_ptr<VyreControlProvider>;
using Snapshots = std::shared_ptr<TrafficSnapshotProvider>;

Task<ToolResult> listRequests(Control control, Snapshots snapshots);
Task<ToolResult> getRequest(ToolArguments arguments, Control control, Snapshots snapshots);

Task<JSONValue> saveCollection(ToolArguments arguments, Control control, ToolClient client);
Task<JSONValue> moveCollectionItem(ToolArguments arguments, Control control, ToolClient client);
Task<JSONValue> deleteRequest(ToolArguments arguments, Control control, Snapshots snapshots, ToolClient client);
Task<JSONValue> deleteCollection(ToolArguments arguments, Control control, ToolClient client);
// A new saved request (from a capture or a URL) or a change to one; a
// collection it made for the request is deleted again when storing fails.
Task<JSONValue> saveRequest(ToolArguments arguments, Control control, Snapshots snapshots, ToolClient client);

}  // namespace vyre::LibraryTools
