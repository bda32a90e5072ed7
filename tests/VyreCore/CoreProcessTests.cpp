// The VyreCore program itself, run as a process in a private environment
// (data, configuration and runtime folders, its own socket): its start and
// refusal to start twice, SIGTERM, the idle quit, and an agent driving the
// proxy over the real core socket with curl traffic to a local origin.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
    // One line, and nothing else (this environment has no session bus either).
    EXPECT_EQ(second.errorText(), "VyreCore couldn't start: alreadyServing\n");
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

    // The capture reaches the core's store a moment after curl has its answer.
    std::string allText;
    for (std::int64_t id = 100; allText.find("/orders?id=7") == std::string::npos && id < 200; ++id) {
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

}  // namespace
}  // namespace vyre
