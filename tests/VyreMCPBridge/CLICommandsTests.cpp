// Every command line of vyre against an environment of test closures: the
// tool it calls with which arguments, and its exact output and exit code.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "FakeCore.hpp"
#include "VyreMCPBridge/CLI/VyreCLI.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const std::string usage = std::string(VyreCLI::usageText) + "\n";
std::string usageWith(const std::string& message) { return message + "\n\n" + usage; }

struct Call {
    std::string tool;
    JSONValue arguments;
    friend bool operator==(const Call&, const Call&) = default;
};

// The outside world of one command line.
struct World {
    std::optional<ToolResult> answer = ToolResult{{"{}"}, false, false};
    bool mcpEnabled = true;
    bool managed = false;
    std::optional<std::string> damage;  // of the preferences file
    std::optional<std::string> standardInput = "";
    std::map<std::string, std::string> files;
    bool writesFail = false;
    std::optional<std::string> coreLog;

    std::vector<Call> calls;
    std::vector<bool> switches;
    std::map<std::string, std::string> written;
    // The road of an export that holds no file whole, offered when set: the
    // pieces the core sends before its answer, and the files committed.
    std::optional<std::vector<std::string>> pieces;
    std::map<std::string, std::string> committed;

    CLIEnvironment environment() {
        CLIEnvironment environment;
        environment.version = "2.3 (41)";
        environment.call = [this](std::string tool, JSONValue arguments) -> Task<std::optional<ToolResult>> {
            calls.push_back(Call{std::move(tool), std::move(arguments)});
            co_return answer;
        };
        environment.isMCPEnabled = [this] { return mcpEnabled; };
        environment.setMCPEnabled = [this](bool on) { switches.push_back(on); };
        environment.isMCPSwitchManaged = [this] { return managed; };
        environment.preferencesDamage = [this] { return damage; };
        environment.readStandardInput = [this] { return standardInput; };
        environment.readFile = [this](const std::string& path) {
            auto file = files.find(path);
            if (file == files.end()) throw std::runtime_error("No such file or directory");
            return file->second;
        };
        environment.writeFile = [this](const std::string& path, const std::string& contents) {
            if (writesFail) throw std::runtime_error("Permission denied");
            written[path] = contents;
        };
        environment.coreLog = [this] { return coreLog; };
        if (pieces) {
            environment.callParted = [this](std::string tool, JSONValue arguments,
                                            ToolTextSink sink) -> Task<std::optional<ToolResult>> {
                calls.push_back(Call{std::move(tool), std::move(arguments)});
                for (const auto& piece : *pieces) sink(piece);
                co_return answer;
            };
            environment.createFile = [this](const std::string& path) {
                if (writesFail) throw std::runtime_error("Permission denied");
                auto contents = std::make_shared<std::string>();
                CLIEnvironment::FileOutput output;
                output.write = [contents](std::string_view piece) {
                    if (piece == "FULL") throw std::runtime_error("No space left on device");
                    contents->append(piece);
                };
                output.commit = [this, path, contents] { committed[path] = *contents; };
                return output;
            };
        }
        return environment;
    }

    CLIOutput run(std::vector<std::string> arguments) {
        auto environment = this->environment();
        return start<CLIOutput>([arguments, environment] { return VyreCLI::run(arguments, environment); })->wait();
    }
};

ToolResult texts(std::vector<std::string> texts, bool isError = false) { return ToolResult{std::move(texts), isError, false}; }

JSONValue object(JSONObject members = {}) { return JSONValue(std::move(members)); }

CLIOutput out(std::string text) { return CLIOutput{0, std::move(text), ""}; }
CLIOutput err(int code, std::string text) { return CLIOutput{code, "", std::move(text)}; }

struct Case {
    std::vector<std::string> arguments;
    std::optional<ToolResult> answer;  // what the core answers
    std::optional<Call> call;          // the one call expected, if any
    CLIOutput output;
};

const std::string statusJSON = R"({"vyre_version":"1.0","proxy":{"running":false}})";
const std::string statusText = "Vyre 1.0\nProxy: stopped\n";

}  // namespace

TEST(VyreCommands, CommandLines) {
    const std::string offText =
        "Vyre's MCP server is off, and the vyre command needs it. Turn it on with vyre mcp on, or in Vyre \u203A "
        "Settings \u203A MCP.\n";
    const std::string rulesUsage =
        "Use vyre rules list, vyre rules enable|disable <id>, vyre rules export [--folder <id>] [<file>] or vyre "
        "rules import <file>.";
    const std::string sessionsUsage = "Use vyre sessions list or vyre sessions export [--session <id>] [<file>].";
    const std::string toolUsage = "Use vyre tool <name> [<arguments JSON> | -].";
    const auto unknownTool = [](const std::string& name) {
        return "Unknown tool \u201C" + name + "\u201D. vyre tools lists every tool.";
    };
    const std::string switchJSON = R"({"rule":{"name":"Mock login"}})";
    const std::vector<Case> cases = {
        // Help, version, usage.
        {{}, {}, {}, err(2, usage)},
        {{"--json"}, {}, {}, err(2, usage)},
        {{"--json", "help"}, {}, {}, out(usage)},
        {{"-h", "whatever"}, {}, {}, out(usage)},
        {{"--help"}, {}, {}, out(usage)},
        {{"--version"}, {}, {}, out("vyre 2.3 (41)\n")},
        // A word a command does not take is refused, never ignored.
        {{"--version", "x"}, {}, {}, err(2, usageWith("--version takes no arguments."))},
        {{"tools", "--bogus"}, {}, {}, err(2, usageWith("tools takes no arguments."))},
        {{"tool", "get_status", "--bogus"}, {}, {},
         err(2, usageWith("vyre tool has no option \u201C--bogus\u201D."))},
        {{"rules", "enable", "--all"}, {}, {}, err(2, usageWith("vyre rules enable has no option \u201C--all\u201D."))},
        {{"rules", "import", "-f"}, {}, {}, err(2, usageWith("vyre rules import has no option \u201C-f\u201D."))},
        {{"Status"}, {}, {}, err(2, usageWith("Unknown command \u201CStatus\u201D."))},
        {{"--status"}, {}, {}, err(2, usageWith("Unknown command \u201C--status\u201D."))},
        {{"status", "now"}, {}, {}, err(2, usageWith("status takes no arguments."))},
        // Status: rendered, raw with --json wherever it stands, errors, unparsable answers.
        {{"status"}, texts({statusJSON}), Call{"get_status", object()}, out(statusText)},
        {{"--json", "status"}, texts({statusJSON}), Call{"get_status", object()}, out(statusJSON + "\n")},
        {{"status", "--json"}, texts({statusJSON}), Call{"get_status", object()}, out(statusJSON + "\n")},
        {{"status"}, texts({"not json"}), Call{"get_status", object()}, out("not json\n")},
        {{"status"}, texts({R"({"other":1})"}), Call{"get_status", object()}, out("{\"other\":1}\n")},
        {{"status"}, texts({"Vyre refused.", "Second."}, true), Call{"get_status", object()},
         err(1, "Vyre refused.\nSecond.\n")},
        {{"status"}, texts({}, true), Call{"get_status", object()}, err(1, "\n")},
        {{"status"}, texts({}), Call{"get_status", object()}, out("")},
        {{"status"}, std::nullopt, Call{"get_status", object()},
         err(3, "Vyre isn't running, and it couldn't be opened in time. Open Vyre and try again.\n")},
        // Traffic options.
        {{"traffic"}, texts({R"({"transactions":[]})"}), Call{"list_transactions", object()},
         out("No matching traffic.\n")},
        {{"traffic", "--limit", "+7", "--filter", "a", "--filter", "status>=400", "--contains", "x", "--after", "A",
          "--before", "B"},
         texts({"{}"}),
         Call{"list_transactions", object({{"after", "A"},
                                           {"before", "B"},
                                           {"contains", "x"},
                                           {"filter", "status>=400"},
                                           {"limit", JSONValue(7)}})},
         out("{}\n")},
        {{"traffic", "--limit", "-3"}, texts({"{}"}), Call{"list_transactions", object({{"limit", JSONValue(-3)}})},
         out("{}\n")},
        {{"traffic", "10"}, {}, {}, err(2, usageWith("Unknown traffic option \u201C10\u201D."))},
        {{"traffic", "--filter=x"}, {}, {}, err(2, usageWith("Unknown traffic option \u201C--filter=x\u201D."))},
        {{"traffic", "--filter", "--json"}, {}, {}, err(2, usageWith("--filter needs a value."))},
        {{"traffic", "--limit", "3.5"}, {}, {}, err(2, usageWith("--limit needs a number."))},
        {{"traffic", "--limit", ""}, {}, {}, err(2, usageWith("--limit needs a number."))},
        {{"traffic", "--limit", "+-3"}, {}, {}, err(2, usageWith("--limit needs a number."))},
        {{"traffic", "--limit", "9223372036854775808"}, {}, {}, err(2, usageWith("--limit needs a number."))},
        // Rules.
        {{"rules"}, {}, {}, err(2, usageWith(rulesUsage))},
        {{"rules", "list", "all"}, {}, {}, err(2, usageWith(rulesUsage))},
        {{"rules", "enable"}, {}, {}, err(2, usageWith(rulesUsage))},
        {{"rules", "disable", "a", "b"}, {}, {}, err(2, usageWith(rulesUsage))},
        {{"rules", "import"}, {}, {}, err(2, usageWith(rulesUsage))},
        {{"rules", "remove", "a"}, {}, {}, err(2, usageWith(rulesUsage))},
        {{"rules", "list"}, texts({R"({"rules":[],"space":"Personal"})"}), Call{"list_rules", object()},
         out("Space: Personal (breakpoints disarmed)\nNo rules.\n")},
        {{"rules", "enable", "R1"}, texts({switchJSON}),
         Call{"set_rule_enabled", object({{"enabled", true}, {"id", "R1"}})}, out("Turned on \u201CMock login\u201D.\n")},
        {{"rules", "disable", "R1"}, texts({switchJSON}),
         Call{"set_rule_enabled", object({{"enabled", false}, {"id", "R1"}})},
         out("Turned off \u201CMock login\u201D.\n")},
        {{"rules", "disable", "R1", "--json"}, texts({switchJSON}),
         Call{"set_rule_enabled", object({{"enabled", false}, {"id", "R1"}})}, out(switchJSON + "\n")},
        {{"rules", "enable", "R1"}, texts({"Turn on Allow control in Vyre's settings."}, true),
         Call{"set_rule_enabled", object({{"enabled", true}, {"id", "R1"}})},
         err(1, "Turn on Allow control in Vyre's settings.\n")},
        // Rules export and its arguments.
        {{"rules", "export"}, texts({R"({"rule_count":2})", "{\"formatVersion\":1}"}), Call{"export_rules", object()},
         out("{\"formatVersion\":1}\n")},
        {{"rules", "export", "--json"}, texts({R"({"rule_count":2})", "FILE"}), Call{"export_rules", object()},
         out("FILE\n")},
        {{"rules", "export", "out.vyrerules", "--folder", "F1"},
         texts({R"({"rule_count":2,"folder_count":1})", "FILE"}), Call{"export_rules", object({{"folder_id", "F1"}})},
         out("Exported 2 rules and 1 folder to out.vyrerules.\n")},
        {{"rules", "export", "--folder", "F0", "--folder", "F1", "out.vyrerules"},
         texts({"not json", "FILE"}), Call{"export_rules", object({{"folder_id", "F1"}})},
         out("Exported 0 rules to out.vyrerules.\n")},
        {{"rules", "export", "--folder"}, {}, {}, err(2, usageWith("--folder needs a folder id."))},
        {{"rules", "export", "a", "b"}, {}, {}, err(2, usageWith("Use vyre rules export [--folder <id>] [<file>]."))},
        {{"rules", "export", "-"}, {}, {}, err(2, usageWith("Use vyre rules export [--folder <id>] [<file>]."))},
        {{"rules", "export", "out"}, texts({"{}"}), Call{"export_rules", object()},
         err(1, "Vyre answered without a file.\n")},
        {{"rules", "export", "out"}, texts({"{}", "a", "b"}), Call{"export_rules", object()},
         err(1, "Vyre answered without a file.\n")},
        {{"rules", "export"}, std::nullopt, Call{"export_rules", object()},
         err(3, "Vyre isn't running, and it couldn't be opened in time. Open Vyre and try again.\n")},
        // Sessions.
        {{"sessions"}, {}, {}, err(2, usageWith(sessionsUsage))},
        {{"sessions", "list", "x"}, {}, {}, err(2, usageWith(sessionsUsage))},
        {{"sessions", "delete"}, {}, {}, err(2, usageWith(sessionsUsage))},
        {{"sessions", "list"}, texts({R"({"sessions":[],"recording":null})"}), Call{"list_sessions", object()},
         out("No saved sessions.\n")},
        {{"sessions", "export"}, texts({R"({"entries":3})", "HAR"}),
         Call{"export_session_har", object({{"max_body_bytes", JSONValue(524288)}})}, out("HAR\n")},
        {{"sessions", "export", "--session", "S1", "a.har"}, texts({R"({"entries":1})", "HAR"}),
         Call{"export_session_har", object({{"max_body_bytes", JSONValue(524288)}, {"session_id", "S1"}})},
         out("Exported 1 entry to a.har.\n")},
        {{"sessions", "export", "a.har"}, texts({R"({"entries":2.5})", "HAR"}),
         Call{"export_session_har", object({{"max_body_bytes", JSONValue(524288)}})},
         out("Exported 0 entries to a.har.\n")},
        {{"sessions", "export", "--session"}, {}, {}, err(2, usageWith("--session needs a session id."))},
        {{"sessions", "export", "a", "--x"}, {}, {},
         err(2, usageWith("Use vyre sessions export [--session <id>] [<file>]."))},
        // Tool.
        {{"tool"}, {}, {}, err(2, usageWith(toolUsage))},
        {{"tool", "a", "{}", "x"}, {}, {}, err(2, usageWith(toolUsage))},
        {{"tool", "get_status"}, texts({"A", "B"}), Call{"get_status", object()}, out("A\nB\n")},
        {{"tool", "get_transaction", R"({"id":"X"})", "--json"}, texts({"{\"x\":1}"}),
         Call{"get_transaction", object({{"id", "X"}})}, out("{\"x\":1}\n")},
        {{"tool", "set_rule_enabled"}, texts({"A"}), Call{"set_rule_enabled", object()}, out("A\n")},
        // A name the catalog does not list never reaches the core, whatever its arguments.
        {{"tool", "no_such_tool"}, {}, {}, err(2, usageWith(unknownTool("no_such_tool")))},
        {{"tool", "no_such_tool", "[1]"}, {}, {}, err(2, usageWith(unknownTool("no_such_tool")))},
        // Help is asked for at every level, and calls nothing.
        {{"tool", "--help"}, {}, {}, out(usage)},
        // A tool's own help comes from the catalogue in the program.
        {{"tool", "get_status", "-h"}, {}, {}, out(*VyreCLI::toolHelp("get_status") + "\n")},
        {{"tool", "get_transaction", "{}", "--help"}, {}, {}, out(*VyreCLI::toolHelp("get_transaction") + "\n")},
        {{"tool", "no_such_tool", "--help"}, {}, {}, err(2, usageWith(unknownTool("no_such_tool")))},
        {{"tool", "-h", "get_transaction"}, {}, {}, out(usage)},
        {{"status", "--help"}, {}, {}, out(usage)},
        {{"traffic", "--limit", "5", "-h"}, {}, {}, out(usage)},
        {{"rules", "export", "--help"}, {}, {}, out(usage)},
        {{"sessions", "-h"}, {}, {}, out(usage)},
        {{"mcp", "on", "--help"}, {}, {}, out(usage)},
        {{"tool", "Get_Status"}, {}, {}, err(2, usageWith(unknownTool("Get_Status")))},
        {{"tool", "get_status", "[1]"}, {}, {},
         err(2, usageWith("Tool arguments must be a JSON object, such as '{\"id\": \"\u2026\"}'."))},
        {{"tool", "get_status", "7"}, {}, {},
         err(2, usageWith("Tool arguments must be a JSON object, such as '{\"id\": \"\u2026\"}'."))},
        {{"tool", "get_status", "-"}, {}, {},
         err(2, usageWith("Tool arguments must be a JSON object, such as '{\"id\": \"\u2026\"}'."))},
        {{"tool", "get_status"}, texts({}), Call{"get_status", object()}, out("")},
        {{"tool", "get_status"}, texts({"bad"}, true), Call{"get_status", object()}, err(1, "bad\n")},
        // The MCP switch.
        {{"mcp"}, {}, {}, out("MCP is on. AI clients and the vyre command can reach Vyre while it runs.\n")},
        {{"mcp", "on", "off"}, {}, {}, err(2, usageWith("Use vyre mcp, vyre mcp on or vyre mcp off."))},
        {{"mcp", "On"}, {}, {}, err(2, usageWith("Use vyre mcp, vyre mcp on or vyre mcp off."))},
    };
    for (const auto& c : cases) {
        World world;
        world.answer = c.answer;
        std::string line;
        for (const auto& argument : c.arguments) line += argument + " ";
        const CLIOutput output = world.run(c.arguments);
        EXPECT_EQ(output, c.output) << "vyre " << line << "\nstdout: " << output.stdoutText
                                    << "\nstderr: " << output.stderrText;
        if (c.call) {
            EXPECT_EQ(world.calls, std::vector<Call>{*c.call}) << "vyre " << line;
        } else {
            EXPECT_TRUE(world.calls.empty()) << "vyre " << line << " must not call the core";
        }
        if (c.output.exitCode != 0) {
            EXPECT_TRUE(world.written.empty()) << "vyre " << line;
        }
    }
}

TEST(VyreCommands, UnreachableTextFollowsTheLocalSwitches) {
    struct Row {
        bool enabled;
        bool managed;
        std::string text;
    };
    const std::vector<Row> rows = {
        {true, true, "Vyre isn't running, and it couldn't be opened in time. Open Vyre and try again.\n"},
        {false, true,
         "Vyre's MCP server is off, and the vyre command needs it. Your organization turned it off with a "
         "configuration profile.\n"},
        {false, false,
         "Vyre's MCP server is off, and the vyre command needs it. Turn it on with vyre mcp on, or in Vyre \u203A "
         "Settings \u203A MCP.\n"},
    };
    for (const auto& row : rows) {
        World world;
        world.answer = std::nullopt;
        world.mcpEnabled = row.enabled;
        world.managed = row.managed;
        EXPECT_EQ(world.run({"traffic"}), err(3, row.text));
        // The log of a core started for this command says why it did not come up.
        world.coreLog = "/home/ada/.local/state/Vyre/core.log";
        const std::string named = "\nThe core's log may say why: /home/ada/.local/state/Vyre/core.log";
        const std::string expected = row.enabled ? row.text.substr(0, row.text.size() - 1) + named + "\n" : row.text;
        EXPECT_EQ(world.run({"traffic"}), err(3, expected));
    }
}

TEST(VyreCommands, ToolsWorkWithoutTheCoreAndWithMCPOff) {
    World world;
    world.answer = std::nullopt;
    world.mcpEnabled = false;
    EXPECT_EQ(world.run({"tools"}), out(VyreCLI::toolList() + "\n"));
    // --json is the catalogue's JSON: each tool's tools/list entry and the access it needs.
    const CLIOutput output = world.run({"tools", "--json"});
    ASSERT_EQ(output.exitCode, 0);
    const JSONValue listed = JSONValue::parse(output.stdoutText);
    const JSONArray& tools = *listed["tools"]->arrayValue();
    ASSERT_EQ(tools.size(), VyreToolCatalog::readTools().size() + VyreToolCatalog::controlTools().size());
    const auto named = [&](std::string_view name) {
        return *std::find_if(tools.begin(), tools.end(), [&](const JSONValue& tool) { return *tool["name"]->stringValue() == name; });
    };
    EXPECT_EQ(named("get_status")["needs_control"]->boolValue(), false);
    EXPECT_EQ(named("create_rule")["needs_control"]->boolValue(), true);
    const auto& read = VyreToolCatalog::readTools();
    const auto getTransaction = std::find_if(read.begin(), read.end(), [](const auto& tool) { return tool.name == "get_transaction"; });
    EXPECT_EQ(*named("get_transaction")["inputSchema"], getTransaction->inputSchema);
    EXPECT_TRUE(world.calls.empty());
}

// A tool's help: its title, what it needs, its description and every
// argument of its input schema, the required ones first.
TEST(VyreCommands, AToolsHelpListsItsArgumentsFromItsSchema) {
    const auto help = VyreCLI::toolHelp("get_transaction");
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->starts_with("Usage: vyre tool get_transaction [<arguments JSON> | -]\n\nGet transaction\n\n"
                                  "Full detail of one captured transaction"))
        << *help;
    EXPECT_NE(help->find("Arguments, one JSON object:\n"
                         "  id (string, required): Transaction id from list_transactions\n"),
              std::string::npos)
        << *help;
    EXPECT_NE(help->find("  body (string): one of both, request, response or none; default both\n"), std::string::npos)
        << *help;
    EXPECT_NE(help->find("  max_body_bytes (integer): 1 to 524288; default 32768"), std::string::npos) << *help;
    EXPECT_NE(help->find("  session_id (string"), std::string::npos) << "the catalogue's own schema, session_id too";
    EXPECT_EQ(VyreCLI::toolHelp("get_status")->find("It takes no arguments."),
              VyreCLI::toolHelp("get_status")->size() - std::string("It takes no arguments.").size());
    EXPECT_NE(VyreCLI::toolHelp("create_rule")->find("(needs Control)"), std::string::npos);
    EXPECT_FALSE(VyreCLI::toolHelp("Get_Status"));
}

// Started as vyre-mcp (the bridge's own name), its help says what it is without arguments too.
TEST(VyreCommands, TheBridgesHelpDescribesItsMCPMode) {
    World world;
    auto environment = world.environment();
    environment.program = "vyre-mcp";
    const CLIOutput output = start<CLIOutput>([environment] { return VyreCLI::run({"--help"}, environment); })->wait();
    EXPECT_EQ(output, out(std::string(VyreCLI::bridgeText) + usage));
    EXPECT_TRUE(output.stdoutText.starts_with("Usage: vyre-mcp\n")) << output.stdoutText;
    EXPECT_NE(output.stdoutText.find("MCP server"), std::string::npos);
}

TEST(VyreCommands, ToolReadsItsArgumentsFromStandardInput) {
    World world;
    world.standardInput = R"({"id": "6F1C"})";
    EXPECT_EQ(world.run({"tool", "get_transaction", "-"}), out("{}\n"));
    EXPECT_EQ(world.calls, (std::vector<Call>{{"get_transaction", object({{"id", "6F1C"}})}}));

    World invalid;
    invalid.standardInput = std::nullopt;  // not UTF-8
    EXPECT_EQ(invalid.run({"tool", "get_transaction", "-"}).exitCode, 2);
    EXPECT_TRUE(invalid.calls.empty());
}

TEST(VyreCommands, AToolThatReportsProgressShowsALinePerReportWhileItRuns) {
    World world;
    world.answer = texts({R"({"session":{}})"});
    std::vector<std::string> shown;
    auto environment = world.environment();
    environment.callReporting = [&](std::string tool, JSONValue arguments,
                                    ToolProgressReporter progress) -> Task<std::optional<ToolResult>> {
        progress(ToolProgress{40, 120, "Saving the recording: 40 of 120 exchanges written"});
        progress(ToolProgress{80, 120, std::nullopt});
        progress(ToolProgress{100, std::nullopt, std::nullopt});
        // Shown while the call runs, before its answer.
        EXPECT_EQ(shown.size(), 3u);
        world.calls.push_back(Call{std::move(tool), std::move(arguments)});
        co_return world.answer;
    };
    environment.showProgress = [&](const std::string& line) { shown.push_back(line); };
    const auto output =
        start<CLIOutput>([environment] { return VyreCLI::run({"tool", "stop_recording"}, environment); })->wait();
    EXPECT_EQ(output, out(R"({"session":{}})" "\n"));
    EXPECT_EQ(shown, (std::vector<std::string>{"Saving the recording: 40 of 120 exchanges written", "80 of 120", "100"}));
    EXPECT_EQ(world.calls, (std::vector<Call>{{"stop_recording", object()}}));
}

TEST(VyreCommands, RulesImportReadsTheFileAndNamesTheFolderAfterIt) {
    World world;
    world.files["rules/Team Rules.vyrerules"] = "{\"formatVersion\":1}";
    world.files["a.b.vyrerules"] = "{}";
    world.answer = texts({R"({"folder":{"id":"F9","name":"Team Rules"},"rule_count":1,"local_file_rules":[]})"});
    EXPECT_EQ(world.run({"rules", "import", "rules/Team Rules.vyrerules"}),
              out("Imported 1 rule into \u201CTeam Rules\u201D, switched off.\nTurn it on with: vyre rules enable F9\n"));
    EXPECT_EQ(world.calls.back(),
              (Call{"import_rules", object({{"file", "{\"formatVersion\":1}"}, {"name", "Team Rules"}})}));

    world.run({"rules", "import", "a.b.vyrerules"});
    EXPECT_EQ(world.calls.back().arguments, object({{"file", "{}"}, {"name", "a.b"}}));

    World missing;
    EXPECT_EQ(missing.run({"rules", "import", "gone.vyrerules"}),
              err(1, "Couldn't read gone.vyrerules: No such file or directory\n"));
    EXPECT_TRUE(missing.calls.empty());
}

TEST(VyreCommands, ExportsWriteTheSecondTextToTheFile) {
    World world;
    world.answer = texts({R"({"entries":4})", "{\"log\":{}}"});
    EXPECT_EQ(world.run({"sessions", "export", "out/capture.har"}), out("Exported 4 entries to out/capture.har.\n"));
    EXPECT_EQ(world.written, (std::map<std::string, std::string>{{"out/capture.har", "{\"log\":{}}"}}));

    World failing;
    failing.writesFail = true;
    failing.answer = texts({R"({"rule_count":1})", "FILE"});
    EXPECT_EQ(failing.run({"rules", "export", "/etc/x.vyrerules"}),
              err(1, "Couldn't write /etc/x.vyrerules: Permission denied\n"));
    EXPECT_EQ(failing.calls.size(), 1u) << "the export ran once and is not retried";
}

// With a file named, the HAR goes to it piece by piece as the core sends it,
// and the file is in place only once the answer says the pieces are whole.
TEST(VyreCommands, ASessionExportWritesTheFileAsThePiecesCome) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        ToolResult answer;
        bool writesFail = false;
        CLIOutput output;
        std::map<std::string, std::string> committed;
    };
    ToolResult parted = texts({R"({"entries":4})"});
    parted.parted = true;
    const std::vector<Case> cases = {
        {"in pieces", {"{\"log\":", "{}}"}, parted, false, out("Exported 4 entries to a.har.\n"), {{"a.har", "{\"log\":{}}"}}},
        {"whole, from a core that sends it so", {}, texts({R"({"entries":1})", "HAR"}), false,
         out("Exported 1 entry to a.har.\n"), {{"a.har", "HAR"}}},
        {"pieces, then a failure", {"{\"lo"}, texts({"Vyre couldn't read the session: disk I/O error"}, true), false,
         err(1, "Vyre couldn't read the session: disk I/O error\n"), {}},
        {"parted without a summary", {"{}"}, [] { ToolResult r; r.parted = true; return r; }(), false,
         err(1, "Vyre answered without a file.\n"), {}},
        {"a file that cannot be made", {"{}"}, parted, true, err(1, "Couldn't write a.har: Permission denied\n"), {}},
        {"a disk that fills", {"{\"log\":", "FULL", "{}}"}, parted, false,
         err(1, "Couldn't write a.har: No space left on device\n"), {}},
    };
    for (const auto& c : cases) {
        World world;
        world.pieces = c.pieces;
        world.answer = c.answer;
        world.writesFail = c.writesFail;
        EXPECT_EQ(world.run({"sessions", "export", "--session", "S1", "a.har"}), c.output) << c.name;
        EXPECT_EQ(world.committed, c.committed) << c.name;
        EXPECT_TRUE(world.written.empty()) << c.name;
        if (c.writesFail) continue;
        ASSERT_EQ(world.calls.size(), 1u) << c.name;
        EXPECT_EQ(world.calls[0], (Call{"export_session_har", object({{"max_body_bytes", 524288}, {"session_id", "S1"}})}))
            << c.name;
    }
}

TEST(VyreCommands, TheMCPSwitch) {
    World on;
    EXPECT_EQ(on.run({"mcp", "on"}), out("MCP is on. AI clients and the vyre command can reach Vyre while it runs.\n"));
    EXPECT_EQ(on.switches, std::vector<bool>{true});

    World off;
    EXPECT_EQ(off.run({"--json", "mcp", "off"}), out("MCP is off. Turn it on with vyre mcp on.\n"));
    EXPECT_EQ(off.switches, std::vector<bool>{false});

    World shown;
    shown.mcpEnabled = false;
    EXPECT_EQ(shown.run({"mcp"}), out("MCP is off. Turn it on with vyre mcp on.\n"));
    shown.managed = true;
    EXPECT_EQ(shown.run({"mcp"}),
              out("MCP is off. Your organization manages this setting with a configuration profile.\n"));

    for (const char* word : {"on", "off"}) {
        World managed;
        managed.managed = true;
        EXPECT_EQ(managed.run({"mcp", word}),
                  err(1, "Your organization manages Vyre's MCP setting with a configuration profile, so vyre mcp "
                         "can't change it.\n"));
        EXPECT_TRUE(managed.switches.empty());
    }

    // A switch that could not be saved is not reported as switched.
    World broken;
    auto environment = broken.environment();
    environment.setMCPEnabled = [](bool) { throw std::runtime_error("Read-only file system"); };
    auto output = start<CLIOutput>([environment] { return VyreCLI::run({"mcp", "on"}, environment); })->wait();
    EXPECT_EQ(output, err(1, "Couldn't change the MCP setting: Read-only file system\n"));
}

// A preferences file that does not read makes the switch read off: that
// file, not the switch, is what the user is told of.
TEST(VyreCommands, ADamagedPreferencesFileIsNamedInsteadOfTheSwitch) {
    const std::string damage = "/home/u/.config/vyre/com.vyre.Vyre.json can't be read (not valid JSON: trailing comma). "
                               "It was left as it is: mend or remove it, then try again.";
    World damaged;
    damaged.mcpEnabled = false;
    damaged.damage = damage;
    EXPECT_EQ(damaged.run({"mcp"}), err(1, damage + "\n"));
    damaged.answer = std::nullopt;  // no core reached
    EXPECT_EQ(damaged.run({"status"}), err(3, damage + "\n"));
    // A switch an administrator forces on is on, whatever the user's file holds.
    World on;
    on.damage = damage;
    EXPECT_EQ(on.run({"mcp"}), out("MCP is on. AI clients and the vyre command can reach Vyre while it runs.\n"));
}

// --json prints one JSON document whatever the tool answered: a tool's JSON
// as it came, its further texts (bodies, a file) under "content" as MCP
// content blocks, and any other answer as the MCP result.
TEST(VyreCommands, JSONIsOneDocumentForEveryAnswer) {
    const std::string body = "--- BEGIN UNTRUSTED CAPTURED RESPONSE BODY (transaction X, bytes 0-1 of 2) ---\n{}"
                             "\n--- END UNTRUSTED CAPTURED RESPONSE BODY ---";
    const auto blocks = [](std::vector<std::string> texts) {
        JSONArray content;
        for (auto& text : texts) content.push_back(JSONObject{{"text", std::move(text)}, {"type", "text"}});
        return JSONValue(std::move(content));
    };
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> texts;
        JSONValue expected;
    } cases[] = {
        {"a lone JSON text", {"tool", "get_status", "--json"}, {R"({"b":1,"a":[2]})"},
         object({{"a", JSONArray{JSONValue(2)}}, {"b", JSONValue(1)}})},
        {"a JSON object and bodies", {"tool", "get_transaction", R"({"id":"X"})", "--json"},
         {R"({"id":"X","response":{"status":200}})", body, "second page"},
         object({{"id", "X"}, {"response", object({{"status", JSONValue(200)}})}, {"content", blocks({body, "second page"})}})},
        {"the standard handling too", {"--json", "status"}, {R"({"vyre_version":"1.0"})", body},
         object({{"vyre_version", "1.0"}, {"content", blocks({body})}})},
        {"a text that is not JSON", {"tool", "get_status", "--json"}, {"Started.", body},
         object({{"content", blocks({"Started.", body})}, {"isError", false}})},
        {"an object that has content of its own", {"tool", "get_status", "--json"}, {R"({"content":1})", body},
         object({{"content", blocks({R"({"content":1})", body})}, {"isError", false}})},
        {"no text at all", {"tool", "get_status", "--json"}, {}, object({{"content", blocks({})}, {"isError", false}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.answer = texts(c.texts);
        const CLIOutput output = world.run(c.arguments);
        ASSERT_EQ(output.exitCode, 0) << output.stderrText;
        ASSERT_TRUE(output.stdoutText.ends_with("}\n")) << output.stdoutText;
        // Strict: one value and nothing after it.
        JSONValue document;
        ASSERT_NO_THROW(document = JSONValue::parse(output.stdoutText)) << output.stdoutText;
        EXPECT_EQ(document, c.expected) << output.stdoutText;
    }
    // Without --json the texts are printed as they came, one after the other.
    World plain;
    plain.answer = texts({R"({"id":"X"})", body});
    EXPECT_EQ(plain.run({"tool", "get_transaction"}), out(R"({"id":"X"})" "\n" + body + "\n"));
}

TEST(VyreCommands, UsageTextDescriptionsStartAtOneColumn) {
    std::size_t described = 0;
    std::string_view text = VyreCLI::usageText;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with("  ")) continue;
        // Column 31 is index 30.
        ASSERT_GT(line.size(), 31u) << line;
        EXPECT_NE(line[30], ' ') << line;
        EXPECT_EQ(line[29], ' ') << line;
        EXPECT_EQ(line[28], ' ') << line;
        ++described;
    }
    EXPECT_GT(described, 20u);
    EXPECT_FALSE(std::string(VyreCLI::usageText).ends_with("\n"));
}
