// The VyreCore program itself, run as a process in a private environment
// (data, configuration and runtime folders, its own socket): its start and
// refusal to start twice, SIGTERM, the idle quit, an agent driving the proxy
// over the real core socket with curl traffic to a local origin, inspecting
// hosts without the app, the timings of a captured upload, and its event
// loops under a CPU affinity.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreProcessSupport.hpp"
#include "VyreDatabase/Schema/VyreDatabase.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyrePersistence/Configuration/ConfigurationStore.hpp"

namespace vyre {
namespace {

using namespace std::chrono_literals;
using namespace test;

TEST_F(CoreProcessTest, StartsOnceAndEndsOnSigterm) {
    CoreProcess first(environment());
    ASSERT_TRUE(first.waitForError("Core started on " + socketPath_ + "\n")) << first.errorText();

    CoreProcess second(environment());
    EXPECT_EQ(second.waitForExit(), 0);
    // The reason and which core serves, nothing else (this environment has no session bus either).
    EXPECT_EQ(second.errorText(),
              "VyreCore couldn't start: alreadyServing\nA core already serves on " + socketPath_ +
                  " (or is starting there): vyre, vyre-mcp and the app use that one. To run this one instead, stop "
                  "it first (Ctrl-C where it runs, systemctl --user stop com.vyre.VyreCore.service, or end its "
                  "VyreCore).\n");
    EXPECT_TRUE(answers());

    first.terminate();
    EXPECT_EQ(first.waitForExit(), 0);
    // The socket file stays behind; the next core replaces it.
    EXPECT_TRUE(std::filesystem::exists(socketPath_));
    EXPECT_FALSE(answers());
    CoreProcess third(environment());
    ASSERT_TRUE(third.waitForError("Core started on " + socketPath_ + "\n")) << third.errorText();
    EXPECT_TRUE(answers());
    third.terminate();
    EXPECT_EQ(third.waitForExit(), 0);
}

// Asked for its usage, or given arguments it does not take, the program says
// so and starts no core: no socket, no database, no log line of a start.
TEST_F(CoreProcessTest, HelpAndUnknownArgumentsPrintTheUsageWithoutStartingACore) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string named;  // the line before the usage
    } cases[] = {
        {{"--help"}, 0, ""},
        {{"-h"}, 0, ""},
        {{"--port", "9091"}, 2, "VyreCore: unknown option \u201C--port\u201D.\n\n"},
        {{"--help", "more"}, 2, "VyreCore: unexpected argument \u201Cmore\u201D.\n\n"},
        {{"serve"}, 2, "VyreCore: unexpected argument \u201Cserve\u201D.\n\n"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.arguments.front());
        std::vector<std::string> command{kCoreProgram};
        command.insert(command.end(), each.arguments.begin(), each.arguments.end());
        // Standard output only for help: the usage asked for is no error. (A core started anyway would quit
        // after a second.)
        const auto shown = runProgram(command, environment("1"), each.status != 0);
        EXPECT_EQ(shown.status, each.status) << shown.output;
        EXPECT_TRUE(shown.output.starts_with(each.named + "usage: VyreCore\n\nThe Vyre core")) << shown.output;
        EXPECT_FALSE(std::filesystem::exists(socketPath_));
        EXPECT_FALSE(std::filesystem::exists(databasePath()));
    }
}

TEST_F(CoreProcessTest, QuitsAfterTheIdleTimeOutAndLeavesADatabase) {
    CoreProcess core(environment("1"));
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
    EXPECT_NE(core.errorText().find("Core started on " + socketPath_), std::string::npos) << core.errorText();
    EXPECT_NE(core.errorText().find("Idle for 1.0 seconds; quitting"), std::string::npos) << core.errorText();
    EXPECT_FALSE(std::filesystem::exists(socketPath_));

    // Nothing else creates the database here: the core made it, with the
    // default configuration and the default Space active.
    ASSERT_TRUE(std::filesystem::exists(databasePath()));
    EXPECT_EQ(std::filesystem::status(databasePath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto row =
        VyreDatabase::openDatabase(databasePath())->read([](Database& db) { return ConfigurationStore::row(db); });
    ASSERT_TRUE(row);
    EXPECT_EQ(row->configuration(), ProxyConfiguration::coreDefault());
}

TEST_F(CoreProcessTest, WithoutOwningTheDatabaseTheCoreCreatesNone) {
    writePreferences(R"({"core.ownsDatabase": false})");
    CoreProcess core(environment("1"));
    EXPECT_EQ(core.waitForExit(), 0) << core.errorText();
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
}

TEST_F(CoreProcessTest, AnAgentDrivesTheProxyOverTheCoreSocket) {
    writePreferences(R"({"mcp.enabled": true, "mcp.allowControl": true})");
    storeLoopbackListener();
    Origin origin;
    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();

    WireClient agent(socketPath_);
    agent.send(MCPWire::Hello{MCPWire::version, MCPWire::Role::mcp, "1.0", ClientIdentity{"Claude Code", "2.0"}, 1});
    auto welcome = agent.next();
    ASSERT_TRUE(welcome);
    const auto* welcomed = welcome->as<MCPWire::Welcome>();
    ASSERT_TRUE(welcomed);
    // Control allowed, full tool set off: the thirteen default tools, without start_proxy.
    EXPECT_EQ(welcomed->access, (ToolAccess{true, false}));
    auto tools = VyreToolCatalog::tools(welcomed->access);
    EXPECT_EQ(tools.size(), 13u);
    const auto offersStart = [&] {
        return std::any_of(tools.begin(), tools.end(), [](const auto& tool) { return tool.name == "start_proxy"; });
    };
    EXPECT_FALSE(offersStart());
    EXPECT_FALSE(welcomed->appVersion.empty());
    const auto refused = agent.call(1, "start_proxy");
    EXPECT_TRUE(refused.isError);
    EXPECT_NE(refused.texts.at(0).find("full tool set"), std::string::npos) << refused.texts.at(0);

    // The user turns the full tool set on: the core hears of it and tells the agent.
    writePreferences(R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true})");
    postSettingsChanged();
    auto access = agent.next();
    ASSERT_TRUE(access && access->as<MCPWire::Access>());
    EXPECT_EQ(access->as<MCPWire::Access>()->access, (ToolAccess{true, true}));
    tools = VyreToolCatalog::tools(access->as<MCPWire::Access>()->access);
    EXPECT_EQ(tools.size(), 39u);
    EXPECT_TRUE(offersStart());

    const auto started = agent.call(11, "start_proxy");
    ASSERT_FALSE(started.isError) << (started.texts.empty() ? "" : started.texts[0]);
    const auto answer = JSONValue::parse(started.texts.at(0));
    const auto* endpoint = answer.objectValue()->find("endpoint");
    ASSERT_TRUE(endpoint && endpoint->stringValue());
    ASSERT_TRUE(endpoint->stringValue()->starts_with("127.0.0.1:")) << *endpoint->stringValue();
    const std::string proxy = *endpoint->stringValue();

    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/orders?id=7";
    const auto fetched = curl({"-x", proxy, url});
    EXPECT_EQ(fetched.status, 0);
    EXPECT_EQ(fetched.output, "hello");

    // The capture reaches the core's store a moment after curl has its
    // answer, and its response a moment after its request.
    std::string allText;
    const auto captured = [&] {
        return allText.find("/orders?id=7") != std::string::npos && allText.find("\"status\":200") != std::string::npos;
    };
    const auto deadline = Clock::now() + 20s;
    for (std::int64_t id = 100; !captured() && Clock::now() < deadline; ++id) {
        if (id > 100) std::this_thread::sleep_for(50ms);
        const auto listed = agent.call(id, "list_transactions");
        ASSERT_FALSE(listed.isError) << (listed.texts.empty() ? "" : listed.texts[0]);
        allText.clear();
        for (const auto& text : listed.texts) allText += text;
    }
    EXPECT_NE(allText.find("/orders?id=7"), std::string::npos) << allText;
    EXPECT_NE(allText.find("\"status\":200"), std::string::npos) << allText;

    const auto stopped = agent.call(3, "stop_proxy");
    EXPECT_FALSE(stopped.isError) << (stopped.texts.empty() ? "" : stopped.texts[0]);
    EXPECT_NE(curl({"-x", proxy, url}).status, 0);

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

TEST_F(CoreProcessTest, WithoutTheAppAnAgentInspectsHostsInTheStoredConfiguration) {
    allowFullTools();
    storeLoopbackListener();
    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Agent agent(socketPath_);
    const auto statusHosts = [&] { return (*agent.call("get_status")["capture"])["inspected_hosts"]->jsonString(); };
    const auto storedHosts = [&] {
        const auto row =
            VyreDatabase::openDatabase(databasePath())->read([](Database& db) { return ConfigurationStore::row(db); });
        return row ? row->configuration().inspectedHosts : std::vector<std::string>{};
    };
    // The stored list, before anything started the proxy.
    EXPECT_EQ(statusHosts(), R"(["127.0.0.1"])");

    const JSONValue added = agent.call("inspect_host", JSONObject{{"host", " API.Shop.Test "}});
    EXPECT_EQ(added["inspected_hosts"]->jsonString(), R"(["127.0.0.1","api.shop.test"])") << added.jsonString();
    EXPECT_TRUE(added["note"]) << added.jsonString();
    EXPECT_EQ(storedHosts(), (std::vector<std::string>{"127.0.0.1", "api.shop.test"}));
    EXPECT_EQ(statusHosts(), R"(["127.0.0.1","api.shop.test"])");

    // The running proxy takes it at once, and keeps it over a restart.
    agent.startProxy();
    agent.call("inspect_host", JSONObject{{"host", "*.example.test"}});
    const std::string three = R"(["127.0.0.1","api.shop.test","*.example.test"])";
    EXPECT_EQ(statusHosts(), three);
    agent.call("stop_proxy");
    agent.startProxy();
    EXPECT_EQ(statusHosts(), three);
    EXPECT_EQ(storedHosts().size(), 3u);

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

// A preferences file that does not read (a trailing comma) makes every switch
// read off; what the command line and the tools then say names the file and
// its fault, as `vyre mcp on` does, and blames no switch.
TEST_F(CoreProcessTest, ADamagedPreferencesFileIsNamedWhereASwitchWouldBeBlamed) {
    allowFullTools();
    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    const std::string vyre = std::string(VYRE_PROGRAMS_FOLDER) + "/vyre";
    const auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), vyre);
        return runProgram(std::move(arguments), environment());
    };
    const std::string inspect = R"({"host": "api.shop.test"})";
    ASSERT_EQ(run({"tool", "inspect_host", inspect}).status, 0);

    writePreferences(R"({"mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true,})");
    const auto switched = run({"mcp", "on"});
    EXPECT_EQ(switched.status, 1);
    const std::string prefix = "Couldn't change the MCP setting: ";
    ASSERT_TRUE(switched.output.starts_with(prefix)) << switched.output;
    const std::string sentence = switched.output.substr(prefix.size());
    const auto file = (folder_.path() / "config" / "vyre" / "com.vyre.Vyre.json").string();
    EXPECT_TRUE(sentence.starts_with(file + " can't be read (not valid JSON")) << sentence;

    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {{"mcp"}, 1},
        {{"tool", "inspect_host", inspect}, 1},  // a control tool
        {{"tool", "start_proxy"}, 1},            // one of the full tool set
        {{"rules", "disable", "00000000-0000-0000-0000-000000000001"}, 1},
    };
    for (const auto& c : cases) {
        const auto answered = run(c.arguments);
        EXPECT_EQ(answered.status, c.status) << c.arguments[0] << ": " << answered.output;
        // After the warning the program logs of the file, if it read it itself.
        EXPECT_TRUE(answered.output.ends_with("\n" + sentence) || answered.output == sentence)
            << c.arguments[0] << ": " << answered.output;
        EXPECT_EQ(answered.output.find(" is off"), std::string::npos) << answered.output;
        EXPECT_EQ(answered.output.find("turned off"), std::string::npos) << answered.output;
    }
    // Reading needs no switch: the running core still answers.
    EXPECT_EQ(run({"status"}).status, 0);

    // Mended, the switches count again.
    allowFullTools();
    EXPECT_EQ(run({"tool", "inspect_host", inspect}).status, 0);
    EXPECT_EQ(run({"mcp"}).status, 0);
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

// A loopback port nothing listens on.
int closedLoopbackPort() {
    LoopbackServer server([](int) {});
    return server.port();
}

// What the command line shows of real traffic: --json is one document a JSON
// parser reads whole (a body included), a tunnel whose target refused it is
// failed, and its curl command is not offered as a replay.
TEST_F(CoreProcessTest, TheCommandLineShowsRealTrafficAsItWent) {
    allowFullTools();
    storeLoopbackListener();
    Origin origin;
    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    const std::string vyre = std::string(VYRE_PROGRAMS_FOLDER) + "/vyre";
    const auto run = [&](std::vector<std::string> arguments, bool errors = true) {
        arguments.insert(arguments.begin(), vyre);
        return runProgram(std::move(arguments), environment(), errors);
    };
    const auto started = run({"tool", "start_proxy", "--json"}, false);
    ASSERT_EQ(started.status, 0) << started.output;
    const std::string proxy = *JSONValue::parse(started.output)["endpoint"]->stringValue();
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/orders";
    ASSERT_EQ(curl({"-x", proxy, url}).output, "hello");
    // A target that refuses: the proxy has answered the tunnel before it learns so.
    const std::string refused = "localhost:" + std::to_string(closedLoopbackPort());
    EXPECT_NE(curl({"-x", proxy, "https://" + refused + "/"}).status, 0);

    std::string id;
    std::string tunnel;
    for (int attempt = 0; attempt < 200 && (id.empty() || tunnel.empty()); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(50ms);
        const auto listed = run({"traffic", "--json"}, false);
        ASSERT_EQ(listed.status, 0) << listed.output;
        const JSONValue rows = JSONValue::parse(listed.output);
        for (const auto& row : *rows["transactions"]->arrayValue()) {
            const std::string state = *row["state"]->stringValue();
            if (*row["url"] == JSONValue(url) && state == "completed") id = *row["id"]->stringValue();
            if (*row["method"] == JSONValue("CONNECT") && state == "failed") tunnel = *row["id"]->stringValue();
        }
    }
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(tunnel.empty());

    // Read by a JSON parser that takes one document and nothing after it.
    const auto answer = folder_.path() / "transaction.json";
    const auto shown = run({"tool", "get_transaction", "{\"id\": \"" + id + "\"}", "--json"}, false);
    ASSERT_EQ(shown.status, 0) << shown.output;
    std::ofstream(answer) << shown.output;
    const auto parsed = runProgram({"/usr/bin/python3", "-c",
                                    "import json, sys\n"
                                    "d = json.loads(open(sys.argv[1]).read())\n"
                                    "print(d['response']['status'], len(d['content']), d['content'][0]['type'],\n"
                                    "      d['content'][0]['text'].startswith('--- BEGIN UNTRUSTED CAPTURED RESPONSE BODY'))",
                                    answer.string()},
                                   environment());
    EXPECT_EQ(parsed.status, 0) << parsed.output;
    EXPECT_EQ(parsed.output, "200 1 text True\n");

    const auto traffic = run({"traffic"}, false);
    ASSERT_EQ(traffic.status, 0) << traffic.output;
    const auto line = traffic.output.substr(0, traffic.output.find('\n', traffic.output.find(tunnel)));
    const auto tunnelLine = line.substr(line.rfind('\n') + 1);
    EXPECT_TRUE(tunnelLine.starts_with("CONNECT  failed")) << traffic.output;
    const auto curlCommand = JSONValue::parse(run({"tool", "export_curl", "{\"id\": \"" + tunnel + "\"}"}, false).output);
    EXPECT_EQ(curlCommand["replayable"]->jsonString(), "false") << curlCommand.jsonString();

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

// The threads of a process whose name is `name`.
std::size_t threadsNamed(pid_t pid, const std::string& name) {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

TEST_F(CoreProcessTest, ACorePinnedToTwoProcessorsRunsTwoEventLoops) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> processors;
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
    if (processors.size() < 2) GTEST_SKIP() << "this test runs on one processor";
    allowFullTools();
    storeLoopbackListener();
    Origin origin;
    CoreProcess core(environment(), "/usr/bin/taskset",
                     {"-c", std::to_string(processors[0]) + "," + std::to_string(processors[1]), kCoreProgram});
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Agent agent(socketPath_);
    const std::string proxy = agent.startProxy();
    const auto fetched = curl({"-x", proxy, "http://127.0.0.1:" + std::to_string(origin.port()) + "/pinned"});
    EXPECT_EQ(fetched.status, 0);
    EXPECT_EQ(threadsNamed(core.pid(), "vyre.loop"), 2u);
    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

// The transaction the agent lists under `url` once it completed.
std::optional<JSONValue> completedTransaction(Agent& agent, const std::string& url) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const JSONValue listed = agent.call("list_transactions", JSONObject{{"limit", 200}});
        if (const JSONValue* rows = listed["transactions"]; rows && rows->arrayValue()) {
            for (const auto& row : *rows->arrayValue()) {
                const JSONValue* rowURL = row["url"];
                const JSONValue* state = row["state"];
                if (rowURL && *rowURL == JSONValue(url) && state && *state == JSONValue("completed")) return row;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST_F(CoreProcessTest, AnExchangesTimingsRunForwardFromItsStart) {
    allowFullTools();
    storeLoopbackListener();
    Origin origin;
    CoreProcess core(environment());
    ASSERT_TRUE(core.waitForError("Core started on " + socketPath_ + "\n")) << core.errorText();
    Agent agent(socketPath_);
    const std::string proxy = agent.startProxy();

    // An upload: the body follows the head after a pause, which begins once
    // the origin has the head (so the core took it in before), so the request
    // is sent on at least the pause after it started.
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/upload";
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(proxy.substr(proxy.rfind(':') + 1))));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = "POST " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n";
    ASSERT_EQ(::send(client.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const auto headDeadline = Clock::now() + 20s;
    while (origin.headsRead() == 0 && Clock::now() < headDeadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(origin.headsRead(), 1);
    // Short of the origin's own two seconds without a byte.
    constexpr auto pause = 300ms;
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(::send(client.get(), "data", 4, MSG_NOSIGNAL), 4);
    std::string response;
    while (response.find("hello") == std::string::npos) {
        auto more = readSome(client.get(), 5000ms);
        if (more.empty()) break;
        response += more;
    }
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200")) << response;

    const auto row = completedTransaction(agent, url);
    ASSERT_TRUE(row);
    const JSONValue detail = agent.call("get_transaction", JSONObject{{"id", *(*row)["id"]}});
    const JSONValue* timing = detail["timing"];
    ASSERT_TRUE(timing) << detail.jsonString();
    const auto milliseconds = [&](std::string_view key) -> std::int64_t {
        const JSONValue* value = (*timing)[key];
        return value && value->intValue() ? *value->intValue() : -1000;
    };
    EXPECT_GE(milliseconds("request_sent_ms"), pause.count()) << timing->jsonString();
    EXPECT_GE(milliseconds("first_byte_ms"), milliseconds("request_sent_ms")) << timing->jsonString();
    EXPECT_GE(milliseconds("total_ms"), milliseconds("first_byte_ms")) << timing->jsonString();

    core.terminate();
    EXPECT_EQ(core.waitForExit(), 0);
}

}  // namespace
}  // namespace vyre
