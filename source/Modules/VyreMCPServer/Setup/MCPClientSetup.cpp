#include "VyreMCPServer/Setup/MCPClientSetup.hpp"

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPServer/Setup/Internal/ShellQuoting.hpp"

namespace vyre {

namespace {

constexpr std::string_view kCursorDeeplinkHost = "anysphere.cursor-deeplink";

JSONValue commandObject(const std::string& path) { return JSONObject{{"command", path}}; }

// Letters, marks and numbers stay (any script); every other byte is %XX.
std::string percentEncodedExceptAlphanumerics(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    while (!text.empty()) {
        const auto lead = static_cast<unsigned char>(text.front());
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        const std::string_view piece = text.substr(0, std::min(length, text.size()));
        const auto point = firstCodePoint(piece);
        if (point && (isAlphabetic(*point) || isNumeric(*point))) {
            out += piece;
        } else {
            for (unsigned char byte : piece) {
                out += '%';
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0F];
            }
        }
        text.remove_prefix(piece.size());
    }
    return out;
}

}  // namespace

std::string MCPClientSetup::claudeCodeCommand() const {
    return "claude mcp add --scope user " + std::string(serverName) + " -- " + shellQuoted(bridgePath);
}

std::string MCPClientSetup::codexCommand() const {
    return "codex mcp add " + std::string(serverName) + " -- " + shellQuoted(bridgePath);
}

std::optional<URL> MCPClientSetup::cursorInstallURL() const {
    URLComponents components;
    components.scheme = "cursor";
    components.setHost(kCursorDeeplinkHost);
    components.setPath("/mcp/install");
    components.setQueryItems({{"name", std::string(serverName)},
                              {"config", base64Encoded(commandObject(bridgePath).jsonString())}});
    return components.url();
}

std::optional<URL> MCPClientSetup::vscodeInstallURL() const {
    const JSONValue config = JSONObject{{"command", bridgePath}, {"name", std::string(serverName)}};
    return URL::parseStrict("vscode:mcp/install?" + percentEncodedExceptAlphanumerics(config.jsonString()));
}

std::string MCPClientSetup::mcpServersJSON() const {
    return JSONValue(JSONObject{{"mcpServers", JSONObject{{std::string(serverName), commandObject(bridgePath)}}}})
        .jsonString();
}

}  // namespace vyre
