#pragma once

// What the core host's tests share beside the coordinator's test support: a
// core-socket client driven from the test's thread, which serves the main
// executor.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Coordinator/CoordinatorTestSupport.hpp"
#include "Platform/Database/DatabaseTestSupport.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"
#include "VyreMCPServer/Server/Registry.hpp"

namespace vyre::testing {

inline bool runMainUntil(const std::function<bool()>& done) {
    return mainExecutor().runUntil(done, std::chrono::seconds(20));
}

// An agent on the core socket.
class SocketAgent {
public:
    explicit SocketAgent(const std::string& path) : channel_(std::make_unique<WireChannel>(UnixSocket::connect(path))) {}

    void send(const MCPWire::Message& message) { channel_->send(message.frame()); }
    void hello(MCPWire::Role role = MCPWire::Role::mcp) {
        send(MCPWire::Hello{MCPWire::version, role, "1.0", std::nullopt, 1});
    }
    // The next message; nothing when the connection ended.
    std::optional<MCPWire::Message> next() {
        std::optional<WireFrame> frame;
        bool done = false;
        auto* channel = channel_.get();
        spawnOnMain([&, channel]() -> Task<void> {
            frame = co_await channel->messages().next();
            done = true;
        });
        EXPECT_TRUE(runMainUntil([&] { return done; })) << "no message arrived";
        return frame ? MCPWire::Message::fromFrame(*frame) : std::nullopt;
    }

private:
    std::unique_ptr<WireChannel> channel_;
};

}  // namespace vyre::testing
