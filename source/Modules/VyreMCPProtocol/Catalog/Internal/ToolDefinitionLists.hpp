#pragma once

// The definitions as written, before the catalog post-processes them.

#include <vector>

#include "VyreMCPProtocol/Tools/ToolModel.hpp"

namespace vyre::VyreToolCatalog {

// The 14 read tools in catalog order, without session_id yet.
std::vector<ToolDefinition> readToolDefinitions();
// The 25 control tools in catalog order.
std::vector<ToolDefinition> controlToolDefinitions();

// The `contains` text search shared by the traffic-selecting tools.
const JSONValue& containsProperty();

}  // namespace vyre::VyreToolCatalog
