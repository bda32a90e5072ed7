#pragma once

// The commands and install links with which AI clients register the
// vyre-mcp program as their MCP server "vyre".

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/URL.hpp"

namespace vyre {

struct MCPClientSetup {
    static constexpr std::string_view serverName = "vyre";

    std::string bridgePath;  // absolute path of vyre-mcp

    // claude mcp add --scope user vyre -- '<path>'
    std::string claudeCodeCommand() const;
    // codex mcp add vyre -- '<path>'
    std::string codexCommand() const;
    // cursor://anysphere.cursor-deeplink/mcp/install?name=vyre&config=<Base64 of {"command":...}>
    std::optional<URL> cursorInstallURL() const;
    // vscode:mcp/install?<percent-encoded {"command":...,"name":"vyre"}>; nothing
    // when that is no valid URL.
    std::optional<URL> vscodeInstallURL() const;
    // {"mcpServers":{"vyre":{"command":...}}}, compact.
    std::string mcpServersJSON() const;

    friend bool operator==(const MCPClientSetup&, const MCPClientSetup&) = default;
};

}  // namespace vyre
