// The readable text of each tool answer, from its JSON alone.

#include <gtest/gtest.h>

#include "VyreMCPBridge/CLI/VyreCLI.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"

using namespace vyre;

namespace {

using Render = std::function<std::optional<std::string>(const JSONValue&)>;

struct RenderCase {
    std::string json;
    std::optional<std::string> text;
};

void check(const Render& render, const std::vector<RenderCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(render(JSONValue::parse(c.json)), c.text) << c.json;
    }
}

}  // namespace

TEST(VyreRendering, Status) {
    check(VyreCLI::renderStatus,
          {
              {R"({})", std::nullopt},
              {R"({"vyre_version":2})", std::nullopt},
              {R"([1])", std::nullopt},
              {R"({"vyre_version":"1.0"})", "Vyre 1.0"},
              {R"({"vyre_version":"1.0","proxy":{"running":false,"endpoint":"10.0.0.2:9090"}})",
               "Vyre 1.0\nProxy: stopped"},
              {R"({"vyre_version":"1.0","proxy":null})", "Vyre 1.0\nProxy: stopped"},
              {R"({"vyre_version":"1.0","proxy":{"running":true}})", "Vyre 1.0\nProxy: running"},
              {R"({"vyre_version":"1.0","proxy":{"running":1,"endpoint":"a:1"}})", "Vyre 1.0\nProxy: stopped"},
              {R"({"vyre_version":"1.0","proxy":{"running":true,"endpoint":"192.168.1.20:9090"}})",
               "Vyre 1.0\nProxy: running at 192.168.1.20:9090"},
              // IPv6 hosts are shown in brackets, whether or not the answer had them.
              {R"({"vyre_version":"1.0","proxy":{"running":true,"endpoint":"[::1]:9090"}})",
               "Vyre 1.0\nProxy: running at [::1]:9090"},
              {R"({"vyre_version":"1.0","proxy":{"running":true,"endpoint":"fe80::1:9090"}})",
               "Vyre 1.0\nProxy: running at [fe80::1]:9090"},
              {R"({"vyre_version":"1.0","capture":{"transactions":1,"paused":true,"recording":true}})",
               "Vyre 1.0\nCapture: 1 transaction, paused, recording"},
              // A port that is not the first, and what a recording did not store, each under its line.
              {R"({"vyre_version":"1.0","proxy":{"running":true,"endpoint":"127.0.0.1:9091","port_note":"Port 9090 was taken."},)"
               R"("capture":{"transactions":3,"recording":true,"recording_notice":"The disk is full."}})",
               "Vyre 1.0\nProxy: running at 127.0.0.1:9091\n  Port 9090 was taken.\nCapture: 3 transactions, recording\n"
               "  The disk is full."},
              {R"({"vyre_version":"1.0","proxy":{"running":false,"port_note":"Port 9090 was taken."}})",
               "Vyre 1.0\nProxy: stopped"},
              // The capture's memory against its budget, and what it released to stay within it.
              {R"({"vyre_version":"1.0","capture":{"transactions":2,"memory":{"used_bytes":734003,"budget_bytes":8388608,)"
               R"("released_exchanges":0,"released_since":null}}})",
               "Vyre 1.0\nCapture: 2 transactions\nCapture memory: 0.7 MiB of 8.0 MiB"},
              {R"({"vyre_version":"1.0","capture":{"transactions":2,"memory":{"used_bytes":1073741824,)"
               R"("budget_bytes":1073741824,"released_exchanges":9},"memory_notice":"Vyre released the 9 oldest."}})",
               "Vyre 1.0\nCapture: 2 transactions\nCapture memory: 1024 MiB of 1024 MiB\n  Vyre released the 9 oldest."},
              {R"({"vyre_version":"1.0","capture":{"memory":{"used_bytes":5}}})",
               "Vyre 1.0\nCapture: 0 transactions\nCapture memory: 0.0 MiB"},
              {R"({"vyre_version":"1.0","capture":{},"breakpoints":{"paused":0}})",
               "Vyre 1.0\nCapture: 0 transactions\nPaused at breakpoints: 0"},
              {R"({"vyre_version":"1.0","capture":{"transactions":2.0,"latest_transaction_id":"AB"},)"
               R"("breakpoints":{"paused":"3"},"proxy":{"running":true,"endpoint":"127.0.0.1:9090"}})",
               "Vyre 1.0\nProxy: running at 127.0.0.1:9090\nCapture: 2 transactions\nLatest transaction: AB"},
          });
}

TEST(VyreRendering, Traffic) {
    check(VyreCLI::renderTraffic,
          {
              {R"({"transactions":{}})", std::nullopt},
              {R"({"transactions":[],"next_before":"X"})", "No matching traffic."},
              {R"({"transactions":[)"
               R"({"method":"GET","status":200,"duration_ms":250,"url":"https://a.example/x","id":"A1"},)"
               R"({"method":"DELETE","state":"failed","duration_ms":3.5,"url":"https://b.example/","id":"B2"},)"
               R"({"status":404,"duration_ms":1200},)"
               // A tunnel the proxy answered before its target refused it: failed, not 200.
               R"({"method":"CONNECT","status":200,"state":"failed","duration_ms":4,"url":"https://c.example:443","id":"C3"})"
               R"(],"next_before":"B2"})",
               "GET         200   250 ms  https://a.example/x  A1\n"
               "DELETE   failed        \u2014  https://b.example/  B2\n"
               // Empty cells keep their separators: only filling never trails.
               "            404  1200 ms    \n"
               "CONNECT  failed     4 ms  https://c.example:443  C3\n"
               "More: vyre traffic --before B2"},
          });
}

TEST(VyreRendering, Rules) {
    check(VyreCLI::renderRules,
          {
              {R"({"space":"Personal"})", std::nullopt},
              {R"({"rules":[]})", "Space: ? (breakpoints disarmed)\nNo rules."},
              {R"({"space":"Work","breakpoints_armed":true,)"
               R"("folders":[{"id":"F1","name":"Login"},{"id":"F1","name":"Shadowed"},{"name":"No id"}],)"
               R"("rules":[)"
               R"({"id":"R1","kind":"map_local","name":"Mock","enabled":true,"applies":false,"folder_id":"F1","summary":"GET /login"},)"
               R"({"id":"R2","kind":"rewrite","name":"Strip","enabled":true,"folder_id":"F9","summary":"headers"},)"
               R"({"id":"R3","kind":"websocket","name":"Other","enabled":"yes"},)"
               R"({"id":"R4","kind":"breakpoint","enabled":true,"applies":null})"
               R"(]})",
               "Space: Work (breakpoints armed)\n"
               "on (folder off)  Map Local   Mock [Login]  GET /login  R1\n"
               "on               Rewrite     Strip  headers  R2\n"
               "off              websocket   Other    R3\n"
               "on               Breakpoint      R4"},
          });
}

TEST(VyreRendering, RuleSwitchImportAndExport) {
    auto on = [](const JSONValue& value) { return VyreCLI::renderRuleSwitch(value, true); };
    auto off = [](const JSONValue& value) { return VyreCLI::renderRuleSwitch(value, false); };
    check(on, {{R"({"rule":{"name":"Mock"}})", "Turned on \u201CMock\u201D."},
               {R"({"folder":{"name":"Login"}})", "Turned on \u201CLogin\u201D."},
               {R"({"rule":{"id":"R1"},"folder":{"name":"Login"}})", std::nullopt},
               {R"({})", std::nullopt}});
    check(off, {{R"({"folder":{"name":"Login"}})", "Turned off \u201CLogin\u201D."}});

    check(VyreCLI::renderRulesImport,
          {
              {R"({"rule_count":1})", std::nullopt},
              {R"({"folder":{"id":"F1","name":"Team"},"rule_count":"1"})", std::nullopt},
              {R"({"folder":{"id":"F1","name":"Team"},"rule_count":1,"local_file_rules":[3,null]})",
               "Imported 1 rule into \u201CTeam\u201D, switched off.\nTurn it on with: vyre rules enable F1"},
              {R"({"folder":{},"rule_count":3,"local_file_rules":["A",1,"B"]})",
               "Imported 3 rules into \u201C\u201D, switched off.\n"
               "These Map Local rules answer from a file that may not be on this Mac: A, B"},
          });

    const JSONValue summary = JSONValue::parse(R"({"rule_count":1,"folder_count":2})");
    const JSONValue noFolders = JSONValue::parse(R"({"rule_count":5,"folder_count":0})");
    EXPECT_EQ(VyreCLI::renderRulesExport(&summary, "r.vyrerules"), "Exported 1 rule and 2 folders to r.vyrerules.");
    EXPECT_EQ(VyreCLI::renderRulesExport(&noFolders, "./r"), "Exported 5 rules to ./r.");
    EXPECT_EQ(VyreCLI::renderRulesExport(nullptr, "r"), "Exported 0 rules to r.");
    EXPECT_EQ(VyreCLI::renderSessionExport(nullptr, "a.har"), "Exported 0 entries to a.har.");
}

TEST(VyreRendering, Sessions) {
    check(VyreCLI::renderSessions,
          {
              {R"({"sessions":null})", std::nullopt},
              {R"({"sessions":[],"recording":null})", "No saved sessions."},
              {R"({"sessions":[],"recording":{"id":"R","name":"Now","transactions":1}})",
               "Now  recording now  1 transaction  R"},
              {R"({"sessions":[{"id":"S1","name":"Login bug","kind":"snapshot","transactions":12},)"
               R"({"id":"S2","name":"Run","kind":"recording"}]})",
               "Login bug  snapshot   12 transactions  S1\n"
               "Run        recording  0 transactions  S2"},
          });
}

TEST(VyreRendering, TableLayout) {
    // Widths count characters as people see them; the last column is never filled.
    EXPECT_EQ(VyreCLI::table({{"é", "—", "x"}, {"abc", "10", "long cell"}}, {1}, {}),
              (std::vector<std::string>{"é     —  x", "abc  10  long cell"}));
    EXPECT_EQ(VyreCLI::table({{"a", "b"}, {"ccc", "dddd"}}, {1}, {}), (std::vector<std::string>{"a       b", "ccc  dddd"}));
    EXPECT_EQ(VyreCLI::table({{"a", "bb", "c"}, {"aa", "b", "c"}}, {}, {1}),
              (std::vector<std::string>{"a   bb  c", "aa  b   c"}));
    EXPECT_TRUE(VyreCLI::table({}, {}, {}).empty());
}

TEST(VyreRendering, ToolListShowsEveryToolWithItsMarks) {
    const std::string text = VyreCLI::toolList();
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const auto& read = VyreToolCatalog::readTools();
    const auto& control = VyreToolCatalog::controlTools();
    ASSERT_EQ(lines.size(), read.size() + control.size());
    EXPECT_TRUE(lines[0].starts_with(read[0].name + " "));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& tool = i < read.size() ? read[i] : control[i - read.size()];
        EXPECT_TRUE(lines[i].starts_with(tool.name)) << lines[i];
        EXPECT_EQ(lines[i].find("(Control)") != std::string::npos, i >= read.size()) << lines[i];
        EXPECT_EQ(lines[i].find("(full tool set)") != std::string::npos,
                  VyreToolCatalog::fullToolSetOnly().contains(tool.name))
            << lines[i];
        EXPECT_FALSE(lines[i].ends_with(" ")) << lines[i];
    }
}
