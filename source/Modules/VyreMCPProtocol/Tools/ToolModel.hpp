#pragma once

// The small values that describe MCP tools and their use: what a client may
// call, how a tool is advertised, who server and client are, and what a call
// answers. They cross every boundary: the catalog builds definitions, the MCP
// session advertises them, the core socket carries access, identities and
// results, the core's dispatch produces results.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONValue.hpp"
#include "Platform/JSON/JSONWriter.hpp"

namespace vyre {

// What an MCP client connection may use. On the core socket it travels as two
// keys of the messages that carry it; it has no JSON form of its own.
struct ToolAccess {
    bool control = false;    // write (control) tools may be called
    bool fullTools = false;  // the full tool set is offered, not only the default set

    // Both off: a connection's access before the core has said otherwise.
    static const ToolAccess none;

    friend bool operator==(const ToolAccess&, const ToolAccess&) = default;
};

inline constexpr ToolAccess ToolAccess::none{};

// One MCP tool as advertised in tools/list.
struct ToolDefinition {
    std::string name;
    std::optional<std::string> title;
    std::string description;
    JSONValue inputSchema;
    bool isReadOnly = false;
    bool isDestructive = false;
    bool isOpenWorld = false;
    JSONObject meta;  // extra client metadata, written as "_meta" when not empty

    // The tools/list entry: "name", "description", "inputSchema",
    // "annotations" (readOnlyHint and openWorldHint always, destructiveHint
    // only for a tool that is not read-only), "title" when set (even empty),
    // "_meta" when not empty.
    JSONValue json() const;

    friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// The MCP server's self-description in the initialize reply ("serverInfo").
struct ServerIdentity {
    std::string name;
    std::string title;
    std::string version;

    friend bool operator==(const ServerIdentity&, const ServerIdentity&) = default;
};

// An MCP client's self-description, from the clientInfo of its initialize request.
struct ClientIdentity {
    std::string name;
    std::string version;

    // From an object such as MCP's clientInfo: its "name" when a string, and
    // its "version" when a string (else empty). Nothing without a name.
    static std::optional<ClientIdentity> fromJSON(const JSONValue* value);

    friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

// How far a long tool call has come, as an MCP progress notification says it.
struct ToolProgress {
    double progress = 0;
    std::optional<double> total;
    std::optional<std::string> message;
    friend bool operator==(const ToolProgress&, const ToolProgress&) = default;
};
// Hears a call's progress; any thread.
using ToolProgressReporter = std::function<void(ToolProgress)>;
// Takes the last text of a call's answer piece by piece as it is made, so
// that neither end holds it whole; it may wait while the receiver is behind,
// and throws when the receiver is gone. The answer then comes `parted`.
using ToolTextSink = std::function<void(std::string_view piece)>;

// The outcome of one tool call.
struct ToolResult {
    std::vector<std::string> texts;
    bool isError = false;
    // Failed because the tool needs the Vyre app and none is connected. Not
    // part of the MCP form; the core socket carries it beside the result.
    bool requiresApp = false;
    // The last text was handed over in pieces as it was made, and `texts`
    // holds the others; the core socket carries it beside the result.
    bool parted = false;

    // One text, isError set.
    static ToolResult error(std::string text);
    // "<tool> needs the Vyre app, which isn't open. ...", isError and requiresApp set.
    static ToolResult appRequired(std::string_view tool);

    // The result object of a tools/call answer:
    // {"content":[{"text":...,"type":"text"},...],"isError":...}.
    JSONValue mcpJSON() const;
    // Reads a result object back: nothing unless it is an object whose
    // "content" is an array. Elements without a string "text" are skipped;
    // "isError" counts only as a Boolean; requiresApp is false.
    static std::optional<ToolResult> fromMCPJSON(const JSONValue& value);

    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// {"name":...,"version":...}, both required strings.
template <>
struct JSONCoding<ClientIdentity> {
    static void write(JSONWriter& writer, const ClientIdentity& client);
    static ClientIdentity read(const JSONReader& json);
};

}  // namespace vyre
