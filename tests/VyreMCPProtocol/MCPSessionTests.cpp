#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "MCPTestSupport.hpp"
#include "Platform/Foundation/Async.hpp"
#include "VyreMCPProtocol/Session/MCPSession.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

ToolDefinition toolNamed(std::string name) {
    return ToolDefinition{.name = std::move(name),
                          .title = "A tool",
                          .description = "Does a thing.",
                          .inputSchema = JSONObject{{"type", "object"}},
                          .isReadOnly = true,
                          .isDestructive = false,
                          .isOpenWorld = false,
                          .meta = {}};
}

// A session whose tools answer with their name and arguments, at once.
struct EchoSession {
    std::vector<std::pair<std::string, JSONValue>> calls;
    MCPSession session{ServerIdentity{"vyre", "Vyre", "1.0 (3)"}, "Use the tools.", {toolNamed("get_status"), toolNamed("list_rules")},
                       [this](std::string name, JSONValue arguments, ToolProgressReporter) -> Task<ToolResult> {
                           calls.emplace_back(name, arguments);
                           co_return ToolResult{{name + " " + arguments.jsonString()}, false, false};
                       }};

    std::optional<std::string> handle(const std::string& line) {
        std::optional<std::string> answer;
        bool done = false;
        spawnOnMain([&]() -> Task<void> {
            answer = co_await session.handle(line);
            done = true;
        });
        EXPECT_TRUE(runMainUntil([&] { return done; }));
        return answer;
    }
};

}  // namespace

TEST(MCPSession, AnswersMalformedInputWithJSONRPCErrors) {
    EchoSession echo;
    const std::map<std::string, std::optional<std::string>> cases = {
        {"not-json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{}", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {"[]", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":5})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"id":5,"method":7})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", std::nullopt},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":"x"}})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {R"({"id":null,"method":"ping"})", std::nullopt},
        {R"({"id":"a","method":"ping"})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        {R"({"id":7.0,"method":"ping","jsonrpc":"1.0"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":5}})",
         R"({"error":{"code":-32602,"message":"tools/call requires a tool name"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})",
         R"({"error":{"code":-32602,"message":"tools/call requires a tool name"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"drop_tables"}})",
         R"({"error":{"code":-32602,"message":"Unknown tool: drop_tables"},"id":4,"jsonrpc":"2.0"})"},
    };
    for (const auto& [line, answer] : cases) EXPECT_EQ(echo.handle(line), answer) << line;
    EXPECT_TRUE(echo.calls.empty());
}

TEST(MCPSession, NegotiatesTheProtocolVersionAndRemembersTheClient) {
    EchoSession echo;
    EXPECT_EQ(echo.session.protocolVersion(), std::nullopt);
    EXPECT_EQ(echo.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":true}},)"
              R"("instructions":"Use the tools.","protocolVersion":"2025-11-25",)"
              R"j("serverInfo":{"name":"vyre","title":"Vyre","version":"1.0 (3)"}}})j");
    EXPECT_EQ(echo.session.protocolVersion(), "2025-11-25");
    EXPECT_EQ(echo.session.clientInfo(), std::nullopt);

    const std::pair<const char*, const char*> versions[] = {
        {R"("2025-03-26")", "2025-03-26"}, {R"("2025-06-18")", "2025-06-18"}, {R"("2024-11-05")", "2025-11-25"},
        {"20250326", "2025-11-25"},
    };
    for (auto [requested, agreed] : versions) {
        auto answer = echo.handle(std::string(R"({"id":2,"method":"initialize","params":{"protocolVersion":)") + requested +
                                  R"(,"clientInfo":{"name":"claude-code"}}})");
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find(std::string("\"protocolVersion\":\"") + agreed + "\""), std::string::npos) << requested;
        EXPECT_EQ(echo.session.protocolVersion(), agreed);
    }
    EXPECT_EQ(echo.session.clientInfo(), (ClientIdentity{"claude-code", ""}));
    echo.handle(R"({"id":3,"method":"initialize","params":{"clientInfo":{"name":"cursor","version":"1.4"}}})");
    EXPECT_EQ(echo.session.clientInfo(), (ClientIdentity{"cursor", "1.4"}));
    echo.handle(R"({"id":4,"method":"initialize","params":{"clientInfo":{"version":"9"}}})");
    EXPECT_EQ(echo.session.clientInfo(), (ClientIdentity{"cursor", "1.4"}));
}

TEST(MCPSession, ListsAndCallsItsTools) {
    EchoSession echo;
    auto list = echo.handle(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
    EXPECT_EQ(list, R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)" + toolNamed("get_status").json().jsonString() + "," +
                        toolNamed("list_rules").json().jsonString() + "]}}");

    EXPECT_EQ(echo.handle(R"({"id":2,"method":"tools/call","params":{"name":"list_rules","arguments":{"a":[1]}}})"),
              R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"list_rules {\"a\":[1]}","type":"text"}],"isError":false}})");
    echo.handle(R"({"id":3,"method":"tools/call","params":{"name":"get_status"}})");
    ASSERT_EQ(echo.calls.size(), 2u);
    EXPECT_TRUE(echo.calls[1].second.isNull());
}

TEST(MCPSession, ACallWithAProgressTokenHearsItsProgressAsNotificationsOthersHearNothing) {
    std::vector<std::string> sent;
    MCPSession session(ServerIdentity{"vyre", "Vyre", "1"}, "", {toolNamed("stop_recording")},
                       [](std::string, JSONValue, ToolProgressReporter progress) -> Task<ToolResult> {
                           if (progress) {
                               progress(ToolProgress{1, 3, "Saving"});
                               progress(ToolProgress{2, std::nullopt, std::nullopt});
                           }
                           co_return ToolResult{{"done"}, false, false};
                       });
    session.setNotifier([&](std::string line) { sent.push_back(std::move(line)); });
    const auto call = [&](const std::string& line) {
        bool done = false;
        spawnOnMain([&]() -> Task<void> {
            co_await session.handle(line);
            done = true;
        });
        EXPECT_TRUE(runMainUntil([&] { return done; }));
    };
    struct Case {
        std::string meta;
        std::vector<std::string> notifications;
    };
    const std::vector<Case> cases = {
        {R"("_meta":{"progressToken":"stop-1"})",
         {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Saving","progress":1,"progressToken":"stop-1","total":3}})",
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2,"progressToken":"stop-1"}})"}},
        {R"("_meta":{"progressToken":7})",
         {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":"Saving","progress":1,"progressToken":7,"total":3}})",
          R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2,"progressToken":7}})"}},
        {R"("_meta":{})", {}},
        {R"("_meta":{"progressToken":null})", {}},
        {R"("_meta":{"progressToken":[1]})", {}},
        {R"("x":1)", {}},
    };
    for (const auto& c : cases) {
        sent.clear();
        call(R"({"id":1,"method":"tools/call","params":{"name":"stop_recording",)" + c.meta + "}}");
        EXPECT_EQ(sent, c.notifications) << c.meta;
    }
}

TEST(MCPSession, UpdatesItsToolListOnlyWhenItDiffers) {
    EchoSession echo;
    EXPECT_FALSE(echo.session.updateTools({toolNamed("get_status"), toolNamed("list_rules")}));
    EXPECT_TRUE(echo.session.updateTools({toolNamed("list_rules"), toolNamed("get_status")}));
    EXPECT_TRUE(echo.session.updateTools({toolNamed("get_status")}));
    EXPECT_EQ(echo.handle(R"({"id":1,"method":"tools/call","params":{"name":"list_rules"}})"),
              R"({"error":{"code":-32602,"message":"Unknown tool: list_rules"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(MCPSession::toolsListChangedNotification(), R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

// A tool the list lacks is asked about before it is refused: offered, it is
// called; not offered, or with nobody to ask, it is unknown.
TEST(MCPSession, AToolTheListLacksIsOfferedOrRefusedByWhatTheOwnerSays) {
    EchoSession echo;
    std::vector<std::string> asked;
    echo.session.setToolOffer([&asked](std::string tool) -> Task<bool> {
        asked.push_back(tool);
        co_return tool == "create_rule";
    });
    EXPECT_EQ(echo.handle(R"({"id":1,"method":"tools/call","params":{"name":"create_rule","arguments":{"a":1}}})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"create_rule {\"a\":1}","type":"text"}],)"
              R"("isError":false}})");
    EXPECT_EQ(echo.handle(R"({"id":2,"method":"tools/call","params":{"name":"drop_tables"}})"),
              R"({"error":{"code":-32602,"message":"Unknown tool: drop_tables"},"id":2,"jsonrpc":"2.0"})");
    // One the list holds is not asked about.
    echo.handle(R"({"id":3,"method":"tools/call","params":{"name":"get_status"}})");
    EXPECT_EQ(asked, (std::vector<std::string>{"create_rule", "drop_tables"}));
    EXPECT_EQ(echo.calls.size(), 2u);
}

TEST(MCPSession, AnswersOtherRequestsWhileToolCallsWaitAndMatchesAnswersById) {
    // Each call waits until the test releases it.
    std::map<std::string, std::optional<Resumer<ToolResult>>> waiting;
    MCPSession session(ServerIdentity{"vyre", "Vyre", "1"}, "", {toolNamed("slow")},
                       [&](std::string, JSONValue arguments, ToolProgressReporter) -> Task<ToolResult> {
                           std::string key = *arguments["key"]->stringValue();
                           auto park = [&waiting, key](Resumer<ToolResult> resumer) { waiting[key] = resumer; };
                           co_return co_await suspendUntilResumed<ToolResult>(std::move(park));
                       });
    std::vector<std::string> answers;
    auto send = [&](std::string line) {
        spawnOnMain([&session, &answers, line]() -> Task<void> {
            if (auto answer = co_await session.handle(line)) answers.push_back(*answer);
        });
    };
    send(R"({"id":1,"method":"tools/call","params":{"name":"slow","arguments":{"key":"first"}}})");
    send(R"({"id":2,"method":"tools/call","params":{"name":"slow","arguments":{"key":"second"}}})");
    send(R"({"id":3,"method":"ping"})");
    ASSERT_TRUE(runMainUntil([&] { return waiting.size() == 2 && answers.size() == 1; }));
    EXPECT_EQ(answers[0], R"({"id":3,"jsonrpc":"2.0","result":{}})");

    // A tool list change while a call waits does not fail that call.
    session.updateTools({});
    waiting["second"]->resume(ToolResult{{"two"}, false, false});
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 2; }));
    waiting["first"]->resume(ToolResult{{"one"}, true, false});
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers[1], R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"two","type":"text"}],"isError":false}})");
    EXPECT_EQ(answers[2], R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"one","type":"text"}],"isError":true}})");
}

TEST(MCPSession, AnAnswerThatJSONCannotHoldStillReachesTheClientAsAnError) {
    auto nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(MCPSession::resultResponse("req-9", JSONObject{{"deep", JSONArray{JSONObject{{"x", nan}}}}}),
              R"({"error":{"code":-32603,"message":"Internal error"},"id":"req-9","jsonrpc":"2.0"})");
    EXPECT_EQ(MCPSession::resultResponse(1, JSONObject{{"x", 1.5}}), R"({"id":1,"jsonrpc":"2.0","result":{"x":1.5}})");
    EXPECT_EQ(MCPSession::errorResponse(JSONValue(), -32700, "Parse error"),
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
}
