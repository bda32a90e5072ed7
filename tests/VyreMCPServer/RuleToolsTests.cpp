#include <gtest/gtest.h>

#include <functional>

#include "ControlTestSupport.hpp"
#include "VyreMCPServer/Rules/RuleJSON.hpp"
#include "VyreMCPServer/Rules/RuleTools.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

ToolArguments args(const std::string& json) { return ToolArguments::of(JSONValue::parse(json)); }

std::string readFailure(const std::string& json) {
    try {
        RuleTools::ruleFromArguments(args(json));
    } catch (const ToolFailure& failure) {
        return failure.message;
    }
    return "";
}

MapLocalRule mapLocal(std::optional<std::int64_t> limit, std::string body = "{}") {
    MapLocalRule rule;
    rule.id = id(1);
    rule.isEnabled = true;
    rule.name = "Mock";
    rule.responseSource = ResponseSource::inlineBody;
    rule.responseBody = std::move(body);
    rule.statusCode = 200;
    rule.matchLimit = limit;
    return rule;
}

}  // namespace

TEST(CreateRuleArguments, EveryCheckAndItsMessage) {
    struct Case {
        std::string json;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"name":"x"})", "`kind` must be one of: breakpoint, map_local, rewrite."},
        {R"({"kind":"map-local","name":"x"})", "`kind` must be one of: breakpoint, map_local, rewrite."},
        {R"({"kind":3,"name":"x"})", "`kind` must be a string."},
        {R"({"kind":"breakpoint","name":" \t "})",
         "`name` is required: a short label people will see in Vyre's Rules list."},
        {R"({"kind":"breakpoint"})", "`name` is required: a short label people will see in Vyre's Rules list."},
        {R"({"kind":"breakpoint","name":"x","match_mode":"Glob"})", "`match_mode` must be glob or regex."},
        {R"({"kind":"breakpoint","name":"x","match_mode":"regex","match_pattern":"(api"})",
         "`match_pattern` is not a valid regular expression: (api"},
        {R"({"kind":"map_local","name":"x","match_limit":0})", "`match_limit` must be an integer from 1 to 999."},
        {R"({"kind":"map_local","name":"x","match_limit":1000})", "`match_limit` must be an integer from 1 to 999."},
        {R"({"kind":"rewrite","name":"x","match_limit":5,"actions":[{"type":"replace_body"}]})",
         "`match_limit` applies only to map_local rules."},
        {R"({"kind":"breakpoint","name":"x","pause_request":false})",
         "`pause_request` and `pause_response` can't both be false."},
        {R"({"kind":"map_local","name":"x","status":99})", "`status` must be an integer from 100 to 599."},
        {R"({"kind":"map_local","name":"x","headers":[["Bad Name","v"]]})",
         "`headers` must be a list of [name, value] string pairs."},
        {R"({"kind":"rewrite","name":"x"})", "`actions` needs at least one action for a rewrite rule."},
        {R"({"kind":"rewrite","name":"x","actions":[]})", "`actions` needs at least one action for a rewrite rule."},
        {R"({"kind":"rewrite","name":"x","actions":[null]})",
         "Each action's `type` must be one of: add_header, remove_header, modify_header, replace_body, modify_body, "
         "modify_url, set_status."},
        {R"({"kind":"rewrite","name":"x","actions":[7]})", "Tool arguments must be a JSON object."},
        {R"({"kind":"rewrite","name":"x","actions":[{"type":"replace_body","phase":"both"}]})",
         "An action's `phase` must be request or response."},
        {R"({"kind":"rewrite","name":"x","actions":[{"type":"add_header"}]})", "`add_header` needs `header_name`."},
        {R"({"kind":"rewrite","name":"x","actions":[{"type":"modify_url","replace":"b"}]})",
         "`modify_url` needs `find` (and `replace`)."},
        {R"({"kind":"rewrite","name":"x","actions":[{"type":"set_status"}]})", "`set_status` needs `status`."},
        {R"({"kind":"rewrite","name":"x","actions":[{"type":"modify_url","find":"(","regex":true}]})",
         "`find` is not a valid regular expression: ("},
        {R"({"kind":"rewrite","name":"x","actions":[{"type":"replace_body"},{"type":"set_status","status":700}]})",
         "`status` must be an integer from 100 to 599."},
        // Checked as the engines compile the pattern: without its scheme, so
        // what follows the scheme must be an expression of its own.
        {R"({"kind":"breakpoint","name":"x","match_mode":"regex","match_pattern":"https://*api"})",
         "`match_pattern` is not a valid regular expression: https://*api"},
        {R"({"kind":"map_local","name":"x","match_mode":"regex","match_pattern":"http://?"})",
         "`match_pattern` is not a valid regular expression: http://?"},
        {R"({"kind":"breakpoint","name":"x","match_mode":"regex","match_pattern":"https://api\\.example\\.com/(v1|v2)/.*"})",
         ""},
        {R"({"kind":"breakpoint","name":"x","match_mode":"glob","match_pattern":"https://*api("})", ""},
        // Accepted.
        {R"({"kind":"breakpoint","name":"x","match_mode":"regex"})", ""},
        {R"({"kind":"breakpoint","name":"x","match_limit":null,"body":5})", ""},
        {R"({"kind":"map_local","name":"x","match_limit":3.0})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readFailure(c.json), c.message);
    }
}

TEST(CreateRuleArguments, BuildsTheRuleFromTheArguments) {
    const AnyRule breakpoint =
        RuleTools::ruleFromArguments(args(R"({"kind":"breakpoint","name":"  Orders\n","method":" any "})"));
    const auto* b = breakpoint.as<BreakpointRule>();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name, "Orders\n");  // line breaks stay
    EXPECT_FALSE(b->matchMethod);
    EXPECT_FALSE(b->matchPattern);
    EXPECT_TRUE(b->isEnabled);
    EXPECT_TRUE(b->interceptRequest);
    EXPECT_FALSE(b->interceptResponse);

    const AnyRule mock = RuleTools::ruleFromArguments(
        args(R"({"kind":"map_local","name":"M","method":" post ","match_pattern":"","enabled":false,"match_limit":2})"));
    const auto* m = mock.as<MapLocalRule>();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->matchMethod, "POST");
    EXPECT_FALSE(m->matchPattern);
    EXPECT_FALSE(m->isEnabled);
    EXPECT_EQ(m->responseSource, ResponseSource::inlineBody);
    EXPECT_EQ(m->responseBody, "");
    EXPECT_EQ(m->localPath, "");
    EXPECT_EQ(m->statusCode, 200);
    EXPECT_FALSE(m->responseContentType);
    EXPECT_EQ(m->matchLimit, 2);

    const AnyRule rewrite = RuleTools::ruleFromArguments(args(
        R"({"kind":"rewrite","name":"R","actions":[{"type":"set_status","status":404,"phase":"response"},)"
        R"({"type":"replace_body"},{"type":"modify_body","find":"a+","replace":"b","regex":true}]})"));
    const auto* r = rewrite.as<RewriteRule>();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->actions.size(), 3u);
    EXPECT_EQ(r->actions[0].statusCode, 404u);
    EXPECT_EQ(r->actions[0].phase, RewritePhase::response);
    EXPECT_EQ(r->actions[1].type, RewriteActionType::replaceBody);
    EXPECT_EQ(r->actions[1].bodyContent, "");
    EXPECT_EQ(r->actions[1].statusCode, 200u);
    EXPECT_TRUE(r->actions[2].useRegex);
    EXPECT_NE(r->actions[0].id, r->actions[1].id);
    EXPECT_NE(rewrite.id(), breakpoint.id());
}

TEST(RuleJSON, BodiesCountsFoldersAndSummaries) {
    RuleInventory inventory;
    // An inline body of exactly 4096 characters (é is two bytes) is shown whole.
    std::string body4096;
    for (int i = 0; i < 4096; ++i) body4096 += "é";
    JSONValue json = ruleJSON(mapLocal(std::nullopt, body4096), inventory);
    EXPECT_EQ(*json["body"]->stringValue(), body4096);
    EXPECT_EQ(json["body_truncated"]->boolValue(), false);
    json = ruleJSON(mapLocal(std::nullopt, body4096 + "x"), inventory);
    EXPECT_EQ(*json["body"]->stringValue(), body4096);
    EXPECT_EQ(json["body_truncated"]->boolValue(), true);

    // A local file shows no body.
    MapLocalRule file = mapLocal(std::nullopt);
    file.responseSource = ResponseSource::localFile;
    file.localPath = "/tmp/a.json";
    json = ruleJSON(file, inventory);
    EXPECT_FALSE(json["body"]);
    EXPECT_FALSE(json["body_truncated"]);
    EXPECT_EQ(*json["summary"]->stringValue(), "ANY any URL → responds 200 (local file)");

    // Matches left: a count made for the same limit counts, a stale one does not.
    struct CountCase {
        std::optional<MapLocalMatchCount> count;
        std::int64_t left;
        bool applies;
        std::string summaryEnd;
    };
    for (const auto& c : std::vector<CountCase>{{MapLocalMatchCount{5, 5}, 0, false, " · used up"},
                                                {MapLocalMatchCount{9, 5}, 0, false, " · used up"},
                                                {MapLocalMatchCount{2, 5}, 3, true, " · 3 of 5 left"},
                                                {MapLocalMatchCount{2, 3}, 5, true, " · 5 of 5 left"},
                                                {std::nullopt, 5, true, " · 5 of 5 left"}}) {
        RuleInventory counted;
        if (c.count) counted.mapLocalMatchCounts[id(1)] = *c.count;
        json = ruleJSON(mapLocal(5), counted);
        EXPECT_EQ(json["matches_left"]->intValue(), c.left);
        EXPECT_EQ(json["applies"]->boolValue(), c.applies);
        EXPECT_TRUE(json["summary"]->stringValue()->ends_with(c.summaryEnd)) << *json["summary"]->stringValue();
    }
    // Without an inventory the limit is named, the count is not known.
    json = ruleJSON(mapLocal(5), false, false, std::nullopt, std::nullopt);
    EXPECT_FALSE(json["matches_left"]);
    EXPECT_EQ(json["match_limit"]->intValue(), 5);
    EXPECT_TRUE(json["summary"]->stringValue()->ends_with(" · answers 5"));
    EXPECT_EQ(inventory.remainingMatches(mapLocal(std::nullopt)), std::nullopt);

    // An enabled rule in a switched-off folder does not apply.
    RuleInventory off;
    off.inactiveRuleIDs = {id(2)};
    off.ruleFolderIDs = {{id(2), id(9)}};
    json = ruleJSON(breakpointRule(2, "B"), off);
    EXPECT_EQ(json["enabled"]->boolValue(), true);
    EXPECT_EQ(json["applies"]->boolValue(), false);
    EXPECT_EQ(*json["folder_id"]->stringValue(), idText(9));

    // Summaries of every action type.
    RewriteRule rewrite;
    rewrite.matchMethod = "GET";
    rewrite.matchPattern = "*/v1/*";
    for (auto type : kAllRewriteActionTypes) {
        RewriteAction action;
        action.type = type;
        action.headerName = "X-A";
        action.statusCode = 418;
        rewrite.actions.push_back(action);
    }
    EXPECT_EQ(ruleSummary(rewrite, std::nullopt),
              "GET */v1/* → 7 actions: add header X-A (request), remove header X-A (request), set header X-A "
              "(request), replace body (request), modify body (request), modify URL (request), set status 418 (request)");
    rewrite.actions.clear();
    EXPECT_EQ(ruleSummary(rewrite, std::nullopt), "GET */v1/* → 0 actions: ");
    BreakpointRule none = breakpointRule(3, "N");
    none.interceptRequest = false;
    none.matchPattern.reset();
    EXPECT_EQ(ruleSummary(none, std::nullopt), "ANY any URL → pause ");
}

TEST(RuleJSON, InlineBodiesAreCutAt4096Characters) {
    struct Case {
        const char* title;
        std::string character;  // one user-perceived character
        int count;
        int shown;
        bool truncated;
    };
    const std::vector<Case> cases = {
        {"ASCII, exactly the limit", "a", 4096, 4096, false},
        {"ASCII, one more", "a", 4097, 4096, true},
        {"a letter with a combining accent counts once", "e\u0301", 4096, 4096, false},
        {"and is never split", "e\u0301", 4097, 4096, true},
        {"a flag of two regional indicators", "\U0001F1EB\U0001F1F7", 4097, 4096, true},
        {"a family joined by zero-width joiners", "\U0001F469\u200D\U0001F469\u200D\U0001F467", 4097, 4096, true},
        {"an empty body", "", 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::string body, shown;
        for (int i = 0; i < c.count; ++i) body += c.character;
        for (int i = 0; i < c.shown; ++i) shown += c.character;
        const JSONValue json = ruleJSON(mapLocal(std::nullopt, body), RuleInventory{});
        EXPECT_EQ(*json["body"]->stringValue(), shown);
        EXPECT_EQ(json["body_truncated"]->boolValue(), c.truncated);
    }
    // A map local rule without a body shows the empty string.
    MapLocalRule bodiless = mapLocal(std::nullopt);
    bodiless.responseBody.reset();
    const JSONValue json = ruleJSON(bodiless, RuleInventory{});
    EXPECT_EQ(*json["body"], JSONValue(""));
    EXPECT_EQ(*json["body_truncated"], JSONValue(false));
}

TEST(ListRules, TheSpaceInApplyOrderWithEveryFact) {
    const std::string evaluation =
        "Vyre applies rules to all traffic through the proxy in this order: the first matching enabled Map Local rule "
        "answers the request locally; every matching enabled Rewrite rule then runs in list order; the first matching "
        "enabled Breakpoint pauses it while breakpoints are armed. A rule under a Rules folder that is off doesn't "
        "apply even when enabled, and a Map Local rule that has used up its match_limit steps aside for the next "
        "matching rule or the server; `applies` says whether a rule does.";

    struct Case {
        const char* title;
        std::function<void(FakeControl&)> setUp;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"an empty Space", [](FakeControl&) {},
         R"({"breakpoints_armed":false,"can_edit":false,"evaluation":")" + evaluation +
             R"(","folders":[],"rules":[],"space":""})"},
        {"map local, then rewrite, then breakpoints, each in the inventory's order",
         [](FakeControl& c) {
             c.inventory.spaceName = "Personal";
             c.inventory.canEdit = true;
             c.inventory.breakpointsArmed = true;
             c.inventory.breakpoints = {breakpointRule(3, "Orders")};
             RewriteRule rewrite;
             rewrite.id = id(4);
             rewrite.isEnabled = true;
             rewrite.name = "Teapot";
             rewrite.matchMethod = "GET";
             RewriteAction status;
             status.type = RewriteActionType::setStatusCode;
             status.phase = RewritePhase::response;
             status.statusCode = 418;
             rewrite.actions = {status};
             c.inventory.rewrite = {rewrite};
             c.inventory.mapLocal = {mapLocal(2), mapLocal(std::nullopt, "x")};
             c.inventory.mapLocal[0].id = id(5);
             c.inventory.mapLocal[0].name = "Limited";
             c.inventory.mapLocalMatchCounts = {{id(5), MapLocalMatchCount{2, 2}}};
             RuleFolderInfo inner = folderInfo(8, "Inner");
             inner.parentID = id(7);
             inner.isEnabled = false;
             c.inventory.folders = {folderInfo(7, "Agent changes", true), inner};
             c.inventory.agentRuleIDs = {id(3)};
             c.inventory.inactiveRuleIDs = {id(3)};
             c.inventory.ruleFolderIDs = {{id(3), id(8)}};
         },
         R"({"breakpoints_armed":true,"can_edit":true,"evaluation":")" + evaluation + R"(","folders":[)" +
             R"({"agent_changes":true,"enabled":true,"id":")" + idText(7) +
             R"(","name":"Agent changes","parent_id":null},)" +
             R"({"agent_changes":false,"enabled":false,"id":")" + idText(8) + R"(","name":"Inner","parent_id":")" +
             idText(7) + R"("}],"rules":[)" +
             R"({"applies":false,"body":"{}","body_truncated":false,"content_type":null,"enabled":true,"folder_id":null,)"
             R"("headers":[],"id":")" + idText(5) +
             R"(","kind":"map_local","match":{"method":null,"mode":"glob","pattern":null},"match_limit":2,)"
             R"("matches_left":0,"name":"Limited","source":"inline_body","status":200,)"
             R"("summary":"ANY any URL → responds 200 (inline body) · used up","via_mcp":false},)"
             R"({"applies":true,"body":"x","body_truncated":false,"content_type":null,"enabled":true,"folder_id":null,)"
             R"("headers":[],"id":")" + idText(1) +
             R"(","kind":"map_local","match":{"method":null,"mode":"glob","pattern":null},"name":"Mock",)"
             R"~("source":"inline_body","status":200,"summary":"ANY any URL → responds 200 (inline body)",)~"
             R"("via_mcp":false},)"
             R"({"actions":[{"phase":"response","status":418,"type":"set_status"}],"applies":true,"enabled":true,)"
             R"("folder_id":null,"id":")" + idText(4) +
             R"(","kind":"rewrite","match":{"method":"GET","mode":"glob","pattern":null},"name":"Teapot",)"
             R"~("summary":"GET any URL → 1 action: set status 418 (response)","via_mcp":false},)~"
             R"({"applies":false,"enabled":true,"folder_id":")" + idText(8) + R"(","id":")" + idText(3) +
             R"(","kind":"breakpoint","match":{"method":null,"mode":"glob","pattern":"api.example.com/*"},)"
             R"("name":"Orders","pause_request":true,"pause_response":false,)"
             R"("summary":"ANY api.example.com/* → pause request","via_mcp":true}],"space":"Personal"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto control = std::make_shared<FakeControl>();
        c.setUp(*control);
        // Reading is allowed while changing is off; arguments are ignored.
        control->allows = false;
        const ToolResult result = runTool(MCPToolbox{std::make_shared<ScriptedProvider>(), control}, "list_rules",
                                          R"({"anything":1})");
        EXPECT_EQ(result.texts, std::vector<std::string>{c.text});
        EXPECT_FALSE(result.isError);
    }
    const ToolResult unreachable = runTool(MCPToolbox{std::make_shared<ScriptedProvider>(), nullptr}, "list_rules", "{}");
    EXPECT_EQ(unreachable.texts,
              std::vector<std::string>{"This Vyre connection can't change rules. Make sure the Vyre app is running."});
    EXPECT_TRUE(unreachable.isError);
}
