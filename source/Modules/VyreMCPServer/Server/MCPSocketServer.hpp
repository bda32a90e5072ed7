#pragma once

// The core's listener on the core socket, for every peer: the MCP bridge
// (role mcp), the command-line tool (cli), the Vyre app (app) and its
// storage channel (store). Each accepted connection runs one conversation:
// the peer's hello is checked (our user, wire version; for agents the MCP
// switch; for the app and its storage channel the peer's executable) and
// answered by welcome or reject, then the connection is served in one mode:
//
//   - agents: every call runs through MCPToolbox::call in a task of its own
//     and is answered by a result (calls of one connection run concurrently,
//     their results go out as they finish, matched by id); agents are listed
//     in the registry, receive access messages, and are disconnected when
//     the MCP switch turns off;
//   - app: every later frame goes, unread, to the app-session closure;
//   - store: every later frame goes to the storage closure, whose answer is
//     sent back before the next frame is read.
//
// Connections and calls run on the shared worker pool; accepting runs on a
// thread of its own. The closures are called from those threads, never from
// the main thread. The server writes nothing to the log.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/AsyncStream.hpp"
#include "VyreMCPServer/Dispatch/MCPToolbox.hpp"
#include "VyreMCPServer/Server/PeerSignature.hpp"
#include "VyreMCPServer/Server/Registry.hpp"

namespace vyre {

namespace detail {
struct SocketServerState;
class SocketListener;
// A socket file by its device and inode.
struct BoundSocket {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const BoundSocket&, const BoundSocket&) = default;
};
}  // namespace detail

class MCPSocketServer {
public:
    // Runs once per admitted app connection, right after its welcome was
    // queued: `frames` yields every later frame, whole and in order, and ends
    // with the connection; `send` queues one frame (dropped once closed);
    // `isOpen` (any thread) turns false as soon as the app closed its end,
    // before `frames` ends. It must return promptly: the connection reads
    // nothing until it does.
    using AppSession = std::function<void(AsyncStream<WireFrame> frames, std::function<void(WireFrame)> send,
                                          std::function<bool()> isOpen)>;
    // Answers one frame of an admitted storage connection, one at a time.
    using StoreHandler = std::function<std::optional<WireFrame>(WireFrame frame)>;
    // After an agent call's result was queued, unless it needed the app.
    using CallObserver = std::function<void(const std::string& tool, const ToolClient& client, bool failed)>;

    static constexpr std::string_view outOfDateText =
        "Vyre was updated and this MCP connection is out of date. Reconnect the Vyre MCP server in your client (in "
        "Claude Code: /mcp, select vyre, Reconnect).";
    static constexpr std::string_view switchedOffText =
        "Vyre's MCP server is off. Turn it on in Vyre under Settings > MCP, or run `vyre mcp on`, then retry.";
    static constexpr std::string_view appOnlyText = "Only Vyre itself can connect as the app.";

    MCPSocketServer(std::string path, std::string appVersion, MCPToolbox toolbox, std::int64_t wireVersion,
                    bool acceptsAgents, std::optional<PeerSignature> appSignature, AppSession appSession = nullptr,
                    StoreHandler store = nullptr, CallObserver onCall = nullptr);
    // Stops listening and closes every connection when it still listens.
    ~MCPSocketServer();
    MCPSocketServer(const MCPSocketServer&) = delete;
    MCPSocketServer& operator=(const MCPSocketServer&) = delete;

    // Creates the socket's folder (0700 when missing) and listens; a second
    // start replaces the listening socket. Throws the file system's error or
    // UnixSocket::Failure; nothing listens afterwards.
    void start();
    // Stops listening, removes the socket file while it is still the one this
    // server bound (another core may serve there now) and closes every
    // connection.
    void stop();

    // The MCP switch; turning it off disconnects every agent.
    void setAcceptsAgents(bool accepts);
    void setAccess(ToolAccess access);
    // Connected agents in admission order.
    std::vector<ConnectedClient> clients() const;
    // The current list first, then the list after every change.
    AsyncStream<std::vector<ConnectedClient>> clientUpdates();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::shared_ptr<detail::SocketServerState> state_;
    std::mutex listenerMutex_;
    std::unique_ptr<detail::SocketListener> listener_;
    // The socket file this server bound, while it listens.
    std::optional<detail::BoundSocket> bound_;
};

}  // namespace vyre
