#pragma once

// vyre-mcp as the MCP server of one AI client on standard input and output:
// the protocol is answered by MCPSession, every tool call goes to the core
// through one VyreAppConnection, and the offered tools follow the access the
// core grants, announced to the client as list changes. Each incoming line is
// handled in a task of its own, so a slow call never holds up a ping.

#include <memory>
#include <string>

#include "Platform/Foundation/Async.hpp"
#include "VyreMCPBridge/Connection/VyreAppConnection.hpp"

namespace vyre::BridgeRunner {

inline constexpr std::string_view serverName = "vyre";
inline constexpr std::string_view serverTitle = "Vyre";

// Serves standard input and output until the client closes its input and
// every handler has finished (a call in flight still gets its answer).
Task<void> run(std::string version, std::string socketPath);

// The same over the given descriptors (owned from now on) and connection.
Task<void> serve(std::string version, int readFD, int writeFD, std::shared_ptr<VyreAppConnection> connection);

// The connection settings both faces of vyre-mcp use: wire version 4, 30
// seconds per call, 20 seconds of waiting after a launch, and the launcher's
// two operations.
VyreAppConnection::Options connectionOptions(std::string socketPath, MCPWire::Role role, std::string version,
                                             std::optional<ClientIdentity> client);

}  // namespace vyre::BridgeRunner
