#pragma once

// The three MCP switches of the shared preferences as the core reads them:
// whether AI clients may connect, whether they may change Vyre, and whether
// they see the full tool set. The standard value reads the preferences at
// every call (nothing is cached), so a change made by the app or by
// `vyre mcp on` applies to the next question.

#include <functional>
#include <optional>
#include <string>

namespace vyre {

struct MCPSwitches {
    std::function<bool()> isEnabled;        // "mcp.enabled"
    std::function<bool()> allowsControl;    // "mcp.allowControl"
    std::function<bool()> offersFullTools;  // "mcp.fullTools"
    // Why the preferences cannot be read (the switches then read false); may be empty.
    std::function<std::optional<std::string>()> damage;

    // Each false when absent or not a Boolean.
    static MCPSwitches standard();
};

}  // namespace vyre
