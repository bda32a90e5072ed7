// The rule, folder and rules-file tools end to end: an MCP client speaks to
// vyre-mcp on its standard input and output, which forwards every call to a
// real VyreCore on a temporary socket, which changes the rules of its own
// database. No proxy is started.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ChildProcess.hpp"
#include "Platform/Foundation/Files.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"
#include "VyreMCPProtocol/Tools/ToolModel.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const std::string programsDir = VYRE_PROGRAMS_DIR;

// A core with MCP, changing and the full tool set switched on, and a bridge
// talking to it as one MCP client.
class RulesWorld {
public:
    RulesWorld() {
        createPrivateDirectories(folder_.file("run"));
        createPrivateDirectories(folder_.file("config/vyre"));
        writeFileAtomically(folder_.file("config/vyre/" + VyrePreferences::domain().name() + ".json"),
                            R"({"mcp.enabled":true,"mcp.allowControl":true,"mcp.fullTools":true})");
        core_.emplace(programsDir + "/VyreCore", std::vector<std::string>{"VyreCore"}, environment_);
        EXPECT_TRUE(runMainUntil([&] { return std::filesystem::exists(socketPath_); })) << "the core's socket";
        bridge_.emplace(programsDir + "/vyre-mcp", std::vector<std::string>{"vyre-mcp"}, environment_);
        bridge_->write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                       R"("capabilities":{},"clientInfo":{"name":"Rules Test","version":"1.0"}}})"
                       "\n");
        EXPECT_TRUE(answer(1));
        bridge_->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
        // The core's welcome grants the full tool set; until it arrives the
        // bridge knows only the default tools.
        EXPECT_TRUE(offers("import_rules"));
    }

    // One tools/call to its answer; notifications on the way are skipped.
    ToolResult call(const std::string& tool, const JSONObject& arguments) {
        const std::int64_t id = ++nextID_;
        const JSONValue request = JSONObject{{"jsonrpc", "2.0"},
                                             {"id", id},
                                             {"method", "tools/call"},
                                             {"params", JSONObject{{"name", tool}, {"arguments", arguments}}}};
        bridge_->write(request.jsonString() + "\n");
        const auto response = answer(id);
        const JSONValue* result = response ? (*response)["result"] : nullptr;
        auto parsed = result ? ToolResult::fromMCPJSON(*result) : std::nullopt;
        EXPECT_TRUE(parsed) << tool << ": no tool result in " << (response ? response->jsonString() : "nothing")
                            << "; the bridge said: " << bridge_->err();
        return parsed.value_or(ToolResult::error("no result"));
    }
    // The one JSON text of a successful call.
    JSONValue object(const std::string& tool, const JSONObject& arguments) {
        const ToolResult result = call(tool, arguments);
        EXPECT_FALSE(result.isError) << tool << ": " << (result.texts.empty() ? "" : result.texts[0]);
        return result.texts.empty() ? JSONValue() : JSONValue::parse(result.texts[0]);
    }

private:
    bool offers(const std::string& tool) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::int64_t id = ++nextID_;
            bridge_->write(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})" "\n");
            const auto listed = answer(id);
            const JSONValue* tools = listed && (*listed)["result"] ? (*(*listed)["result"])["tools"] : nullptr;
            if (!tools || !tools->arrayValue()) return false;
            for (const auto& each : *tools->arrayValue()) {
                if (const JSONValue* name = each["name"]; name && *name == JSONValue(tool)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::optional<JSONValue> answer(std::int64_t id) {
        for (int lines = 0; lines < 20; ++lines) {
            const auto line = bridge_->readLine();
            if (!line) return std::nullopt;
            JSONValue message = JSONValue::parse(*line);
            if (const JSONValue* answered = message["id"]; answered && answered->intValue() == id) return message;
        }
        return std::nullopt;
    }

    TemporaryFolder folder_;
    std::string socketPath_ = folder_.file("core.sock");
    std::map<std::string, std::string> environment_{
        {"VYRE_CORE_SOCKET", socketPath_},
        {"XDG_CONFIG_HOME", folder_.file("config")},
        {"XDG_RUNTIME_DIR", folder_.file("run")},
        {"XDG_DATA_HOME", folder_.file("data")},
        {"XDG_CONFIG_DIRS", folder_.file("system")},
        // No session bus: the core shows nothing.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder_.file("no-bus")},
    };
    std::optional<ChildProcess> core_;
    std::optional<ChildProcess> bridge_;
    std::int64_t nextID_ = 1;
};

std::string text(const JSONValue& value, const char* key) {
    const JSONValue* member = value[key];
    return member && member->stringValue() ? *member->stringValue() : std::string();
}

// The rule of list_rules with the id, or null.
JSONValue listed(const JSONValue& listing, const std::string& id) {
    for (const auto& rule : *listing["rules"]->arrayValue()) {
        if (text(rule, "id") == id) return rule;
    }
    return JSONValue();
}

}  // namespace

TEST(RulesEndToEnd, RulesFoldersAndRulesFilesThroughTheBridgeAndTheCore) {
    RulesWorld world;

    // A folder, and two rules made by this client into the agent folder.
    const JSONValue mocks = *world.object("create_folder", {{"name", " Mocks \n"}})["folder"];
    const std::string mocksID = text(mocks, "id");
    EXPECT_EQ(text(mocks, "name"), "Mocks");
    EXPECT_EQ(*mocks["parent_id"], JSONValue());

    const JSONValue created = world.object(
        "create_rule", {{"kind", "map_local"}, {"name", "Items"}, {"match_pattern", "api.example.com/v1/items"},
                        {"body", R"({"items":[]})"}, {"content_type", "application/json"}, {"match_limit", 2}});
    const JSONValue mock = *created["rule"];
    const std::string mockID = text(mock, "id");
    EXPECT_EQ(*mock["via_mcp"], JSONValue(true));
    EXPECT_EQ(*mock["matches_left"], JSONValue(2));
    EXPECT_EQ(text(created, "warning"),
              "Vyre doesn't inspect api.example.com, so this rule won't apply to its traffic yet. Call inspect_host "
              "with api.example.com first.");
    const std::string agentFolderID = text(mock, "folder_id");
    EXPECT_FALSE(agentFolderID.empty());

    const JSONValue pause =
        *world.object("create_rule", {{"kind", "breakpoint"}, {"name", "Orders"}, {"method", " post "}})["rule"];
    const std::string pauseID = text(pause, "id");
    EXPECT_EQ(*(*pause["match"])["method"], JSONValue("POST"));
    EXPECT_EQ(text(pause, "folder_id"), agentFolderID);

    // A bad pattern is refused before anything changes.
    const ToolResult refused =
        world.call("create_rule", {{"kind", "breakpoint"}, {"name", "Bad"}, {"match_mode", "regex"},
                                   {"match_pattern", "https://*orders"}});
    EXPECT_TRUE(refused.isError);
    EXPECT_EQ(refused.texts, std::vector<std::string>{"`match_pattern` is not a valid regular expression: https://*orders"});

    JSONValue listing = world.object("list_rules", {});
    EXPECT_EQ(*listing["can_edit"], JSONValue(true));
    ASSERT_EQ(listing["rules"]->arrayValue()->size(), 2u);
    EXPECT_EQ(text((*listing["rules"]->arrayValue())[0], "id"), mockID);  // map local first
    EXPECT_EQ(text((*listing["rules"]->arrayValue())[1], "id"), pauseID);
    EXPECT_EQ(listing["folders"]->arrayValue()->size(), 2u);

    // Switching a rule, then a folder.
    const JSONValue switched = *world.object("set_rule_enabled", {{"id", pauseID}, {"enabled", false}})["rule"];
    EXPECT_EQ(*switched["enabled"], JSONValue(false));
    EXPECT_EQ(*switched["applies"], JSONValue(false));
    const JSONValue folderOff = world.object("set_rule_enabled", {{"id", mocksID}, {"enabled", false}});
    EXPECT_EQ(*(*folderOff["folder"])["enabled"], JSONValue(false));
    EXPECT_FALSE(folderOff["rule"]);

    // The mock moves into the switched-off folder: enabled, yet it does not apply.
    const JSONValue moved = world.object("move_item", {{"id", mockID}, {"folder_id", mocksID}, {"index", 0}});
    EXPECT_EQ(text(moved, "moved"), mockID);
    EXPECT_EQ(text(moved, "folder_id"), mocksID);
    listing = world.object("list_rules", {});
    JSONValue movedRule = listed(listing, mockID);
    EXPECT_EQ(text(movedRule, "folder_id"), mocksID);
    EXPECT_EQ(*movedRule["enabled"], JSONValue(true));
    EXPECT_EQ(*movedRule["applies"], JSONValue(false));

    // The folder as a rules file.
    const ToolResult exported = world.call("export_rules", {{"folder_id", mocksID}});
    ASSERT_EQ(exported.texts.size(), 2u);
    const JSONValue summary = JSONValue::parse(exported.texts[0]);
    EXPECT_EQ(*summary["rule_count"], JSONValue(1));
    EXPECT_EQ(*summary["folder_count"], JSONValue(1));
    EXPECT_EQ(*summary["file_extension"], JSONValue("vyrerules"));
    const JSONValue file = JSONValue::parse(exported.texts[1]);
    EXPECT_EQ(*file["formatVersion"], JSONValue(1));
    ASSERT_EQ(file["items"]->arrayValue()->size(), 1u);
    const JSONValue& folderEntry = (*file["items"]->arrayValue())[0];
    EXPECT_EQ(*folderEntry["name"], JSONValue("Mocks"));
    EXPECT_EQ(*folderEntry["enabled"], JSONValue(false));

    // Imported back: a switched-off folder with a copy under a new id.
    const JSONValue imported = world.object("import_rules", {{"file", exported.texts[1]}, {"name", "copy"}});
    EXPECT_EQ(*imported["rule_count"], JSONValue(1));
    EXPECT_EQ(text(*imported["folder"], "name"), "Imported – copy");
    EXPECT_EQ(*(*imported["folder"])["enabled"], JSONValue(false));
    EXPECT_FALSE(imported["local_file_rules"]);
    listing = world.object("list_rules", {});
    ASSERT_EQ(listing["rules"]->arrayValue()->size(), 3u);
    int copies = 0;
    for (const auto& rule : *listing["rules"]->arrayValue()) {
        if (text(rule, "name") != "Items" || text(rule, "id") == mockID) continue;
        ++copies;
        EXPECT_EQ(*rule["match_limit"], JSONValue(2));
        EXPECT_EQ(*rule["applies"], JSONValue(false));
    }
    EXPECT_EQ(copies, 1);

    // A rule that answers from a file comes in without its path and is named.
    const std::string diskFile =
        R"({"formatVersion":1,"items":[{"type":"map_local","rule":{"id":"5D0C3C39-36F3-4C1E-9F0B-8A1A8F0C9E11",)"
        R"("isEnabled":true,"name":"Disk mock","matchMode":"glob","responseSource":"localFile",)"
        R"("localPath":"/etc/passwd","statusCode":200,"responseHeaders":[]}}]})";
    const JSONValue fromDisk = world.object("import_rules", {{"file", diskFile}, {"name", "disk"}});
    EXPECT_EQ(*fromDisk["local_file_rules"], JSONValue(JSONArray{"Disk mock"}));
    const ToolResult whole = world.call("export_rules", {});
    ASSERT_EQ(whole.texts.size(), 2u);
    EXPECT_EQ(*JSONValue::parse(whole.texts[0])["rule_count"], JSONValue(4));
    EXPECT_EQ(whole.texts[1].find("/etc/passwd"), std::string::npos);
    EXPECT_NE(whole.texts[1].find("Disk mock"), std::string::npos);

    // A file the reader refuses changes nothing.
    const ToolResult bad = world.call("import_rules", {{"file", R"({"formatVersion":9})"}, {"name", "x"}});
    EXPECT_TRUE(bad.isError);
    EXPECT_EQ(bad.texts,
              std::vector<std::string>{"This rules file is from a newer Vyre (format 9). Update Vyre to import it."});
    EXPECT_EQ(world.object("list_rules", {})["rules"]->arrayValue()->size(), 4u);
}
