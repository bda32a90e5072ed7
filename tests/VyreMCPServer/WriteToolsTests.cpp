#include <gtest/gtest.h>

#include <functional>

#include "ControlTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const std::string kStartNote =
    "Only the Vyre listener started; the Mac's system proxy is unchanged. Clients that already point at this endpoint "
    "(simulators, devices, curl -x, apps configured for it) are captured now. Ask the user to turn on the system proxy "
    "in Vyre for everything else.";
const std::string kHostText =
    "`host` is required: a host name without scheme, port or path, like api.example.com, or *.example.com for a "
    "domain and all its subdomains.";

std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

// The session object of the fake's recordings and snapshots.
std::string sessionText(const std::string& name, const std::string& kind, int count, bool completed,
                        const std::string& tags = "[]") {
    return R"({"completed_at":)" + (completed ? inQuotes("2024-05-01T10:01:30.250Z") : std::string("null")) +
           R"(,"device":null,"environment":null,"id":"00000000-0000-0000-0000-0000000001F5","kind":")" + kind +
           R"(","name":")" + name + R"(","notes":null,"pinned":false,"rules":2,"started_at":"2024-05-01T10:00:00.000Z",)" +
           R"("tags":)" + tags + R"(,"transactions":)" + std::to_string(count) + "}";
}

struct WriteCase {
    const char* title;
    std::string tool;
    std::string arguments;
    std::string text;  // the one text of the result
    bool isError = false;
    std::vector<std::string> changes = {};
    std::function<void(FakeControl&)> setUp = nullptr;
};

}  // namespace

// Each direct write tool over the fake control port: its answer, its
// argument, gate and port failures, and the change it asked for.
TEST(WriteTools, EveryDirectToolAnswersAndFailsWithItsTexts) {
    const std::string p100 = idText(100);
    const std::vector<WriteCase> cases = {
        {"create_rule: a trimmed breakpoint without pattern", "create_rule", R"({"kind":"breakpoint","name":"  Pause  "})",
         R"({"rule":{"applies":true,"enabled":true,"folder_id":null,"id":")" + p100 +
             R"(","kind":"breakpoint","match":{"method":null,"mode":"glob","pattern":null},"name":"Pause",)"
             R"("pause_request":true,"pause_response":false,"summary":"ANY any URL → pause request","via_mcp":false}})",
         false, {"createRule Pause by Claude Code"}},
        {"create_rule: a host the list does not cover is warned about", "create_rule",
         R"({"kind":"map_local","name":"Mock","match_pattern":"https://shop.test/api/*","body":"{}","status":201,)"
         R"("method":" post "})",
         R"({"rule":{"applies":true,"body":"{}","body_truncated":false,"content_type":null,"enabled":true,)"
         R"("folder_id":null,"headers":[],"id":")" + p100 +
             R"(","kind":"map_local","match":{"method":"POST","mode":"glob","pattern":"https://shop.test/api/*"},)"
             R"("name":"Mock","source":"inline_body","status":201,)"
             R"~("summary":"POST https://shop.test/api/* → responds 201 (inline body)","via_mcp":false},)~"
             R"("warning":"Vyre doesn't inspect shop.test, so this rule won't apply to its traffic yet. Call )"
             R"(inspect_host with shop.test first."})",
         false, {"createRule Mock by Claude Code"}},
        {"create_rule: a wildcard entry covers the host", "create_rule",
         R"({"kind":"breakpoint","name":"B","match_pattern":"api.example.com/v1/*","pause_response":true})",
         R"({"rule":{"applies":true,"enabled":true,"folder_id":null,"id":")" + p100 +
             R"(","kind":"breakpoint","match":{"method":null,"mode":"glob","pattern":"api.example.com/v1/*"},)"
             R"("name":"B","pause_request":true,"pause_response":true,)"
             R"("summary":"ANY api.example.com/v1/* → pause request and response","via_mcp":false}})",
         false, {"createRule B by Claude Code"}, [](FakeControl& c) { c.hosts = {"*.example.com"}; }},
        {"create_rule: the stored rule is shown with the inventory's facts", "create_rule",
         R"({"kind":"rewrite","name":"CORS","actions":[{"type":"add_header","phase":"response",)"
         R"("header_name":"Access-Control-Allow-Origin","header_value":"*"}]})",
         R"({"rule":{"actions":[{"header_name":"Access-Control-Allow-Origin","header_value":"*","phase":"response",)"
         R"("type":"add_header"}],"applies":false,"enabled":true,"folder_id":")" + idText(7) + R"(","id":")" + p100 +
             R"(","kind":"rewrite","match":{"method":null,"mode":"glob","pattern":null},"name":"CORS",)"
             R"~("summary":"ANY any URL → 1 action: add header Access-Control-Allow-Origin (response)","via_mcp":true}})~",
         false, {"createRule CORS by Claude Code"},
         [](FakeControl& c) {
             c.inventory.agentRuleIDs = {id(100)};
             c.inventory.inactiveRuleIDs = {id(100)};
             c.inventory.ruleFolderIDs = {{id(100), id(7)}};
         }},
        {"create_rule: arguments are read before the gate", "create_rule", R"({"kind":"Breakpoint","name":"x"})",
         "`kind` must be one of: breakpoint, map_local, rewrite.", true, {}, [](FakeControl& c) { c.allows = false; }},
        {"create_rule: the gate", "create_rule", R"({"kind":"breakpoint","name":"x"})", kControlOffText, true, {},
         [](FakeControl& c) { c.allows = false; }},
        {"create_rule: the port's failure passes unchanged", "create_rule", R"({"kind":"breakpoint","name":"x"})",
         "Vyre couldn't save the change: disk full", true, {},
         [](FakeControl& c) { c.failure = "Vyre couldn't save the change: disk full"; }},

        {"create_map_local_from_transaction: overrides and matches left", "create_map_local_from_transaction",
         R"({"id":")" + lowercaseID(idText(7)) +
             R"(","status":404,"body":"gone","headers":[["X-Mock","1"]],"match_limit":3,"content_type":null})",
         R"({"rule":{"applies":true,"body":"gone","body_truncated":false,"content_type":"application/json",)"
         R"("enabled":true,"folder_id":null,"headers":[["X-Mock","1"]],"id":")" + idText(101) +
             R"(","kind":"map_local","match":{"method":null,"mode":"glob","pattern":"https://api.example.com/v1/items"},)"
             R"("match_limit":3,"matches_left":3,"name":"GET /v1/items","source":"inline_body","status":404,)"
             R"("summary":"ANY https://api.example.com/v1/items → responds 404 (application/json, inline body) · 3 of 3 )"
             R"(left","via_mcp":false}})",
         false, {"createMapLocal " + idText(7) + " by Claude Code"}},
        {"create_map_local_from_transaction: status range", "create_map_local_from_transaction",
         R"({"id":")" + idText(7) + R"(","status":700})", "`status` must be an integer from 100 to 599.", true},
        {"create_map_local_from_transaction: match_limit range", "create_map_local_from_transaction",
         R"({"id":")" + idText(7) + R"(","match_limit":0})", "`match_limit` must be an integer from 1 to 999.", true},
        {"create_map_local_from_transaction: a header value that would split the head",
         "create_map_local_from_transaction", R"({"id":")" + idText(7) + R"(","headers":[["X-A","1\r\nSet-Cookie: a=b"]]})",
         "`headers` must be a list of [name, value] string pairs.", true},
        {"create_map_local_from_transaction: the id is required", "create_map_local_from_transaction", "{}",
         "`id` is required: pass a transaction id from list_transactions.", true},

        {"set_rule_enabled: a folder id switches the folder", "set_rule_enabled",
         R"({"id":")" + idText(7) + R"(","enabled":false})",
         R"({"folder":{"agent_changes":true,"enabled":false,"id":")" + idText(7) +
             R"(","name":"Agent changes","parent_id":null}})",
         false, {"updateFolder " + idText(7) + " off by Claude Code"}},
        {"set_rule_enabled: a rule id switches the rule", "set_rule_enabled",
         R"({"id":")" + idText(3) + R"(","enabled":false})",
         R"({"rule":{"applies":false,"enabled":false,"folder_id":null,"id":")" + idText(3) +
             R"(","kind":"breakpoint","match":{"method":null,"mode":"glob","pattern":"api.example.com/*"},)"
             R"("name":"Orders","pause_request":true,"pause_response":false,)"
             R"("summary":"ANY api.example.com/* → pause request","via_mcp":false}})",
         false, {"setRuleEnabled " + idText(3) + " off by Claude Code"}},
        {"set_rule_enabled: enabled is required", "set_rule_enabled", R"({"id":")" + idText(3) + R"(","enabled":null})",
         "`enabled` is required: true or false.", true},
        {"set_rule_enabled: an unknown id", "set_rule_enabled", R"({"id":")" + idText(9) + R"(","enabled":true})",
         "No rule in the active Space has id " + idText(9) + ". Call list_rules for current ids.", true,
         {"setRuleEnabled " + idText(9) + " on by Claude Code"}},

        {"delete_rule: rendered without the inventory", "delete_rule", R"({"id":")" + idText(3) + R"("})",
         R"({"deleted":{"applies":true,"enabled":true,"folder_id":null,"id":")" + idText(3) +
             R"(","kind":"breakpoint","match":{"method":null,"mode":"glob","pattern":"api.example.com/*"},)"
             R"("name":"Orders","pause_request":true,"pause_response":false,)"
             R"("summary":"ANY api.example.com/* → pause request","via_mcp":false}})",
         false, {"deleteRule " + idText(3) + " by Claude Code"},
         [](FakeControl& c) { c.inventory.agentRuleIDs = {id(3)}; }},
        {"delete_rule: not an id", "delete_rule", R"({"id":"x"})", "`id` must be a rule id from list_rules.", true},

        {"set_breakpoints_armed", "set_breakpoints_armed", R"({"armed":true})", R"({"breakpoints_armed":true})", false,
         {"arm by Claude Code"}},
        {"set_breakpoints_armed: null is absent", "set_breakpoints_armed", R"({"armed":null})",
         "`armed` is required: true or false.", true},
        {"set_breakpoints_armed: not a Boolean", "set_breakpoints_armed", R"({"armed":"yes"})",
         "`armed` must be true or false.", true},
        {"start_proxy", "start_proxy", "", R"({"endpoint":"127.0.0.1:9090","note":)" + inQuotes(kStartNote) + R"(,"running":true})",
         false, {"startProxy by Claude Code"}},
        // The first port was taken: the answer says whose it may be and where to go instead.
        {"start_proxy: the next port", "start_proxy", "",
         R"({"endpoint":"127.0.0.1:9091","note":)" + inQuotes(kStartNote) +
             R"(,"port_note":"Port 9090 was taken, so this proxy listens on 127.0.0.1:9091. On a shared machine port )"
             R"(9090 may be another user's proxy: point your clients at 127.0.0.1:9091 and download the root )"
             R"(certificate from http://127.0.0.1:9091/ca.pem, not from port 9090.","running":true})",
         false, {"startProxy by Claude Code"},
         [](FakeControl& c) {
             c.endpoint = "127.0.0.1:9091";
             c.takenPort = 9090;
         }},
        {"start_proxy: the port's failure", "start_proxy", "{}", "Vyre couldn't start the proxy: port in use", true, {},
         [](FakeControl& c) { c.failure = "Vyre couldn't start the proxy: port in use"; }},
        {"stop_proxy", "stop_proxy", "{}", R"({"running":false})", false, {"stopProxy by Claude Code"}},
        {"stop_proxy: the gate", "stop_proxy", "{}", kControlOffText, true, {}, [](FakeControl& c) { c.allows = false; }},
        {"set_capture_paused", "set_capture_paused", R"({"paused":false})", R"({"capture_paused":false})", false,
         {"resume by Claude Code"}},
        {"set_capture_paused: paused is required", "set_capture_paused", "{}", "`paused` is required: true or false.",
         true},

        {"inspect_host: trimmed and lower-cased", "inspect_host", R"({"host":" \tAPI.Shop.TEST  "})",
         R"({"inspected_hosts":["api.example.com","api.shop.test"],"note":"Applies to new connections. A connection )"
         R"(the client already has open stays as it was."})",
         false, {"inspectHost api.shop.test by Claude Code"}},
        {"inspect_host: a wildcard domain", "inspect_host", R"({"host":"*.shop.test"})",
         R"({"inspected_hosts":["api.example.com","*.shop.test"],"note":"Applies to new connections. A connection )"
         R"(the client already has open stays as it was."})",
         false, {"inspectHost *.shop.test by Claude Code"}},
        {"inspect_host: not a string", "inspect_host", R"({"host":5})", "`host` must be a string.", true},
        {"inspect_host: empty", "inspect_host", R"({"host":""})", kHostText, true},
        {"inspect_host: with a scheme", "inspect_host", R"({"host":"https://shop.test"})", kHostText, true},
        {"inspect_host: with a port", "inspect_host", R"({"host":"shop.test:443"})", kHostText, true},
        {"inspect_host: the core's refusal", "inspect_host", R"({"host":"shop.test"})",
         "This needs the Vyre app, which isn't open. Open Vyre, then try again.", true, {},
         [](FakeControl& c) { c.failure = "This needs the Vyre app, which isn't open. Open Vyre, then try again."; }},

        {"start_recording", "start_recording", R"({"name":"Login","tags":["ios","beta"]})",
         R"({"recording":)" + sessionText("Login", "recording", 0, false, R"(["ios","beta"])") + "}", false,
         {"startRecording Login by Claude Code"}},
        {"start_recording: tags must be a list", "start_recording", R"({"tags":"ios"})", "`tags` must be an array.", true},
        {"start_recording: of strings", "start_recording", R"({"tags":[1]})", "`tags` must be a list of strings.", true},
        {"start_recording: already recording", "start_recording", "{}",
         "Vyre is already recording. Call stop_recording first.", true, {},
         [](FakeControl& c) { c.failure = "Vyre is already recording. Call stop_recording first."; }},
        {"stop_recording", "stop_recording", "{}", R"({"session":)" + sessionText("Checkout", "recording", 12, true) + "}",
         false, {"stopRecording by Claude Code"}},
        // Stored in part: the session as saved, with what was not, and a result that says it did not store everything.
        {"stop_recording: not everything stored", "stop_recording", "{}",
         R"({"session":)" +
             sessionText("Checkout", "recording", 12, true).insert(sessionText("Checkout", "recording", 12, true).find(R"("pinned")"),
                                                                   R"("notice":"3 were not stored.",)") +
             "}",
         true, {"stopRecording by Claude Code"}, [](FakeControl& c) { c.stopNotice = "3 were not stored."; }},
        {"save_snapshot: every live transaction", "save_snapshot", R"({"name":"Cart"})",
         R"({"session":)" + sessionText("Cart", "snapshot", 3, true) + "}", false,
         {"saveSnapshot 1 2 3 by Claude Code"}},
        {"save_snapshot: after the newest leaves nothing", "save_snapshot", R"({"after":")" + idText(3) + R"("})",
         "No captured transactions match, so there is nothing to save.", true},
        {"save_snapshot: the gate comes before the selection", "save_snapshot", R"({"filter":"nonsense==="})", kControlOffText,
         true, {}, [](FakeControl& c) { c.allows = false; }},
        {"save_snapshot: an unknown cursor", "save_snapshot", R"({"after":")" + idText(77) + R"("})",
         "Unknown cursor " + idText(77) +
             ": that transaction is no longer captured (the capture may have been cleared). Call get_status for a "
             "fresh latest_transaction_id.",
         true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto control = std::make_shared<FakeControl>();
        control->inventory.spaceName = "Personal";
        control->inventory.breakpoints = {breakpointRule(3, "Orders")};
        control->inventory.folders = {folderInfo(7, "Agent changes", true)};
        if (c.setUp) c.setUp(*control);
        auto snapshots = std::make_shared<ScriptedProvider>();
        snapshots->set(snapshotOf({exchange(1), exchange(2), exchange(3)}));

        const ToolResult result = runTool(MCPToolbox{snapshots, control}, c.tool, c.arguments);
        ASSERT_EQ(result.texts.size(), 1u);
        EXPECT_EQ(result.texts[0], c.text);
        EXPECT_EQ(result.isError, c.isError);
        EXPECT_FALSE(result.requiresApp);
        EXPECT_EQ(control->changes(), c.changes);
    }
}

TEST(WriteTools, WithoutAControlPortEveryWriteToolRefusesFirst) {
    auto snapshots = std::make_shared<ScriptedProvider>();
    for (const char* tool : {"create_rule", "delete_rule", "start_proxy", "inspect_host", "save_snapshot",
                             "resolve_breakpoint", "import_rules"}) {
        SCOPED_TRACE(tool);
        const ToolResult result = runTool(MCPToolbox{snapshots, nullptr}, tool, R"({"kind":5,"id":"x","host":7})");
        EXPECT_EQ(result.texts, std::vector<std::string>{kNoControlPortText});
        EXPECT_TRUE(result.isError);
    }
    EXPECT_EQ(MCPToolbox::writeToolIndex("create_rule"), 0u);
    EXPECT_EQ(MCPToolbox::writeToolIndex("import_rules"), 24u);
    EXPECT_EQ(MCPToolbox::writeToolIndex("list_rules"), MCPToolbox::writeToolCount);
}
