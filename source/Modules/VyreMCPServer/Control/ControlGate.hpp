#pragma once

// The two refusals every write tool shares: a connection without a control
// port, and the user's switch "Allow AI clients to change Vyre" turned off.
// Write tools read and check their arguments first, then pass the gate.

#include <memory>
#include <string_view>

#include "Platform/Foundation/Async.hpp"
#include "VyreMCPServer/Control/VyreControlProvider.hpp"

namespace vyre::ControlGate {

inline constexpr std::string_view noControlPortText =
    "This Vyre connection can't change rules. Make sure the Vyre app is running.";
inline constexpr std::string_view controlOffText =
    "Changing Vyre is turned off. Ask the user to turn on \"Allow AI clients to change Vyre\" in Vyre › Settings › "
    "MCP, then call the tool again.";

// The port, or a ToolFailure with the no-control-port text.
VyreControlProvider& require(const std::shared_ptr<VyreControlProvider>& control);

// Fails with the switch text unless the port allows changes now.
Task<void> requireAllowed(VyreControlProvider& control);

}  // namespace vyre::ControlGate
