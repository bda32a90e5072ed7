#pragma once

#include <string>
#include <string_view>

#include "VyreMCPServer/Arguments/ToolArguments.hpp"

namespace vyre {

// A tool position this core has no handler for (a table and its dispatch
// out of step); the call fails instead of answering nothing.
[[noreturn]] inline void notInThisCore(std::string_view tool) {
    throw ToolFailure(std::string(tool) + " isn't available in this version of the Vyre core.");
}

}  // namespace vyre
