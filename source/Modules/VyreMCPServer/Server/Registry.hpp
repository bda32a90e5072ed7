#pragma once

// The socket server's book of who is connected: the channel of every
// admitted connection, the list of connected agents (mcp and cli peers) with
// the observers that follow it, and the tool access agents have now. It
// queues every welcome and the access messages that follow a change of
// access. Every operation is atomic with respect to the others (one lock,
// never held across a wait); sending and closing only queue work on the
// channels, so no operation waits for a peer.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/AsyncStream.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "VyreMCPProtocol/Channel/MessageChannel.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreMCPServer/Server/ConnectedClient.hpp"

namespace vyre {

using WireChannel = MessageChannel<WireFraming>;

class Registry : public std::enable_shared_from_this<Registry> {
public:
    static std::shared_ptr<Registry> make() { return std::shared_ptr<Registry>(new Registry()); }

    // Queues the welcome (full access for app and store peers, the current
    // access for agents) and records the connection under a new random id,
    // which it returns. Agents join the list and the observers are told.
    UUID admit(std::shared_ptr<WireChannel> channel, MCPWire::Role role, std::optional<ClientIdentity> client,
               std::int32_t pid, std::int64_t wire, const std::string& appVersion);
    // A new value is sent to every agent as an access message; the same
    // value again changes nothing.
    void setAccess(ToolAccess access);
    // The agent's last call is now; unknown ids (an app's) change nothing.
    void recordCall(const UUID& clientID);
    // Closes the connection's channel and forgets it; observers are told
    // when it was an agent.
    void remove(const UUID& clientID);
    // Closes every agent; the observers receive the empty list.
    void closeAgentChannels();
    // Closes every connection. Observers and access stay.
    void closeAll();
    // The current list at once, then the list after every change; ends when
    // its consumer drops it.
    AsyncStream<std::vector<ConnectedClient>> observe();

    std::vector<ConnectedClient> clients() const;
    ToolAccess access() const;

private:
    Registry() = default;
    using Observer = AsyncStream<std::vector<ConnectedClient>>::Continuation;

    void removeObserver(const UUID& id);
    // Under the lock.
    void tellObservers();
    std::vector<std::shared_ptr<WireChannel>> takeAgentChannels();

    mutable std::mutex mutex_;
    std::vector<ConnectedClient> clients_;                       // admission order
    std::map<UUID, std::shared_ptr<WireChannel>> channels_;      // agents
    std::map<UUID, std::shared_ptr<WireChannel>> appChannels_;   // app and store peers
    std::map<UUID, Observer> observers_;
    ToolAccess access_ = ToolAccess::none;
};

}  // namespace vyre
