#pragma once

// The four rule write tools (create_rule, create_map_local_from_transaction,
// set_rule_enabled, delete_rule) and the create_rule argument reader. Each
// tool reads its arguments, passes the control gate, changes the Space
// through the control port and answers one JSON object; failures are
// ToolFailures (a ControlFailure's message passes through unchanged).

#include <memory>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre::RuleTools {

// The rule that create_rule's arguments describe, with a fresh id (and fresh
// action ids); fails at the first bad argument.
AnyRule ruleFromArguments(const ToolArguments& arguments);

// "Vyre doesn't inspect <host>, so this rule won't apply ..."
std::string hostWarning(std::string_view host);

Task<JSONValue> createRule(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client);
Task<JSONValue> createMapLocalFromTransaction(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control,
                                              ToolClient client);
Task<JSONValue> setRuleEnabled(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client);
Task<JSONValue> deleteRule(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client);

}  // namespace vyre::RuleTools
