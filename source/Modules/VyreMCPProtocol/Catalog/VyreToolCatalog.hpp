#pragma once

// The single source of the MCP tools both programs offer: the 14 read tools
// and the 25 control tools, which of them a client sees, the server
// instructions, the name sets by which the core routes and gates calls, and
// the schema pieces the definitions share.
//
// Every member is built once, on first use (thread-safe), and never changes.

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"

namespace vyre {

// Tool names; membership is exact, case-sensitive string equality.
using ToolNameSet = std::set<std::string, std::less<>>;

namespace VyreToolCatalog {

// Catalog order, the order in which clients see them.
const std::vector<ToolDefinition>& readTools();
const std::vector<ToolDefinition>& controlTools();

// The read tools, then the control tools when `control` is on; without
// `fullTools` the names in fullToolSetOnly() are dropped. Order is kept.
std::vector<ToolDefinition> tools(const ToolAccess& access);

// Whether a call is offered to the app before the core answers it: every
// tool but the traffic tools, and a traffic tool asked for a saved session
// (arguments holding a string "session_id").
bool needsApp(std::string_view tool, const JSONValue& arguments);

// Answered from the core's captured traffic.
const ToolNameSet& trafficTools();
// Accept `session_id`; any other tool refuses it.
const ToolNameSet& sessionCapableTools();
// The core host's run-in-core groups, consulted in this order.
const ToolNameSet& liveControlTools();
const ToolNameSet& replayTools();
const ToolNameSet& storeReadTools();
const ToolNameSet& sendTools();
const ToolNameSet& storeWriteTools();
// Hidden unless the full tool set is on.
const ToolNameSet& fullToolSetOnly();

// The longest the core waits for the user to approve a network send started
// by an AI client.
inline constexpr std::chrono::seconds approvalTimeout{60};

// Sent as "instructions" in the initialize result.
std::string_view instructions();

// Schema builders shared by the definitions.

// {"type":"object","properties":...,"additionalProperties":false}, plus
// "required" (in the given order) when `required` is not empty.
JSONValue objectSchema(JSONObject properties, std::vector<std::string> required = {});
// A session-capable tool with the session_id property set in its schema's
// "properties" (never required); any other tool, or a schema without a
// "properties" object, unchanged.
ToolDefinition addingSessionID(ToolDefinition tool);
// The session_id property itself.
const JSONValue& sessionIDProperty();
// Headers as [name, value] pairs.
const JSONValue& headersProperty();
// An array of strings (remove_headers, tags).
const JSONValue& stringListProperty();
// map_local's match_limit, 1 to 999.
const JSONValue& matchLimitProperty();
// name, tags, environment, device and notes of a recording or snapshot.
const JSONObject& recordingProperties();

}  // namespace VyreToolCatalog
}  // namespace vyre
