#pragma once

// The direct write tools that drive the live core: breakpoint arming, the
// proxy listener, capture pausing and the inspected hosts. Same contract as
// the rule tools: arguments, then the control gate, then the control port.

#include <memory>

#include "Platform/Foundation/Async.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPServer/Arguments/ToolArguments.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre::LiveTools {

Task<JSONValue> setBreakpointsArmed(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control,
                                    ToolClient client);
Task<JSONValue> startProxy(std::shared_ptr<VyreControlProvider> control, ToolClient client);
Task<JSONValue> stopProxy(std::shared_ptr<VyreControlProvider> control, ToolClient client);
Task<JSONValue> setCapturePaused(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control,
                                 ToolClient client);
Task<JSONValue> inspectHost(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client);

}  // namespace vyre::LiveTools
