// Two real processes: this test program and the test peer, talking over a
// real Unix socket, and sharing preferences and notifications.

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include "MCPTestSupport.hpp"
#include "Platform/Foundation/FileDescriptor.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "VyreMCPProtocol/Launcher/CoreLaunch.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPProtocol/Wire/MCPWire.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

using WireChannel = MessageChannel<WireFraming>;

// Runs the test peer; `status` is set when it has ended.
class Peer {
public:
    explicit Peer(std::vector<std::string> arguments) {
        spawnOnMain([this, arguments]() -> Task<void> {
            std::string peer = VYRE_MCP_TEST_PEER;
            status_ = co_await CoreLaunch::run(peer, arguments, 60s);
            ended_ = true;
        });
        // Runs the task up to its wait: the peer has been started.
        mainExecutor().drain();
    }
    ~Peer() { runMainUntil([this] { return ended_; }, 60s); }

    // The peer's exit status once it has ended.
    std::optional<int> status() {
        EXPECT_TRUE(runMainUntil([this] { return ended_; }, 60s)) << "the peer did not end";
        return status_;
    }

private:
    std::optional<int> status_;
    bool ended_ = false;
};

// A core socket in a fresh folder, and the peer that connects to it.
struct SocketWithPeer {
    explicit SocketWithPeer(const std::string& mode) : peer({mode, path}) {}

    // The peer's connection, accepted.
    int accept() {
        pollfd entry{listening.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&entry, 1, 20000), 1) << "the peer did not connect";
        auto fd = UnixSocket::accept(listening.get());
        EXPECT_TRUE(fd);
        return fd.value_or(-1);
    }

    TemporaryFolder folder;
    std::string path = folder.file("core.sock");
    FileDescriptor listening{UnixSocket::listen(path)};
    Peer peer;
};

std::uint32_t bigEndian(const std::string& bytes) {
    auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

template <class T>
T expectMessage(WireChannel& channel) {
    auto frame = nextMessage(channel);
    EXPECT_TRUE(frame);
    auto message = frame ? MCPWire::Message::fromFrame(*frame) : std::nullopt;
    EXPECT_TRUE(message && message->as<T>()) << (frame ? frame->header : "(stream ended)");
    return message && message->as<T>() ? *message->as<T>() : T{};
}

}  // namespace

TEST(TwoProcesses, ExchangeFramesOverARealUnixSocket) {
    SocketWithPeer core("client");
    int connection = core.accept();

    // The hello, byte for byte: lengths, then the sorted compact JSON.
    auto lengths = readExactly(connection, 8);
    std::uint32_t frameLength = bigEndian(lengths), headerLength = bigEndian(lengths.substr(4));
    EXPECT_EQ(frameLength, 4 + headerLength);
    auto header = readExactly(connection, headerLength);
    auto hello = MCPWire::Message::fromHeader(header);
    ASSERT_TRUE(hello && hello->as<MCPWire::Hello>()) << header;
    EXPECT_GT(hello->as<MCPWire::Hello>()->pid, 0);
    EXPECT_EQ(header, R"({"bridge_version":"9.9","client":{"name":"vyre-cli","version":"9.9"},"pid":)" +
                          std::to_string(hello->as<MCPWire::Hello>()->pid) + R"(,"role":"cli","type":"hello","wire":4})");

    WireChannel channel(connection);
    channel.send(MCPWire::Message(MCPWire::Welcome{MCPWire::version, "core 1.0", ToolAccess{true, false}}).frame());
    auto slow = expectMessage<MCPWire::Call>(channel);
    auto fast = expectMessage<MCPWire::Call>(channel);
    EXPECT_EQ(slow, (MCPWire::Call{1, "slow", JSONObject{{"n", 1}}}));
    EXPECT_EQ(fast, (MCPWire::Call{2, "fast", JSONObject{{"n", 2}}}));
    channel.send(MCPWire::Message(MCPWire::Result{2, ToolResult{{"fast done"}, false, false}}).frame());
    channel.send(MCPWire::Message(MCPWire::Result{1, ToolResult::appRequired("slow")}).frame());

    auto blob = nextMessage(channel);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->header, R"({"type":"blob"})");
    ASSERT_EQ(blob->payload.size(), 1u << 20);
    bool intact = true;
    for (std::size_t i = 0; i < blob->payload.size(); ++i) intact &= blob->payload[i] == static_cast<char>(i * 7 % 256);
    EXPECT_TRUE(intact);

    channel.send(MCPWire::Message(MCPWire::Access{ToolAccess{false, true}}).frame());
    EXPECT_EQ(readUntilEnd(channel), std::vector<WireFrame>{});  // the peer closed
    EXPECT_EQ(core.peer.status(), 0) << "the peer failed at that step";
}

TEST(TwoProcesses, AFrameLongerThanTheLimitEndsTheConnection) {
    SocketWithPeer core("oversize");
    WireChannel channel(core.accept());
    // The peer keeps its end open: only the refused length ends the stream.
    EXPECT_EQ(readUntilEnd(channel), std::vector<WireFrame>{});
    channel.close();
    EXPECT_EQ(core.peer.status(), 0) << "the peer was not disconnected";
}

TEST(TwoProcesses, APreferenceWrittenByOneProcessIsSeenAndAnnouncedInAnother) {
    TemporaryFolder folder;
    ::setenv("XDG_CONFIG_HOME", folder.file("config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    ASSERT_FALSE(VyrePreferences::isMCPEnabled());

    int announced = 0;
    auto observation = NotificationBus::observe(VyrePreferences::settingsChangedNotification(),
                                                mainExecutor().executor(), [&] { ++announced; });
    Peer peer({"set-preference", std::string(VyrePreferences::mcpEnabledKey), "true"});
    EXPECT_EQ(peer.status(), 0);
    ASSERT_TRUE(runMainUntil([&] { return announced == 1; }));
    EXPECT_TRUE(VyrePreferences::isMCPEnabled());
}
