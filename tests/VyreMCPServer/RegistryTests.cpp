#include <gtest/gtest.h>

#include <sys/socket.h>

#include "Platform/Foundation/FileDescriptor.hpp"
#include "VyreMCPProtocol/MCPTestSupport.hpp"
#include "VyreMCPServer/Server/Registry.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// A registry channel and the peer's end of it.
struct Pair {
    std::shared_ptr<WireChannel> channel;
    std::unique_ptr<WireChannel> peer;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        channel = std::make_shared<WireChannel>(fds[0]);
        peer = std::make_unique<WireChannel>(fds[1]);
    }
    std::vector<MCPWire::Message> received() {
        std::vector<MCPWire::Message> messages;
        for (const auto& frame : readUntilEnd(*peer)) messages.push_back(*MCPWire::Message::fromFrame(frame));
        return messages;
    }
};

struct Observed {
    std::shared_ptr<std::vector<std::vector<ConnectedClient>>> lists =
        std::make_shared<std::vector<std::vector<ConnectedClient>>>();
    TaskHandle task;
    explicit Observed(Registry& registry) {
        auto stream = std::make_shared<AsyncStream<std::vector<ConnectedClient>>>(registry.observe());
        auto lists = this->lists;
        task = spawnOnMain([stream, lists]() -> Task<void> {
            while (auto list = co_await stream->next()) lists->push_back(std::move(*list));
        });
    }
    std::vector<std::size_t> sizes() {
        mainExecutor().drain();
        std::vector<std::size_t> out;
        for (const auto& list : *lists) out.push_back(list.size());
        return out;
    }
};

}  // namespace

TEST(Registry, ObserversFollowTheAgentListOnly) {
    auto registry = Registry::make();
    Observed observed(*registry);
    EXPECT_EQ(observed.sizes(), std::vector<std::size_t>{0});  // the current list first

    Pair agent, app;
    const UUID agentID = registry->admit(agent.channel, MCPWire::Role::mcp, ClientIdentity{"A", "1"}, 42, 4, "v");
    const UUID appID = registry->admit(app.channel, MCPWire::Role::app, std::nullopt, 43, 4, "v");
    EXPECT_EQ(observed.sizes(), (std::vector<std::size_t>{0, 1}));
    EXPECT_FALSE(observed.lists->back()[0].lastCallAt);
    EXPECT_EQ(observed.lists->back()[0].pid, 42);

    registry->recordCall(appID);  // not an agent: nothing
    registry->recordCall(agentID);
    EXPECT_EQ(observed.sizes(), (std::vector<std::size_t>{0, 1, 1}));
    EXPECT_TRUE(observed.lists->back()[0].lastCallAt);

    registry->setAccess(ToolAccess{true, false});
    registry->setAccess(ToolAccess{true, false});
    registry->remove(appID);  // closes the app, tells nobody
    EXPECT_EQ(observed.sizes(), (std::vector<std::size_t>{0, 1, 1}));
    const auto appMessages = app.received();
    ASSERT_EQ(appMessages.size(), 1u);
    EXPECT_EQ(appMessages[0].as<MCPWire::Welcome>()->access, (ToolAccess{true, true}));

    registry->closeAgentChannels();
    registry->closeAgentChannels();  // with no agents: still an empty list
    EXPECT_EQ(observed.sizes(), (std::vector<std::size_t>{0, 1, 1, 0, 0}));
    const auto agentMessages = agent.received();
    ASSERT_EQ(agentMessages.size(), 2u);  // one welcome, one access change
    EXPECT_EQ(agentMessages[0].as<MCPWire::Welcome>()->access, ToolAccess::none);
    EXPECT_EQ(agentMessages[1].as<MCPWire::Access>()->access, (ToolAccess{true, false}));

    // A new agent's welcome carries the access of the moment; a dropped
    // observer is forgotten.
    observed.task.cancel();
    mainExecutor().drain();
    Pair later;
    registry->admit(later.channel, MCPWire::Role::cli, std::nullopt, 44, 4, "v");
    registry->closeAll();
    EXPECT_EQ(later.received()[0].as<MCPWire::Welcome>()->access, (ToolAccess{true, false}));
    EXPECT_EQ(registry->access(), (ToolAccess{true, false}));
}

TEST(ConnectedClient, CodingAndTheAdmittedIdentity) {
    const ConnectedClient bare{UUID::parse("8D6F4C1E-3A2B-4C5D-9E0F-112233445566").value(), std::nullopt, 7,
                               Date{1000.5}, std::nullopt};
    const std::string text = encodeJSON(bare);
    EXPECT_EQ(text, R"({"id":"8D6F4C1E-3A2B-4C5D-9E0F-112233445566","pid":7,"connectedAt":1000.5})");
    EXPECT_EQ(decodeJSON<ConnectedClient>(text), bare);
    ConnectedClient full = bare;
    full.client = ClientIdentity{"Claude Code", "2.0"};
    full.lastCallAt = Date{2000};
    EXPECT_EQ(decodeJSON<ConnectedClient>(encodeJSON(full)), full);

    using Role = MCPWire::Role;
    struct Case {
        Role role;
        std::optional<ClientIdentity> reported;
        std::optional<ClientIdentity> admitted;
    };
    const std::vector<Case> cases = {
        {Role::cli, std::nullopt, ClientIdentity{"vyre-cli", ""}},
        {Role::cli, ClientIdentity{"anything", "2.0"}, ClientIdentity{"vyre-cli", "2.0"}},
        {Role::mcp, std::nullopt, std::nullopt},
        {Role::mcp, ClientIdentity{"Claude Code", "1"}, ClientIdentity{"Claude Code", "1"}},
        {Role::mcp, ClientIdentity{"vyre-cli", "1"}, ClientIdentity{"vyre-cli (named by the client)", "1"}},
        {Role::mcp, ClientIdentity{"Vyre", "1"}, ClientIdentity{"Vyre (named by the client)", "1"}},
        {Role::mcp, ClientIdentity{"VYRE CLI\t", "1"}, ClientIdentity{"VYRE CLI\t (named by the client)", "1"}},
        {Role::mcp, ClientIdentity{"Vyre Helper", "1"}, ClientIdentity{"Vyre Helper", "1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported ? c.reported->name : "none");
        EXPECT_EQ(admittedIdentity(c.role, c.reported), c.admitted);
    }
}
