// The socket server on a real Unix socket: clients in this process for the
// conversation rules, and the test peer in processes of its own for the checks
// of another program and another user.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ControlTestSupport.hpp"
#include "ProcessTestSupport.hpp"
#include "VyreMCPProtocol/MCPTestSupport.hpp"
#include "VyreMCPProtocol/Socket/UnixSocket.hpp"
#include "VyreMCPServer/Server/MCPSocketServer.hpp"

using namespace vyre;
using namespace vyre::testing;
using namespace std::chrono_literals;

namespace {

using Role = MCPWire::Role;

// What the server's closures saw; shared, so that late callbacks find it.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> calls;  // onCall: "<tool> <client> <failed>"
    // Main thread only.
    std::vector<WireFrame> appFrames;
    bool appEnded = false;
    std::function<void(WireFrame)> appSend;

    std::vector<std::string> callsSoFar() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

struct Server {
    TemporaryFolder folder;
    std::string path = folder.file("core.sock");
    std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
    std::shared_ptr<ScriptedProvider> snapshots = std::make_shared<ScriptedProvider>();
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::unique_ptr<MCPSocketServer> server;

    explicit Server(bool acceptsAgents = true, std::optional<PeerSignature> signature = std::nullopt,
                    std::optional<AppForwarding> forwarding = std::nullopt) {
        snapshots->set(snapshotOf({exchange(1)}));
        auto seen = this->seen;
        auto appSession = [seen](AsyncStream<WireFrame> frames, std::function<void(WireFrame)> send,
                                 std::function<bool()>) {
            auto stream = std::make_shared<AsyncStream<WireFrame>>(std::move(frames));
            spawnOnMain([seen, stream, send]() -> Task<void> {
                seen->appSend = send;
                while (auto frame = co_await stream->next()) seen->appFrames.push_back(std::move(*frame));
                seen->appEnded = true;
            });
        };
        auto store = [](WireFrame frame) -> std::optional<WireFrame> {
            if (frame.header == "silent") return std::nullopt;
            return WireFrame{"answer to " + frame.header, frame.payload};
        };
        auto onCall = [seen](const std::string& tool, const ToolClient& client, bool failed) {
            std::lock_guard lock(seen->mutex);
            seen->calls.push_back(tool + " " + (client ? client->name : "-") + (failed ? " failed" : " ok"));
        };
        server = std::make_unique<MCPSocketServer>(path, "1.4.0 (7)",
                                                   MCPToolbox{snapshots, control, 10ms, std::move(forwarding)},
                                                   MCPWire::version, acceptsAgents, std::move(signature), appSession,
                                                   store, onCall);
        server->start();
    }
};

// This test program as the one listed app.
PeerSignature thisProgram() { return PeerSignature{{std::filesystem::canonical("/proc/self/exe")}}; }

class SocketClient {
public:
    explicit SocketClient(const std::string& path) : channel_(std::make_unique<WireChannel>(UnixSocket::connect(path))) {}

    void send(const MCPWire::Message& message) { channel_->send(message.frame()); }
    void sendFrame(WireFrame frame) { channel_->send(frame); }
    std::optional<MCPWire::Message> next() {
        auto frame = nextMessage(*channel_);
        return frame ? MCPWire::Message::fromFrame(*frame) : std::nullopt;
    }
    std::optional<WireFrame> nextFrame() { return nextMessage(*channel_); }
    std::optional<MCPWire::Message> hello(Role role, std::optional<ClientIdentity> client = std::nullopt,
                                          std::int64_t wire = MCPWire::version) {
        send(MCPWire::Hello{wire, role, "1.0", std::move(client), 1});
        return next();
    }
    void call(std::int64_t id, std::string tool, JSONValue arguments = JSONObject{}) {
        send(MCPWire::Call{id, std::move(tool), std::move(arguments)});
    }
    // The result with that id, which must be the next message.
    std::optional<MCPWire::Result> result(std::int64_t id) {
        auto message = next();
        const auto* result = message ? message->as<MCPWire::Result>() : nullptr;
        EXPECT_TRUE(result) << "expected the result of call " << id;
        if (!result) return std::nullopt;
        EXPECT_EQ(result->id, id);
        return *result;
    }
    // Every message until the server closes the connection.
    std::vector<WireFrame> rest() { return readUntilEnd(*channel_); }

private:
    std::unique_ptr<WireChannel> channel_;
};

// Follows the server's client list on the main thread.
struct ClientLists {
    std::shared_ptr<std::vector<std::vector<ConnectedClient>>> lists =
        std::make_shared<std::vector<std::vector<ConnectedClient>>>();
    explicit ClientLists(MCPSocketServer& server) {
        auto stream = std::make_shared<AsyncStream<std::vector<ConnectedClient>>>(server.clientUpdates());
        auto lists = this->lists;
        spawnOnMain([stream, lists]() -> Task<void> {
            while (auto list = co_await stream->next()) lists->push_back(std::move(*list));
        });
    }
    // Runs until the latest list has `count` clients.
    const std::vector<ConnectedClient>& waitFor(std::size_t count) {
        EXPECT_TRUE(runMainUntil([&] { return !lists->empty() && lists->back().size() == count; }))
            << "no list of " << count << " clients";
        return lists->back();
    }
};

std::string rejectReason(const std::optional<MCPWire::Message>& message) {
    const auto* reject = message ? message->as<MCPWire::Reject>() : nullptr;
    return reject ? reject->reason : "(no reject)";
}

bool isWelcome(const std::optional<MCPWire::Message>& message, ToolAccess access) {
    const auto* welcome = message ? message->as<MCPWire::Welcome>() : nullptr;
    return welcome && welcome->wire == MCPWire::version && welcome->appVersion == "1.4.0 (7)" &&
           welcome->access == access;
}

// A copy of the test peer at `path`, runnable by any user.
std::string copyOfPeer(const std::filesystem::path& path) {
    std::filesystem::copy_file(VYRE_SERVER_TEST_PEER, path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path.string();
}

}  // namespace

TEST(SocketServer, RejectsWithItsThreeTextsAndCloses) {
    struct Case {
        const char* title;
        bool acceptsAgents;
        bool signature;
        Role role;
        std::int64_t wire;
        std::string reason;  // "" for a welcome
    };
    const std::string outOfDate(MCPSocketServer::outOfDateText);
    const std::string off(MCPSocketServer::switchedOffText);
    const std::string appOnly(MCPSocketServer::appOnlyText);
    const std::vector<Case> cases = {
        {"an old wire version", true, true, Role::mcp, 3, outOfDate},
        {"an old wire version comes first", false, false, Role::app, 5, outOfDate},
        {"mcp while the switch is off", false, true, Role::mcp, MCPWire::version, off},
        {"cli while the switch is off", false, true, Role::cli, MCPWire::version, off},
        {"app without a listed program", true, false, Role::app, MCPWire::version, appOnly},
        {"store without a listed program", true, false, Role::store, MCPWire::version, appOnly},
        {"app is not affected by the switch", false, true, Role::app, MCPWire::version, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Server server(c.acceptsAgents, c.signature ? std::optional(thisProgram()) : std::nullopt);
        SocketClient client(server.path);
        const auto answer = client.hello(c.role, std::nullopt, c.wire);
        if (c.reason.empty()) {
            EXPECT_TRUE(isWelcome(answer, ToolAccess{true, true}));
            continue;
        }
        EXPECT_EQ(rejectReason(answer), c.reason);
        EXPECT_TRUE(client.rest().empty());  // and then the connection closes
        EXPECT_TRUE(server.server->clients().empty());
    }
}

TEST(SocketServer, CallsBeforeHelloAndFramesItDoesNotKnowChangeNothing) {
    Server server;
    SocketClient client(server.path);
    client.call(1, "get_status");
    client.sendFrame(WireFrame{"not json", ""});
    client.sendFrame(WireFrame{R"({"type":"result","id":1})", "payload"});
    EXPECT_TRUE(isWelcome(client.hello(Role::mcp, ClientIdentity{"Claude Code", "2.0"}), ToolAccess::none));

    client.sendFrame(WireFrame{R"({"type":"bogus"})", ""});
    client.send(MCPWire::Welcome{MCPWire::version, "x", ToolAccess{true, true}});
    // A repeated hello of an admitted peer is ignored: no second welcome,
    // no second registration.
    client.send(MCPWire::Hello{MCPWire::version, Role::mcp, "1.0", ClientIdentity{"Other", "1"}, 1});
    client.call(2, "get_status");
    auto result = client.result(2);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->result.isError);
    EXPECT_TRUE(result->result.texts.at(0).starts_with("{"));
    const auto clients = server.server->clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].client, (ClientIdentity{"Claude Code", "2.0"}));
    EXPECT_EQ(server.seen->callsSoFar(), std::vector<std::string>{"get_status Claude Code ok"});
}

TEST(SocketServer, CallsOfOneConnectionRunConcurrentlyAndAnswerByID) {
    Server server;
    server.control->holdSessions = true;
    SocketClient client(server.path);
    ASSERT_TRUE(isWelcome(client.hello(Role::cli), ToolAccess::none));

    client.call(1, "list_sessions");
    ASSERT_TRUE(runMainUntil([&] { return server.control->sessionsEntered.load(); }));
    client.call(2, "get_status");
    auto second = client.result(2);  // the slow call is still running
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->result.isError);
    server.control->holdSessions = false;
    auto first = client.result(1);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->result.texts.at(0).find(R"("space":"Personal")") != std::string::npos);
}

TEST(SocketServer, AgentsAreListedWithTheirIdentityAndFollowAccessChanges) {
    Server server;
    ClientLists lists(*server.server);
    lists.waitFor(0);

    SocketClient claude(server.path);
    ASSERT_TRUE(isWelcome(claude.hello(Role::mcp, ClientIdentity{"Claude Code", "2.1"}), ToolAccess::none));
    server.server->setAccess(ToolAccess{true, false});
    const auto access = claude.next();
    ASSERT_TRUE(access && access->as<MCPWire::Access>());
    EXPECT_EQ(access->as<MCPWire::Access>()->access, (ToolAccess{true, false}));
    // The same access again sends nothing: the next message is a result.
    server.server->setAccess(ToolAccess{true, false});
    claude.call(1, "get_status");
    EXPECT_TRUE(claude.result(1));

    // The welcome carries the access of the moment. The command-line tool is
    // known by its role; a client taking Vyre's names is marked.
    SocketClient cli(server.path);
    EXPECT_TRUE(isWelcome(cli.hello(Role::cli, ClientIdentity{"Claude Code", "3.0"}), (ToolAccess{true, false})));
    SocketClient posing(server.path);
    EXPECT_TRUE(isWelcome(posing.hello(Role::mcp, ClientIdentity{" vyre_CLI ", "1"}), (ToolAccess{true, false})));

    const auto& listed = lists.waitFor(3);
    EXPECT_EQ(listed[0].client, (ClientIdentity{"Claude Code", "2.1"}));
    EXPECT_TRUE(listed[0].lastCallAt);
    EXPECT_EQ(listed[1].client, (ClientIdentity{"vyre-cli", "3.0"}));
    EXPECT_FALSE(listed[1].lastCallAt);
    EXPECT_EQ(listed[2].client, (ClientIdentity{" vyre_CLI  (named by the client)", "1"}));
    for (const auto& each : listed) EXPECT_EQ(each.pid, ::getpid());  // from the socket, not the hello's 1

    // A call is tagged with the admitted identity.
    cli.call(7, "start_proxy");
    EXPECT_TRUE(cli.result(7));
    EXPECT_EQ(server.control->changes(), std::vector<std::string>{"startProxy by vyre-cli"});
}

TEST(SocketServer, TurningTheSwitchOffDisconnectsAgentsOnly) {
    Server server(true, thisProgram());
    ClientLists lists(*server.server);
    SocketClient first(server.path), second(server.path), app(server.path), store(server.path);
    ASSERT_TRUE(isWelcome(first.hello(Role::mcp), ToolAccess::none));
    ASSERT_TRUE(isWelcome(second.hello(Role::cli), ToolAccess::none));
    ASSERT_TRUE(isWelcome(app.hello(Role::app), (ToolAccess{true, true})));
    ASSERT_TRUE(isWelcome(store.hello(Role::store), (ToolAccess{true, true})));
    lists.waitFor(2);

    server.server->setAcceptsAgents(false);
    EXPECT_TRUE(first.rest().empty());
    EXPECT_TRUE(second.rest().empty());
    lists.waitFor(0);
    EXPECT_TRUE(server.server->clients().empty());
    SocketClient late(server.path);
    EXPECT_EQ(rejectReason(late.hello(Role::mcp)), MCPSocketServer::switchedOffText);

    // The app and its storage channel stay, in their own modes.
    store.sendFrame(WireFrame{"one", "1"});
    store.sendFrame(WireFrame{"silent", ""});
    store.sendFrame(WireFrame{"two", "2"});
    EXPECT_EQ(store.nextFrame(), (WireFrame{"answer to one", "1"}));
    EXPECT_EQ(store.nextFrame(), (WireFrame{"answer to two", "2"}));

    app.sendFrame(WireFrame{R"({"type":"call","id":1,"tool":"get_status"})", "raw"});
    ASSERT_TRUE(runMainUntil([&] { return server.seen->appFrames.size() == 1 && server.seen->appSend; }));
    EXPECT_EQ(server.seen->appFrames[0], (WireFrame{R"({"type":"call","id":1,"tool":"get_status"})", "raw"}));
    server.server->setAccess(ToolAccess{true, true});  // nothing for the app
    server.seen->appSend(WireFrame{"event", "bytes"});
    EXPECT_EQ(app.nextFrame(), (WireFrame{"event", "bytes"}));

    // Turning it on admits agents again.
    server.server->setAcceptsAgents(true);
    SocketClient again(server.path);
    EXPECT_TRUE(isWelcome(again.hello(Role::mcp), (ToolAccess{true, true})));
}

TEST(SocketServer, StopRemovesTheSocketAndEndsEveryConnection) {
    Server server(true, thisProgram());
    SocketClient agent(server.path), app(server.path);
    ASSERT_TRUE(isWelcome(agent.hello(Role::mcp), ToolAccess::none));
    ASSERT_TRUE(isWelcome(app.hello(Role::app), (ToolAccess{true, true})));

    server.server->stop();
    EXPECT_FALSE(std::filesystem::exists(server.path));
    EXPECT_TRUE(agent.rest().empty());
    EXPECT_TRUE(app.rest().empty());
    EXPECT_TRUE(runMainUntil([&] { return server.seen->appEnded; }));
    EXPECT_THROW(UnixSocket::connect(server.path), UnixSocket::Failure);

    server.server->start();
    SocketClient back(server.path);
    EXPECT_TRUE(isWelcome(back.hello(Role::cli), ToolAccess::none));
    EXPECT_EQ(std::filesystem::status(server.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
}

// A core that lost its start once replaced the path with its own socket,
// and the core serving it went on unseen: whatever now stands at the path is
// someone else's, and a server's stop leaves it.
TEST(SocketServer, StopLeavesWhatIsNoLongerItsOwnSocket) {
    for (const bool bySocket : {true, false}) {
        Server server;
        ASSERT_EQ(::unlink(server.path.c_str()), 0);
        FileDescriptor other;
        if (bySocket) {
            other.reset(UnixSocket::listen(server.path));
        } else {
            std::ofstream(server.path) << "not a socket";
        }
        server.server->stop();
        ASSERT_TRUE(std::filesystem::exists(server.path)) << (bySocket ? "socket" : "file");
        if (bySocket) {
            EXPECT_NO_THROW(::close(UnixSocket::connect(server.path)));
        }
    }
}

// A second start replaces the server's own socket, which still answers.
TEST(SocketServer, ASecondStartListensAgainOnItsOwnPath) {
    Server server;
    server.server->start();
    SocketClient agent(server.path);
    EXPECT_TRUE(isWelcome(agent.hello(Role::mcp), ToolAccess::none));
    server.server->stop();
    EXPECT_FALSE(std::filesystem::exists(server.path));
}

TEST(SocketServer, CallsThatNeedTheAppAreNotCounted) {
    AppForwarding noApp{[](std::string, JSONValue, ToolClient) -> Task<std::optional<ToolResult>> {
                            co_return std::nullopt;
                        },
                        [](std::string) -> Task<bool> { co_return false; }};
    Server server(true, std::nullopt, noApp);
    SocketClient client(server.path);
    ASSERT_TRUE(isWelcome(client.hello(Role::mcp, ClientIdentity{"Cursor", "1"}), ToolAccess::none));
    client.call(1, "list_rules");
    auto result = client.result(1);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->result.requiresApp);
    client.call(2, "get_transaction", JSONObject{{"id", "nope"}});
    EXPECT_TRUE(client.result(2));
    EXPECT_EQ(server.seen->callsSoFar(), std::vector<std::string>{"get_transaction Cursor failed"});
}

TEST(SocketServer, OnlyListedProgramsConnectAsTheApp) {
    TemporaryFolder programs;
    const std::string listed = copyOfPeer(programs.path() / "Vyre");
    const std::string other = copyOfPeer(programs.path() / "Impostor");
    std::filesystem::create_symlink(listed, programs.path() / "link");

    const JSONObject info{{"VyreAppExecutables", JSONArray{"link"}}};
    auto signature = PeerSignature::fromInfoDictionary(&info, programs.path());
    ASSERT_TRUE(signature);
    Server server(true, signature);

    for (const char* role : {"app", "store"}) {
        SCOPED_TRACE(role);
        const ProgramRun admitted = runProgram({listed, server.path, role});
        EXPECT_EQ(admitted.output, "welcome\n");
        EXPECT_EQ(admitted.status, 0);
        const ProgramRun refused = runProgram({other, server.path, role});
        EXPECT_EQ(refused.output, "reject: Only Vyre itself can connect as the app.\n");
        EXPECT_EQ(refused.status, 1);
    }
    // Any program may be an agent.
    EXPECT_EQ(runProgram({other, server.path, "mcp"}).output, "welcome\n");

    // Without the key nobody is the app.
    const JSONObject withoutKey{{"VyreAppBundleIdentifier", "com.vyre.Vyre"}};
    EXPECT_FALSE(PeerSignature::fromInfoDictionary(&withoutKey, programs.path()));
    const JSONObject notStrings{{"VyreAppExecutables", JSONArray{1}}};
    EXPECT_FALSE(PeerSignature::fromInfoDictionary(&notStrings, programs.path()));
    Server closed(true, std::nullopt);
    EXPECT_EQ(runProgram({listed, closed.path, "app"}).output, "reject: Only Vyre itself can connect as the app.\n");
}

TEST(SocketServer, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a peer as another user needs root";
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";

    Server server;
    // Let another user reach the socket at all: the server's own check must
    // refuse it, not the file's mode.
    std::filesystem::permissions(server.folder.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(server.path, std::filesystem::perms(0666));
    const std::string peer = copyOfPeer(server.folder.path() / "peer");

    ClientLists lists(*server.server);
    lists.waitFor(0);
    for (const char* role : {"mcp", "cli", "app"}) {
        SCOPED_TRACE(role);
        // Connected (the peer did not fail to connect), then closed unanswered.
        const ProgramRun stranger = runProgram({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                                                peer, server.path, role});
        EXPECT_EQ(stranger.output, "closed\n");
        EXPECT_EQ(stranger.status, 2);
    }
    EXPECT_EQ(lists.lists->size(), 1u);  // never anybody listed

    const ProgramRun own = runProgram({peer, server.path, "mcp"});
    EXPECT_EQ(own.output, "welcome\n");
    EXPECT_TRUE(runMainUntil([&] {
        return std::any_of(lists.lists->begin(), lists.lists->end(), [](const auto& list) { return list.size() == 1; });
    }));
}
