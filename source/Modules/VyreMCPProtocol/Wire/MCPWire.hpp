#pragma once

// The messages of the core socket: every connection starts with the peer's
// hello, answered by the core's welcome or reject; agent connections (mcp,
// cli) then carry calls, results (a long answer's last text in parts before
// its result) and access changes. Each message is a JSON object (compact,
// sorted keys) in a frame's header; the payload stays empty but for a part's
// text.
//
//     channel->send(MCPWire::Message(MCPWire::Call{7, "list_transactions", args}).frame());
//     if (auto message = MCPWire::Message::fromFrame(frame))
//         if (auto* result = message->as<MCPWire::Result>()) ...

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"
#include "VyreMCPProtocol/Wire/WireFraming.hpp"

namespace vyre::MCPWire {

// The wire version every peer states in its hello and the core in its welcome.
inline constexpr std::int64_t version = 4;

enum class Role { app, mcp, cli, store };

// "app", "mcp", "cli", "store".
std::string_view roleText(Role role);

// Peer to core, the first frame of every connection.
struct Hello {
    std::int64_t wire = version;
    Role role = Role::mcp;
    std::string bridgeVersion;
    std::optional<ClientIdentity> client;
    std::int32_t pid = 0;
    friend bool operator==(const Hello&, const Hello&) = default;
};

// Core to peer: the hello was accepted.
struct Welcome {
    std::int64_t wire = version;
    std::string appVersion;
    ToolAccess access;
    friend bool operator==(const Welcome&, const Welcome&) = default;
};

// Core to agent peers: their tool access changed.
struct Access {
    ToolAccess access;
    friend bool operator==(const Access&, const Access&) = default;
};

// Core to peer: the hello was refused; the core then closes the connection.
struct Reject {
    std::string reason;
    friend bool operator==(const Reject&, const Reject&) = default;
};

// The reason of a reject that carries none.
inline constexpr std::string_view defaultRejectReason = "Vyre refused the connection.";

// Agent to core: one tool call; the id is the caller's, per connection.
// `progress`: the caller wants Progress messages while the call runs.
// `parts`: the caller takes the last text of a long answer in Part messages.
struct Call {
    std::int64_t id = 0;
    std::string tool;
    JSONValue arguments;
    bool progress = false;
    bool parts = false;
    friend bool operator==(const Call&, const Call&) = default;
};

// Core to agent: the next piece of the last text of call `id`'s answer (only
// for a call that asked), its bytes the frame's payload. The result that
// follows says whether the pieces make that text (ToolResult::parted); the
// pieces of a call answered otherwise are to be dropped.
struct Part {
    std::int64_t id = 0;
    std::string text;
    friend bool operator==(const Part&, const Part&) = default;
};

// Core to agent: how far the call with the same id has come (only for a
// call that asked); any number before its result.
struct Progress {
    std::int64_t id = 0;
    ToolProgress progress;
    friend bool operator==(const Progress&, const Progress&) = default;
};

// Core to agent: the answer to the call with the same id.
struct Result {
    std::int64_t id = 0;
    ToolResult result;
    friend bool operator==(const Result&, const Result&) = default;
};

class Message {
public:
    using Case = std::variant<Hello, Welcome, Access, Reject, Call, Result, Progress, Part>;

    template <class T>
        requires std::constructible_from<Case, T>
    Message(T value) : value_(std::move(value)) {}

    const Case& value() const { return value_; }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value_);
    }

    // The header bytes: the compact, sorted-key JSON of the message's object.
    std::string encoded() const;
    // A frame with that header and an empty payload (a Part's text in it).
    WireFrame frame() const;

    // Reads a message from header bytes; nothing when they are not one of
    // the eight messages (never an error); a Part read so has no text. Missing optional members take
    // their defaults; the required ones ("wire", the call's "id" and "tool",
    // the result's "id" and "result", the progress's "id" and "progress")
    // make the message unreadable when missing.
    static std::optional<Message> fromHeader(std::string_view header);
    // The same from a frame; only a Part reads its payload.
    static std::optional<Message> fromFrame(const WireFrame& frame);

    friend bool operator==(const Message&, const Message&) = default;

private:
    Case value_;
};

using Environment = std::map<std::string, std::string, std::less<>>;

// The core socket's path: VYRE_CORE_SOCKET when set and not empty, else
// "core.sock" in the host app's data folder under Application Support. No
// folder is created here.
std::string socketPath(const Environment& environment);
// The same for this process's environment.
std::string socketPath();

}  // namespace vyre::MCPWire
