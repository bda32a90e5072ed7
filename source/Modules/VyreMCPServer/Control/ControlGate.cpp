#include "VyreMCPServer/Control/ControlGate.hpp"

#include "VyreMCPServer/Arguments/ToolArguments.hpp"

namespace vyre::ControlGate {

VyreControlProvider& require(const std::shared_ptr<VyreControlProvider>& control) {
    if (!control) throw ToolFailure(std::string(noControlPortText));
    return *control;
}

Task<void> requireAllowed(VyreControlProvider& control) {
    const bool allowed = co_await control.allowsControl();
    if (!allowed) throw ToolFailure(std::string(controlOffText));
}

}  // namespace vyre::ControlGate
