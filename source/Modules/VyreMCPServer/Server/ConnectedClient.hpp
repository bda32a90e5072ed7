#pragma once

// One AI client (an mcp or cli peer) connected to the core socket, as the
// core reports it to the app, and the identity the core gives a connection's
// calls.

#include <cstdint>
#include <optional>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"

namespace vyre {

struct ConnectedClient {
    UUID id;                               // new for every admission
    std::optional<ClientIdentity> client;  // as admitted (see admittedIdentity)
    std::int32_t pid = 0;                  // from the socket's credentials
    Date connectedAt;
    std::optional<Date> lastCallAt;

    friend bool operator==(const ConnectedClient&, const ConnectedClient&) = default;
};

// Keys "id", "client", "pid", "connectedAt", "lastCallAt"; "client" and
// "lastCallAt" are left out when absent and may be missing when read. UUIDs
// and dates in the wire's forms.
template <>
struct JSONCoding<ConnectedClient> {
    static void write(JSONWriter& writer, const ConnectedClient& client);
    static ConnectedClient read(const JSONReader& reader);
};

// Appended to a name a client gave itself that would read as one of Vyre's
// own ("Vyre", "Vyre CLI").
inline constexpr std::string_view selfNamedMark = " (named by the client)";

// The identity under which a connection's calls are shown in the activity
// log and the approval prompt. The command-line tool is known by its role:
// a cli peer is "vyre-cli" (shown as "Vyre CLI") whatever it reported. An
// mcp peer keeps the name it reported, except that a name reading as
// "Vyre", "Vyre CLI" or "vyre-cli" is marked as its own.
std::optional<ClientIdentity> admittedIdentity(MCPWire::Role role, const std::optional<ClientIdentity>& reported);

}  // namespace vyre
