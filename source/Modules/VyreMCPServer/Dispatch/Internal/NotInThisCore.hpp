#pragma once

#include <string>
#include <string_view>

#include "VyreMCPServer/Arguments/ToolArguments.hpp"

namespace vyre {

// The editing tools that read and change breakpoints in flight, sends and
// replays, Collections, Rules folders and rules files are not part of this
// core yet; their calls fail with this.
[[noreturn]] inline void notInThisCore(std::string_view tool) {
    throw ToolFailure(std::string(tool) + " isn't available in this version of the Vyre core.");
}

}  // namespace vyre
