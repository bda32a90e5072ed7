#include "VyreCoreKit/LiveControl/MCPSwitches.hpp"

#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre {

MCPSwitches MCPSwitches::standard() {
    return MCPSwitches{
        [] { return VyrePreferences::boolean(VyrePreferences::mcpEnabledKey, false); },
        [] { return VyrePreferences::boolean(VyrePreferences::mcpAllowControlKey, false); },
        [] { return VyrePreferences::boolean(VyrePreferences::mcpFullToolsKey, false); },
        [] { return VyrePreferences::damage(); },
    };
}

}  // namespace vyre
