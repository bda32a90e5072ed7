// vyre-mcp as a program: the choice of face, the version text, and both
// faces run as real processes against a scripted core on a temporary socket.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ChildProcess.hpp"
#include "FakeCore.hpp"
#include "Platform/Foundation/Files.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "VyreMCPBridge/Entry/VyreExecutable.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const std::string programs = VYRE_PROGRAMS_DIR;

// A private world for the child: its socket, preferences and notifications.
struct Sandbox {
    TemporaryFolder folder;
    std::string socketPath = folder.file("core.sock");
    std::map<std::string, std::string> environment{
        {"VYRE_CORE_SOCKET", socketPath},
        {"XDG_CONFIG_HOME", folder.file("config")},
        {"XDG_RUNTIME_DIR", folder.file("run")},
        {"XDG_DATA_HOME", folder.file("data")},
        {"XDG_CONFIG_DIRS", folder.file("system")},
        {"XDG_STATE_HOME", folder.file("state")},
    };
    Sandbox() {
        createPrivateDirectories(folder.file("run"));
        // This process reads the same preferences and notifications.
        for (const auto& [key, value] : environment) ::setenv(key.c_str(), value.c_str(), 1);
    }
    ChildProcess run(const std::string& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program);
        return ChildProcess(programs + "/" + program, arguments, environment);
    }
};

JSONValue parsedLine(const std::optional<std::string>& line) {
    EXPECT_TRUE(line) << "no line came";
    return line ? JSONValue::parse(*line) : JSONValue();
}

std::size_t toolCount(const JSONValue& toolsList) {
    const JSONValue* result = toolsList["result"];
    const JSONValue* tools = result ? (*result)["tools"] : nullptr;
    return tools && tools->arrayValue() ? tools->arrayValue()->size() : 0;
}

}  // namespace

TEST(VyreProgram, ModeFromTheArguments) {
    using VyreExecutable::Mode;
    const std::vector<std::pair<std::vector<std::string>, Mode>> cases = {
        {{}, Mode::bridge},
        {{"vyre-mcp"}, Mode::bridge},
        {{"/opt/vyre/bin/vyre-mcp"}, Mode::bridge},
        {{"vyre"}, Mode::cli},
        {{"/usr/local/bin/vyre"}, Mode::cli},
        {{"./vyre"}, Mode::cli},
        {{"vyre-mcp", "status"}, Mode::cli},
        {{"Vyre"}, Mode::bridge},
        {{"vyre", "status"}, Mode::cli},
    };
    for (const auto& [arguments, mode] : cases) {
        EXPECT_EQ(VyreExecutable::mode(arguments), mode) << (arguments.empty() ? "(empty)" : arguments[0]);
    }
}

TEST(VyreProgram, VersionText) {
    const JSONObject builtIn = VyreExecutable::builtInInfo();
    const std::vector<std::pair<std::optional<JSONObject>, std::string>> cases = {
        {JSONObject{{"CFBundleShortVersionString", "2.3"}, {"CFBundleVersion", "41"}}, "2.3 (41)"},
        {JSONObject{{"CFBundleShortVersionString", "2.3"}}, "2.3"},
        {JSONObject{{"CFBundleShortVersionString", "2.3"}, {"CFBundleVersion", JSONValue(41)}}, "2.3"},
        {JSONObject{{"CFBundleVersion", "41"}}, "dev"},
        // A readable file without the keys does not fall back.
        {JSONObject{}, "dev"},
        {std::nullopt, "1.0 (1)"},
    };
    for (const auto& [info, text] : cases) EXPECT_EQ(VyreExecutable::versionText(info, builtIn), text);
}

TEST(VyreProgram, BridgeServesAnMCPClientAndFollowsTheGrantedAccess) {
    Sandbox sandbox;
    FakeCore core(sandbox.socketPath);
    auto bridge = sandbox.run("vyre-mcp", {});

    bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                 R"("capabilities":{},"clientInfo":{"name":"Test Client","version":"3.1"}}})"
                 "\n");
    const JSONValue initialized = parsedLine(bridge.readLine());
    const JSONValue* result = initialized["result"];
    ASSERT_TRUE(result);
    const JSONValue* server = (*result)["serverInfo"];
    ASSERT_TRUE(server);
    EXPECT_EQ(*(*server)["name"], JSONValue("vyre"));
    EXPECT_EQ(*(*server)["title"], JSONValue("Vyre"));
    EXPECT_EQ(*(*result)["protocolVersion"], JSONValue("2025-06-18"));

    // After initialize the bridge connects once, naming its client.
    auto peer = core.accept();
    auto hello = peer->expect<MCPWire::Hello>();
    EXPECT_EQ(hello.role, MCPWire::Role::mcp);
    EXPECT_EQ(hello.client, (ClientIdentity{"Test Client", "3.1"}));

    bridge.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    EXPECT_EQ(toolCount(parsedLine(bridge.readLine())), VyreToolCatalog::tools(ToolAccess::none).size());

    peer->welcome(ToolAccess{true, true});
    EXPECT_EQ(*bridge.readLine(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    peer->send(MCPWire::Access{ToolAccess{true, true}});  // unchanged: no second notice
    bridge.write(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})" "\n");
    EXPECT_EQ(toolCount(parsedLine(bridge.readLine())), 39u);

    // A slow call does not hold up a ping; its answer comes when the core's does.
    bridge.write(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"wait_for_transactions",)"
                 R"("arguments":{"timeout_seconds":120}}})"
                 "\n");
    auto call = peer->expect<MCPWire::Call>();
    EXPECT_EQ(call.tool, "wait_for_transactions");
    bridge.write(R"({"jsonrpc":"2.0","id":5,"method":"ping"})" "\n");
    EXPECT_EQ(*bridge.readLine(), R"({"id":5,"jsonrpc":"2.0","result":{}})");

    // End of input with the call in flight: the bridge waits for its answer.
    bridge.closeInput();
    mainExecutor().drain();
    EXPECT_FALSE(bridge.hasLine());
    peer->answer(call.id, R"({"matched":[]})");
    EXPECT_EQ(*bridge.readLine(),
              R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"matched\":[]}","type":"text"}],"isError":false}})");
    EXPECT_EQ(bridge.wait(), 0);
    EXPECT_EQ(bridge.err(), "");
}

TEST(VyreProgram, CommandLineToolCallsTheCoreAsVyreCLI) {
    Sandbox sandbox;
    FakeCore core(sandbox.socketPath);
    // `vyre` is the link beside vyre-mcp.
    auto status = sandbox.run("vyre", {"status"});
    auto peer = core.accept();
    auto hello = peer->expect<MCPWire::Hello>();
    EXPECT_EQ(hello.role, MCPWire::Role::cli);
    ASSERT_TRUE(hello.client);
    EXPECT_EQ(hello.client->name, "vyre-cli");
    peer->welcome();
    auto call = peer->expect<MCPWire::Call>();
    EXPECT_EQ(call.tool, "get_status");
    EXPECT_EQ(call.arguments, JSONValue(JSONObject{}));
    peer->answer(call.id, R"({"vyre_version":"1.0","proxy":{"running":true,"endpoint":"127.0.0.1:9090"}})");
    EXPECT_EQ(status.wait(), 0);
    EXPECT_EQ(status.out(), "Vyre 1.0\nProxy: running at 127.0.0.1:9090\n");
    EXPECT_EQ(status.err(), "");
}

TEST(VyreProgram, CommandLineExitCodesAndStreams) {
    Sandbox sandbox;
    {
        auto usage = sandbox.run("vyre", {});
        EXPECT_EQ(usage.wait(), 2);
        EXPECT_EQ(usage.out(), "");
        EXPECT_EQ(usage.err(), std::string(VyreCLI::usageText) + "\n");
    }
    {
        // No core and MCP off: nothing is started, the answer is immediate.
        auto status = sandbox.run("vyre-mcp", {"status"});
        EXPECT_EQ(status.wait(), 3);
        EXPECT_EQ(status.err(),
                  "Vyre's MCP server is off, and the vyre command needs it. Turn it on with vyre mcp on, or in Vyre "
                  "\u203A Settings \u203A MCP.\n");
    }
    {
        auto tool = sandbox.run("vyre", {"tool", "get_status", "-"});
        tool.write("\xff\xfe not UTF-8");
        tool.closeInput();
        EXPECT_EQ(tool.wait(), 2);
        EXPECT_TRUE(tool.err().starts_with("Tool arguments must be a JSON object")) << tool.err();
    }
    {
        auto version = sandbox.run("vyre", {"--version"});
        EXPECT_EQ(version.wait(), 0);
        EXPECT_TRUE(version.out().starts_with("vyre ")) << version.out();
    }
}

TEST(VyreProgram, MCPSwitchIsSavedAndAnnounced) {
    Sandbox sandbox;
    int announced = 0;
    auto observation = NotificationBus::observe(VyrePreferences::settingsChangedNotification(),
                                                mainExecutor().executor(), [&] { ++announced; });
    auto on = sandbox.run("vyre", {"mcp", "on"});
    EXPECT_EQ(on.wait(), 0);
    EXPECT_EQ(on.out(), "MCP is on. AI clients and the vyre command can reach Vyre while it runs.\n");
    EXPECT_TRUE(VyrePreferences::isMCPEnabled());
    EXPECT_TRUE(runMainUntil([&] { return announced == 1; }));

    auto shown = sandbox.run("vyre", {"mcp"});
    EXPECT_EQ(shown.wait(), 0);
    EXPECT_EQ(shown.out(), "MCP is on. AI clients and the vyre command can reach Vyre while it runs.\n");

    // A value forced by the system is refused, and stays as it was.
    createPrivateDirectories(sandbox.folder.file("system/vyre"));
    writeFileAtomically(sandbox.folder.file("system/vyre/" + VyrePreferences::domain().name() + ".json"),
                        R"({"mcp.enabled":true})");
    auto refused = sandbox.run("vyre", {"mcp", "off"});
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_TRUE(VyrePreferences::isMCPEnabled());
}

TEST(VyreProgram, ADamagedPreferencesFileIsNeitherWrittenOverNorLost) {
    Sandbox sandbox;
    const auto file = VyrePreferences::domain().userFile();
    createPrivateDirectories(file.parent_path());
    const std::string damaged = "{\n  \"mcp.fullTools\" : true,\n  \"mcp.enabled\" : false,\n}\n";
    writeFileAtomically(file, damaged);
    for (const char* state : {"on", "off"}) {
        auto switched = sandbox.run("vyre", {"mcp", state});
        EXPECT_EQ(switched.wait(), 1);
        EXPECT_EQ(switched.out(), "");
        EXPECT_TRUE(switched.err().starts_with("Couldn't change the MCP setting: " + file.string() +
                                               " can't be read (not valid JSON: "))
            << switched.err();
        EXPECT_NE(switched.err().find("(line 4, column 1, byte 53)"), std::string::npos) << switched.err();
        EXPECT_EQ(readFile(file), damaged);
    }
}

// A core that cannot take its socket: the command line names the log of the
// core it started, and the log names the socket.
TEST(VyreProgram, ACoreThatCannotStartIsExplainedInItsLog) {
    Sandbox sandbox;
    createPrivateDirectories(VyrePreferences::domain().userFile().parent_path());
    writeFileAtomically(VyrePreferences::domain().userFile(), R"({"mcp.enabled": true})");
    // A file where the socket goes: binding there fails, whoever runs the test.
    writeFileAtomically(sandbox.socketPath, "not a socket");
    const std::string log = sandbox.folder.file("state") + "/Vyre/core.log";

    auto status = sandbox.run("vyre", {"status"});
    EXPECT_EQ(status.wait(), 3);
    EXPECT_EQ(status.err(),
              "Vyre isn't running, and it couldn't be opened in time. Open Vyre and try again.\n"
              "The core's log may say why: " + log + "\n");
    // The core started detached writes its reason when it gives up.
    const std::string reason = "VyreCore couldn't start on " + sandbox.socketPath + ": bind failed: ";
    std::string written;
    EXPECT_TRUE(runMainUntil(
        [&] {
            written = std::filesystem::exists(log) ? readFile(log) : "";
            return written.find(reason) != std::string::npos;
        },
        60s))
        << written;
    EXPECT_EQ(readFile(sandbox.socketPath), "not a socket");
}

TEST(VyreProgram, FilesAreReadAndWrittenAsTyped) {
    Sandbox sandbox;
    auto environment = VyreExecutable::liveEnvironment("1.0", sandbox.socketPath);
    const std::string path = sandbox.folder.file("out.har");
    environment.writeFile(path, "{\"log\":{}}");
    EXPECT_EQ(environment.readFile(path), "{\"log\":{}}");
    writeFileAtomically(sandbox.folder.file("binary"), "\xff\xfe");
    EXPECT_THROW(environment.readFile(sandbox.folder.file("binary")), std::runtime_error);
    try {
        environment.readFile(sandbox.folder.file("missing"));
        ADD_FAILURE() << "read a missing file";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "No such file or directory");
    }
    EXPECT_THROW(environment.writeFile(sandbox.folder.file("no/such/folder/x"), "x"), std::runtime_error);
}

// A vyre copied away from the core's program, with no user service to start
// one: it says at once that nothing can start the core and how to mend it,
// and starts nothing.
TEST(VyreProgram, AProgramWithNoCoreBesideItSaysSoAndHowToMendIt) {
    Sandbox sandbox;
    createPrivateDirectories(VyrePreferences::domain().userFile().parent_path());
    writeFileAtomically(VyrePreferences::domain().userFile(), R"({"mcp.enabled": true})");
    const std::string lone = sandbox.folder.file("lone");
    createPrivateDirectories(lone);
    std::filesystem::copy_file(programs + "/vyre-mcp", lone + "/vyre");

    ChildProcess status(lone + "/vyre", {lone + "/vyre", "status"}, sandbox.environment);
    EXPECT_EQ(status.wait(), 3);
    EXPECT_TRUE(status.err().starts_with(
        "Vyre isn't running, and it couldn't be opened in time. Open Vyre and try again.\n"
        "Vyre's core isn't running, and " + lone + "/vyre can't start it: there is no VyreCore beside it (in " + lone +
        "), and no user service manager runs to start one. Run the vyre or vyre-mcp in the folder that holds VyreCore"))
        << status.err();
    EXPECT_NE(status.err().find("systemctl --user link"), std::string::npos) << status.err();
    EXPECT_FALSE(std::filesystem::exists(sandbox.folder.file("state") + "/Vyre/core.log")) << "nothing was started";
}

// A socket path this user cannot reach is named with the system's reason,
// by the command line and the bridge alike, and no core is started for it.
TEST(VyreProgram, ASocketPathThatCannotBeReachedIsNamedWithTheSystemsReason) {
    struct Case {
        const char* name;
        std::string folder;  // made under the sandbox
        std::string reason;
        bool needsNonRoot;
    };
    const Case cases[] = {
        {"under a file", "file", "Not a directory", false},
        {"in a folder this user may not enter", "closed", "Permission denied", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0) continue;  // root enters any folder
        Sandbox sandbox;
        createPrivateDirectories(VyrePreferences::domain().userFile().parent_path());
        writeFileAtomically(VyrePreferences::domain().userFile(), R"({"mcp.enabled": true})");
        const std::string where = sandbox.folder.file(c.folder);
        if (c.folder == "file") {
            writeFileAtomically(where, "a file");
        } else {
            createPrivateDirectories(where);
            std::filesystem::permissions(where, std::filesystem::perms::none);
        }
        const std::string socket = where + "/core.sock";
        sandbox.environment["VYRE_CORE_SOCKET"] = socket;
        const std::string said = "Vyre's core socket " + socket + " can't be reached: " + c.reason +
                                 ". Choose a path in a folder of your own (VYRE_CORE_SOCKET sets it), or mend the "
                                 "permissions of the folders on the way.";

        auto status = sandbox.run("vyre", {"status"});
        EXPECT_EQ(status.wait(), 3);
        EXPECT_EQ(status.err(),
                  "Vyre isn't running, and it couldn't be opened in time. Open Vyre and try again.\n" + said + "\n");

        auto bridge = sandbox.run("vyre-mcp", {});
        bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"T","version":"1"}}})"
                     "\n");
        parsedLine(bridge.readLine());
        bridge.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_status"}})" "\n");
        const JSONValue answer = parsedLine(bridge.readLine());
        const JSONValue* result = answer["result"];
        ASSERT_TRUE(result) << answer.jsonString();
        EXPECT_EQ((*result)["isError"]->jsonString(), "true");
        EXPECT_EQ(*(*(*result)["content"]->arrayValue())[0]["text"], JSONValue(said));
        bridge.closeInput();
        EXPECT_EQ(bridge.wait(), 0);
        EXPECT_FALSE(std::filesystem::exists(sandbox.folder.file("state") + "/Vyre/core.log")) << "nothing was started";
        if (c.folder != "file") std::filesystem::permissions(where, std::filesystem::perms::owner_all);
    }
}

// A call sent right after initialize, before the core's welcome has come: a
// tool the welcome grants is called, not refused as unknown; one the welcome
// does not grant, or no access has, is refused as before.
TEST(VyreProgram, ACallBeforeTheWelcomeWaitsForItBeforeTheToolIsJudged) {
    Sandbox sandbox;
    FakeCore core(sandbox.socketPath);
    struct Case {
        const char* name;
        const char* tool;
        ToolAccess granted;
        bool called;
    };
    const Case cases[] = {
        {"granted by the welcome", "create_rule", ToolAccess{true, true}, true},
        {"not granted by it", "create_rule", ToolAccess{false, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = sandbox.run("vyre-mcp", {});
        bridge.write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"T","version":"1"}}})"
                     "\n");
        parsedLine(bridge.readLine());
        bridge.write(std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")") + c.tool +
                     R"(","arguments":{}}})" "\n");
        // A name no access has is refused at once, welcome or not.
        bridge.write(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"no_such_tool"}})" "\n");
        EXPECT_EQ(parsedLine(bridge.readLine())["error"]->jsonString(),
                  R"({"code":-32602,"message":"Unknown tool: no_such_tool"})");
        auto peer = core.accept();
        peer->expect<MCPWire::Hello>();
        mainExecutor().drain();
        EXPECT_FALSE(bridge.hasLine()) << "the call waits for the welcome";
        peer->welcome(c.granted);
        if (c.called) {
            auto call = peer->expect<MCPWire::Call>();
            EXPECT_EQ(call.tool, c.tool);
            peer->answer(call.id, R"({"rule":{}})");
        }
        // The answer, after the list-changed notice when the list grew.
        JSONValue answer;
        for (int line = 0; line < 2; ++line) {
            answer = parsedLine(bridge.readLine());
            if (answer["id"]) break;
        }
        EXPECT_EQ(*answer["id"], JSONValue(2));
        if (c.called) {
            EXPECT_EQ(answer["result"]->jsonString(),
                      R"({"content":[{"text":"{\"rule\":{}}","type":"text"}],"isError":false})");
        } else {
            EXPECT_EQ(answer["error"]->jsonString(), R"({"code":-32602,"message":"Unknown tool: create_rule"})");
        }
        bridge.closeInput();
        EXPECT_EQ(bridge.wait(), 0);
    }
}
