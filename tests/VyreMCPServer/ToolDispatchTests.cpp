#include <gtest/gtest.h>

#include <atomic>

#include "ControlTestSupport.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const std::string kFullToolSetOff =
    "This tool is in Vyre's full tool set, which is turned off. Ask the user to turn on \"Full tool set\" in Vyre › "
    "Settings › MCP, then call the tool again.";

// An app forwarding that counts what it is asked; `appAnswers` makes the app
// take every call it is offered.
struct Forwarding {
    std::shared_ptr<std::atomic<int>> offered = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);

    // `refusal`: the core's own reason when it declines, if any.
    AppForwarding make(bool appAnswers, bool runsInCore, std::optional<std::string> refusal = std::nullopt) const {
        auto offeredCount = offered;
        auto askedCount = asked;
        return AppForwarding{
            [offeredCount, appAnswers](std::string tool, JSONValue arguments, ToolClient) -> Task<std::optional<ToolResult>> {
                ++*offeredCount;
                if (!appAnswers) co_return std::nullopt;
                co_return ToolResult{{"app answered " + tool + " " + arguments.jsonString()}, false, false};
            },
            [askedCount, runsInCore](std::string) -> Task<bool> {
                ++*askedCount;
                co_return runsInCore;
            },
            [refusal](std::string) -> Task<std::optional<std::string>> { co_return refusal; },
        };
    }
};

struct DispatchCase {
    const char* title;
    std::string tool;
    std::string arguments;  // "" is JSON null
    std::string text;       // the first text, or its start when `prefix`
    bool isError = true;
    // App forwarding: none, an app that answers, or no app with the core's decision.
    enum { noForwarding, appAnswers, coreRuns, coreDeclines, coreRefuses } forwarding = noForwarding;
    int offered = 0;
    int asked = 0;
    bool withControl = true;
    bool fullTools = true;
    bool requiresApp = false;
    bool prefix = false;
};

}  // namespace

// The dispatcher's order: app forwarding, the core's decision, arguments,
// session_id, the full tool set, session_id's scope, then the route.
TEST(ToolDispatch, StepsRunInOrderWithTheirTexts) {
    const std::string session = R"({"session_id":")" + idText(500) + "\"}";
    const std::vector<DispatchCase> cases = {
        {"null arguments are an empty object", "get_status", "", R"({"breakpoints":)", false, DispatchCase::coreRuns, 0, 0,
         true, true, false, true},
        {"an array is refused without offering a traffic tool to the app", "get_status", "[1]",
         "Tool arguments must be a JSON object.", true, DispatchCase::appAnswers},
        {"a traffic tool without session_id never goes to the app", "list_transactions", "{}",
         R"({"latest_transaction_id":)", false, DispatchCase::appAnswers, 0, 0, true, true, false, true},
        {"an app that takes a call answers it unchanged", "list_rules", "[1]", "app answered list_rules [1]", false,
         DispatchCase::appAnswers, 1},
        {"the core runs what no app took, then checks the arguments", "list_rules", "[1]",
         "Tool arguments must be a JSON object.", true, DispatchCase::coreRuns, 1, 1},
        {"the core declines what no app took", "list_rules", "{}",
         "list_rules needs the Vyre app, which isn't open. Open Vyre, then try again.", true, DispatchCase::coreDeclines, 1, 1,
         true, true, true},
        {"the core declines with a reason of its own", "list_rules", "{}", "Sync is off here.", true,
         DispatchCase::coreRefuses, 1, 1},
        {"without a control port the core is not asked", "set_breakpoints_armed", R"({"armed":true})",
         "set_breakpoints_armed needs the Vyre app, which isn't open. Open Vyre, then try again.", true,
         DispatchCase::coreRuns, 1, 0, false, true, true},
        {"an unknown tool", "frobnicate", "{}", "Unknown tool: frobnicate"},
        {"an unknown tool the core declines", "frobnicate", "{}",
         "frobnicate needs the Vyre app, which isn't open. Open Vyre, then try again.", true, DispatchCase::coreDeclines, 1, 1,
         true, true, true},
        {"a session_id that is no string is not offered", "list_transactions", R"({"session_id":42})",
         "`session_id` must be a string.", true, DispatchCase::appAnswers},
        {"a string session_id is offered, then checked", "list_transactions", R"({"session_id":"abc"})",
         "`session_id` must be a session id from list_sessions.", true, DispatchCase::coreRuns, 1, 1},
        {"a session_id needs the full tool set", "list_transactions", session, kFullToolSetOff, true, DispatchCase::noForwarding,
         0, 0, true, false},
        {"get_status with a session_id needs the full tool set first", "get_status", session, kFullToolSetOff, true,
         DispatchCase::noForwarding, 0, 0, true, false},
        {"get_status takes no session_id", "get_status", session, "`session_id` doesn't apply to get_status."},
        {"a full-tool-set tool is refused before its arguments", "create_rule", R"({"kind":5})", kFullToolSetOff, true,
         DispatchCase::noForwarding, 0, 0, true, false},
        {"an unknown saved session", "list_transactions", R"({"session_id":")" + idText(9) + "\"}",
         "No saved session with id " + idText(9) +
             " in the Space “Personal”. Call list_sessions; a recording in progress is read from the live capture."},
        {"a saved session without a control port", "get_transaction",
         R"({"id":")" + idText(1) + R"(","session_id":")" + idText(500) + "\"}",
         "This Vyre connection can't change rules. Make sure the Vyre app is running.", true, DispatchCase::noForwarding, 0, 0,
         false},
        {"list_sessions", "list_sessions", "{}",
         R"({"note":"Pass a session's id as session_id to list_transactions, summarize_traffic, get_transaction, )"
         R"(get_websocket_messages or export_curl to read its traffic.","recording":null,"sessions":[],"space":"Personal"})",
         false},
        {"list_rules", "list_rules", "{}", R"({"breakpoints_armed":true,"can_edit":true,"evaluation":"Vyre applies )",
         false, DispatchCase::noForwarding, 0, 0, true, true, false, true},
        {"list_paused is a read tool of its own", "list_paused", "{}", R"({"breakpoints_armed":true,"notice":)", false,
         DispatchCase::noForwarding, 0, 0, true, true, false, true},
        {"wait_for_transactions reads its own arguments", "wait_for_transactions", R"({"timeout_seconds":"x"})",
         "`timeout_seconds` must be", true, DispatchCase::noForwarding, 0, 0, true, true, false, true},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto control = std::make_shared<FakeControl>();
        control->fullTools = c.fullTools;
        control->inventory.breakpointsArmed = true;
        control->inventory.canEdit = true;
        auto snapshots = std::make_shared<ScriptedProvider>();
        snapshots->set(snapshotOf({exchange(1), exchange(2)}));
        MCPToolbox toolbox{snapshots, c.withControl ? control : nullptr, std::chrono::milliseconds(10)};
        Forwarding forwarding;
        if (c.forwarding != DispatchCase::noForwarding) {
            toolbox.app = forwarding.make(c.forwarding == DispatchCase::appAnswers, c.forwarding == DispatchCase::coreRuns,
                                          c.forwarding == DispatchCase::coreRefuses
                                              ? std::optional<std::string>("Sync is off here.")
                                              : std::nullopt);
        }

        const ToolResult result = runTool(toolbox, c.tool, c.arguments);
        ASSERT_FALSE(result.texts.empty());
        if (c.prefix) {
            EXPECT_TRUE(result.texts[0].starts_with(c.text)) << result.texts[0];
        } else {
            EXPECT_EQ(result.texts[0], c.text);
        }
        EXPECT_EQ(result.isError, c.isError);
        EXPECT_EQ(result.requiresApp, c.requiresApp);
        EXPECT_EQ(*forwarding.offered, c.offered);
        EXPECT_EQ(*forwarding.asked, c.asked);
    }
}

// A saved session is read with today's status and redaction policy.
TEST(ToolDispatch, SavedSessionsAreReadUnderTheLiveStatusAndRedaction) {
    auto control = std::make_shared<FakeControl>();
    TransactionSnapshot saved = exchange(40, "https://api.example.com/v1/login?token=s3cret");
    saved.requestHeaders = HeaderPairs{{"Authorization", "Bearer abcdefgh"}};
    control->savedSession = {exchange(41), saved};
    auto snapshots = std::make_shared<ScriptedProvider>();
    TrafficSnapshot live = snapshotOf({exchange(1)}, true);
    live.status.appVersion = "9.9.9";
    snapshots->set(live);
    const MCPToolbox toolbox{snapshots, control};

    const JSONValue listed =
        parsed(runTool(toolbox, "list_transactions", R"({"session_id":")" + idText(500) + "\"}").texts.at(0));
    std::vector<std::string> ids;
    for (const auto& row : *listed["transactions"]->arrayValue()) ids.push_back(*row["id"]->stringValue());
    EXPECT_EQ(ids, (std::vector<std::string>{idText(40), idText(41)}));
    EXPECT_EQ(*listed["latest_transaction_id"]->stringValue(), idText(40));

    const ToolResult detail =
        runTool(toolbox, "get_transaction", R"({"id":")" + idText(40) + R"(","session_id":")" + idText(500) + "\"}");
    ASSERT_FALSE(detail.isError) << detail.texts.at(0);
    EXPECT_EQ(detail.texts.at(0).find("s3cret"), std::string::npos);
    EXPECT_EQ(detail.texts.at(0).find("abcdefgh"), std::string::npos);

    // The live traffic is untouched by it.
    const JSONValue live1 = parsed(runTool(toolbox, "list_transactions", "{}").texts.at(0));
    EXPECT_EQ(*live1["latest_transaction_id"]->stringValue(), idText(1));
}
