#pragma once

// replay_transaction and send_request: a captured or saved request, edited
// for this send only, handed to the control port's send (the user's network
// approval, the proxy, the response time-out are the core's), then the new
// capture looked up in the live traffic and reported as one transaction row.
//
// A request edited to go to another origin (scheme, host or port) than the
// one it was captured or saved for goes without the credentials it carried
// (the headers the redaction hides), unless the client sets them itself, as
// HTTP clients do on a redirect to another origin.

#include <chrono>
#include <optional>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Edits/RequestEdits.hpp"

namespace vyre::SendTools {

Task<JSONValue> replayTransaction(MCPToolbox toolbox, ToolArguments arguments, ToolClient client);
// A saved request with the Space's variables filled in, edited for this send only.
Task<JSONValue> sendRequest(MCPToolbox toolbox, ToolArguments arguments, ToolClient client);

// Sends `request` and reports it: "transaction_id", "approval", "completed",
// "applied_space_rules", "transaction", "note" and, when the response set
// any, "saved_variables". The control port's failure passes unchanged.
Task<JSONObject> sendAndReport(MCPToolbox toolbox, ReplayRequest request, ToolClient client);

// The live capture with `id`, looked for at the toolbox's poll interval
// until `within` has passed (one look for zero).
Task<std::optional<TransactionSnapshot>> awaitCapture(MCPToolbox toolbox, UUID id, std::chrono::nanoseconds within);

// Whether two URLs name one origin: scheme and host without regard to case,
// and the port with the scheme's default filled in.
bool sameOrigin(const URL& a, const URL& b);

// The headers without the credentials they carry (the names the redaction
// hides, whether or not it is on now), except those the edits set.
HeaderPairs withoutCredentials(HeaderPairs headers, const RedactionPolicy& policy, const MessageEdits& edits);

}  // namespace vyre::SendTools
