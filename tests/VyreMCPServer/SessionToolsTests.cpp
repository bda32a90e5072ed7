#include <gtest/gtest.h>

#include "ControlTestSupport.hpp"
#include "VyreMCPServer/Sessions/SessionTools.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

// A body on which "(a+)+$" runs past the filter's time limit.
std::string slowSessionBody() { return std::string(40, 'a') + "!"; }

const std::string kNothing = "No captured transactions match, so there is nothing to save.";
const std::string kRegexSentence =
    ", which may match. After three such runs Vyre skips the pattern for 30 seconds: ask again after that, or use a "
    "simpler pattern.";

}  // namespace

// save_snapshot chooses live transactions by cursor, filter and contains;
// a pattern that runs out of time leaves transactions unchecked, never
// guessed, and nothing is saved when nothing was chosen.
TEST(SaveSnapshot, SelectionSavesMatchesAndReportsUncheckedNewestFirst) {
    std::vector<TransactionSnapshot> traffic;
    for (int n = 1; n <= 6; ++n) traffic.push_back(exchange(n, n % 2 ? "https://api.example.com/a" : "https://cdn.example.com/b"));
    traffic[2].responseBody = bytes(slowSessionBody());  // 3, api
    traffic[4].responseBody = bytes(slowSessionBody());  // 5, api
    traffic[1].responseBody = bytes("needle inside");  // 2, cdn

    struct Case {
        const char* title;
        std::string arguments;
        std::string saved;                // the fake's change, or "" when nothing was saved
        std::string text;                 // the failure, when nothing was saved
        std::vector<int> unchecked = {};  // newest first
    };
    const std::vector<Case> cases = {
        {"everything", "{}", "saveSnapshot 1 2 3 4 5 6 by Claude Code", ""},
        {"after a cursor", R"({"after":")" + idText(4) + "\"}", "saveSnapshot 5 6 by Claude Code", ""},
        {"a filter", R"({"filter":"host~cdn"})", "saveSnapshot 2 4 6 by Claude Code", ""},
        {"contains, without regard to case", R"({"contains":"NEEDLE"})", "saveSnapshot 2 by Claude Code", ""},
        {"an empty contains is absent", R"({"contains":""})", "saveSnapshot 1 2 3 4 5 6 by Claude Code", ""},
        {"matches and time-outs", R"({"filter":"host~api resp-body!=~\"(a+)+$|zz-snapshot-1\""})",
         "saveSnapshot 1 by Claude Code", "", {5, 3}},
        {"only time-outs", R"({"after":")" + idText(4) + R"(","filter":"host~api resp-body!=~\"(a+)+$|zz-snapshot-2\""})",
         "", kNothing + " A regular expression in the filter ran past its time limit on 1 transaction" + kRegexSentence},
        {"several time-outs", R"({"filter":"host~api resp-body=~\"(a+)+$|zz-snapshot-3\""})", "",
         kNothing + " A regular expression in the filter ran past its time limit on 2 transactions" + kRegexSentence},
        {"nothing matches", R"({"filter":"status>=500"})", "", kNothing},
        {"a filter that does not read", R"({"filter":"bogus~~"})", "", "Could not read filter tokens: bogus~~. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto control = std::make_shared<FakeControl>();
        auto snapshots = std::make_shared<ScriptedProvider>();
        snapshots->set(snapshotOf(traffic));
        const ToolResult result = runTool(MCPToolbox{snapshots, control}, "save_snapshot", c.arguments);
        ASSERT_EQ(result.texts.size(), 1u);
        if (c.saved.empty()) {
            EXPECT_TRUE(result.isError);
            EXPECT_TRUE(result.texts[0].starts_with(c.text)) << result.texts[0];
            EXPECT_TRUE(control->changes().empty());
            continue;
        }
        EXPECT_FALSE(result.isError) << result.texts[0];
        EXPECT_EQ(control->changes(), std::vector<std::string>{c.saved});
        const JSONValue answer = parsed(result.texts[0]);
        std::vector<std::string> unchecked;
        if (const auto* note = answer["unchecked"]) {
            for (const auto& each : *(*note)["ids"]->arrayValue()) unchecked.push_back(*each.stringValue());
        }
        std::vector<std::string> expected;
        for (int n : c.unchecked) expected.push_back(idText(n));
        EXPECT_EQ(unchecked, expected);
    }
}

TEST(SessionTools, MetadataJSONAndTheSessionList) {
    const SessionMetadata metadata = sessionMetadata(
        ToolArguments::of(JSONValue::parse(R"({"name":"","tags":[],"environment":null,"device":"iPhone","notes":" x "})")));
    EXPECT_EQ(metadata, (SessionMetadata{"", {}, std::nullopt, "iPhone", " x "}));

    SessionSummary running;
    running.id = id(1);
    running.name = "Live";
    running.kind = SessionSummary::Kind::recording;
    running.startedAt = at(0.0894);
    SessionSummary saved = running;
    saved.id = id(2);
    saved.name = "Saved";
    saved.kind = SessionSummary::Kind::snapshot;
    saved.completedAt = at(61);
    saved.transactionCount = 3;
    saved.tags = {"a"};
    saved.environment = "staging";
    saved.isPinned = true;

    EXPECT_EQ(sessionJSON(running).jsonString(),
              R"({"completed_at":null,"device":null,"environment":null,"id":")" + idText(1) +
                  R"(","kind":"recording","name":"Live","notes":null,"pinned":false,"rules":0,)"
                  R"("started_at":"2024-05-01T10:00:00.089Z","tags":[],"transactions":0})");

    auto control = std::make_shared<FakeControl>();
    control->sessionList = SessionList{"Work", running, {saved}};
    const ToolResult list = runTool(MCPToolbox{std::make_shared<ScriptedProvider>(), control}, "list_sessions", "{}");
    const JSONValue answer = parsed(list.texts.at(0));
    EXPECT_EQ(*answer["space"]->stringValue(), "Work");
    EXPECT_EQ(*answer["recording"], sessionJSON(running));
    EXPECT_EQ(*answer["sessions"], JSONValue(JSONArray{sessionJSON(saved)}));
    EXPECT_EQ(*(*(*answer["sessions"])[std::int64_t{0}])["completed_at"]->stringValue(), "2024-05-01T10:01:01.000Z");

    EXPECT_EQ(fromRawValue<SessionSummary::Kind>("snapshot"), SessionSummary::Kind::snapshot);
    EXPECT_EQ(fromRawValue<SessionSummary::Kind>("Snapshot"), std::nullopt);
    saved.isPinned = false;
    EXPECT_NE(saved, control->sessionList.sessions[0]);
}
