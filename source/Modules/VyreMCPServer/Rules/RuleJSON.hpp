#pragma once

// The one shape in which the rule tools show a rule, a rewrite action and a
// Rules folder, with the one-line summary of a rule, and list_rules, which
// shows the active Space's whole rule set.

#include <memory>
#include <optional>
#include <string>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre {

// A rule with the inventory's facts: its agent mark, whether a switched-off
// folder holds it back, its folder and the map local matches left.
JSONValue ruleJSON(const AnyRule& rule, const RuleInventory& inventory);
// The same with the facts given; delete_rule renders with none.
JSONValue ruleJSON(const AnyRule& rule, bool viaMCP, bool inactive, const std::optional<UUID>& folderID,
                   const std::optional<std::int64_t>& matchesLeft);
JSONValue folderJSON(const RuleFolderInfo& folder);
JSONValue actionJSON(const RewriteAction& action);
// "add_header", "remove_header", ..., "set_status".
std::string_view actionTypeToolName(RewriteActionType type);

// "GET api.example.com/* → pause request", "ANY any URL → 2 actions: ...".
std::string ruleSummary(const AnyRule& rule, const std::optional<std::int64_t>& matchesLeft);
std::string matchSummary(const std::optional<std::string>& method, const std::optional<std::string>& pattern);

namespace RuleTools {

// list_rules: reads no arguments.
Task<ToolResult> listRules(std::shared_ptr<VyreControlProvider> control);

}  // namespace RuleTools

}  // namespace vyre
