#include "VyreMCPServer/Server/Registry.hpp"

#include <algorithm>

namespace vyre {

namespace {

void send(WireChannel& channel, MCPWire::Message message) { channel.send(message.frame()); }

}  // namespace

UUID Registry::admit(std::shared_ptr<WireChannel> channel, MCPWire::Role role, std::optional<ClientIdentity> client,
                     std::int32_t pid, std::int64_t wire, const std::string& appVersion) {
    const UUID id = UUID::random();
    std::lock_guard lock(mutex_);
    if (role == MCPWire::Role::app || role == MCPWire::Role::store) {
        send(*channel, MCPWire::Welcome{wire, appVersion, ToolAccess{true, true}});
        appChannels_.emplace(id, std::move(channel));
        return id;
    }
    // The welcome carries every access change made so far, and later ones
    // can only reach a stored channel: no access message overtakes it.
    send(*channel, MCPWire::Welcome{wire, appVersion, access_});
    clients_.push_back(ConnectedClient{id, std::move(client), pid, Date::now(), std::nullopt});
    channels_.emplace(id, std::move(channel));
    tellObservers();
    return id;
}

void Registry::setAccess(ToolAccess access) {
    std::lock_guard lock(mutex_);
    if (access == access_) return;
    access_ = access;
    for (auto& [id, channel] : channels_) send(*channel, MCPWire::Access{access});
}

void Registry::recordCall(const UUID& clientID) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c.id == clientID; });
    if (found == clients_.end()) return;
    found->lastCallAt = Date::now();
    tellObservers();
}

void Registry::remove(const UUID& clientID) {
    std::shared_ptr<WireChannel> closing;
    {
        std::lock_guard lock(mutex_);
        if (auto app = appChannels_.extract(clientID)) {
            closing = std::move(app.mapped());
        } else if (auto agent = channels_.extract(clientID)) {
            closing = std::move(agent.mapped());
            std::erase_if(clients_, [&](const auto& c) { return c.id == clientID; });
            tellObservers();
        }
    }
    if (closing) closing->close();
}

std::vector<std::shared_ptr<WireChannel>> Registry::takeAgentChannels() {
    std::vector<std::shared_ptr<WireChannel>> closing;
    for (auto& [id, channel] : channels_) closing.push_back(std::move(channel));
    channels_.clear();
    clients_.clear();
    tellObservers();
    return closing;
}

void Registry::closeAgentChannels() {
    std::vector<std::shared_ptr<WireChannel>> closing;
    {
        std::lock_guard lock(mutex_);
        closing = takeAgentChannels();
    }
    for (auto& channel : closing) channel->close();
}

void Registry::closeAll() {
    std::vector<std::shared_ptr<WireChannel>> closing;
    {
        std::lock_guard lock(mutex_);
        closing = takeAgentChannels();
        for (auto& [id, channel] : appChannels_) closing.push_back(std::move(channel));
        appChannels_.clear();
    }
    for (auto& channel : closing) channel->close();
}

AsyncStream<std::vector<ConnectedClient>> Registry::observe() {
    auto [stream, continuation] = AsyncStream<std::vector<ConnectedClient>>::make();
    const UUID id = UUID::random();
    {
        std::lock_guard lock(mutex_);
        continuation.yield(clients_);
        observers_.emplace(id, continuation);
    }
    // The consumer went away: forget it. The registry may be gone by then.
    continuation.onTermination([weak = weak_from_this(), id] {
        if (auto self = weak.lock()) self->removeObserver(id);
    });
    return std::move(stream);
}

void Registry::removeObserver(const UUID& id) {
    std::optional<Observer> removed;
    {
        std::lock_guard lock(mutex_);
        if (auto node = observers_.extract(id)) removed.emplace(std::move(node.mapped()));
    }
    // Dropped outside the lock: the last copy of a continuation ends its
    // stream, which runs this again.
}

std::vector<ConnectedClient> Registry::clients() const {
    std::lock_guard lock(mutex_);
    return clients_;
}

ToolAccess Registry::access() const {
    std::lock_guard lock(mutex_);
    return access_;
}

void Registry::tellObservers() {
    for (auto& [id, observer] : observers_) observer.yield(clients_);
}

}  // namespace vyre
