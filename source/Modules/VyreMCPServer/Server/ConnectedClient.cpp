#include "VyreMCPServer/Server/ConnectedClient.hpp"

#include "Platform/Foundation/Text.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre {

namespace {

// Case folded, trimmed, and "-" or "_" read as a space.
std::string comparable(std::string_view name) {
    std::string text = foldCase(trimWhitespaceAndNewlines(name));
    for (char& c : text) {
        if (c == '-' || c == '_') c = ' ';
    }
    return text;
}

bool readsAsVyre(std::string_view name) {
    const std::string text = comparable(name);
    return text == "vyre" || text == "vyre cli";
}

}  // namespace

void JSONCoding<ConnectedClient>::write(JSONWriter& writer, const ConnectedClient& client) {
    writer.beginObject()
        .member("id", client.id)
        .memberIfPresent("client", client.client)
        .member("pid", client.pid)
        .member("connectedAt", client.connectedAt)
        .memberIfPresent("lastCallAt", client.lastCallAt)
        .endObject();
}

ConnectedClient JSONCoding<ConnectedClient>::read(const JSONReader& reader) {
    return {reader.read<UUID>("id"), reader.readIfPresent<ClientIdentity>("client"), reader.read<std::int32_t>("pid"),
            reader.read<Date>("connectedAt"), reader.readIfPresent<Date>("lastCallAt")};
}

std::optional<ClientIdentity> admittedIdentity(MCPWire::Role role, const std::optional<ClientIdentity>& reported) {
    if (role == MCPWire::Role::cli) return cliClientIdentity(reported ? reported->version : std::string());
    if (!reported || !readsAsVyre(reported->name)) return reported;
    ClientIdentity marked = *reported;
    marked.name += selfNamedMark;
    return marked;
}

}  // namespace vyre
