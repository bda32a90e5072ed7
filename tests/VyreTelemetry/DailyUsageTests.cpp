#include <gtest/gtest.h>

#include <stdlib.h>

#include "JSONCodingTestSupport.hpp"
#include "TelemetryTestSupport.hpp"
#include "VyreTelemetry/Usage/DailyUsage.hpp"

using namespace vyre;
using namespace vyre::testing;

namespace {

const UUID spaceA = *UUID::parse("11111111-2222-3333-4444-555555555555");
const UUID spaceB = *UUID::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

// Sets TZ for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* previous = std::getenv("TZ")) previous_ = previous;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

}  // namespace

TEST(DailyUsage, CountsPerDaySpaceClientAndTool) {
    DailyUsage usage;
    EXPECT_TRUE(usage.isEmpty());
    usage.recordCapture("2026-03-05", spaceA);
    usage.recordCapture("2026-03-05", spaceA);
    usage.recordCapture("2026-03-05", spaceB);
    usage.recordCapture("2026-03-06", spaceA);
    usage.recordCapture("2026-03-05", std::nullopt);
    usage.recordRuleApplied(DailyUsage::RuleKind::rewrite, true, "2026-03-05", spaceA);
    usage.recordRuleApplied(DailyUsage::RuleKind::mapLocal, false, "2026-03-05", spaceA);
    usage.recordRuleApplied(DailyUsage::RuleKind::breakpoint, false, "2026-03-05", spaceA);
    EXPECT_EQ(usage.spaces.size(), 4u);
    EXPECT_EQ((usage.spaces[{"2026-03-05", spaceA}]), (DailyUsage::SpaceCounts{2, 1, 1, 1, 1}));
    EXPECT_EQ((usage.spaces[{"2026-03-05", std::nullopt}]), (DailyUsage::SpaceCounts{1, 0, 0, 0, 0}));

    usage.recordToolCall("2026-03-05", spaceA, "Claude Code", "list_transactions", false);
    usage.recordToolCall("2026-03-05", spaceA, "claude-code", "list_transactions", true);
    usage.recordToolCall("2026-03-05", spaceA, std::nullopt, "List_Transactions", false);
    usage.recordToolCall("2026-03-05", spaceA, "", "not_a_tool", true);
    EXPECT_EQ(usage.tools.size(), 2u);
    EXPECT_EQ((usage.tools[{"2026-03-05", spaceA, "claude-code", "list_transactions"}]), (DailyUsage::ToolCounts{2, 1}));
    EXPECT_EQ((usage.tools[{"2026-03-05", spaceA, "other", "unknown"}]), (DailyUsage::ToolCounts{2, 1}));
    EXPECT_EQ(DailyUsage::knownToolNames().size(), 39u);
}

TEST(DailyUsage, ClientNamesAreNormalisedByTheFirstMatchingTest) {
    struct Case {
        std::optional<std::string> name;
        std::string counted;
    };
    const std::vector<Case> cases = {
        {"Claude Code", "claude-code"},   {"claude-code/2.0", "claude-code"},    {"claude-codex", "claude-code"},
        {"claude code 2", "claude-desktop"}, {"Claude Desktop", "claude-desktop"}, {"codex-claude", "claude-desktop"},
        {"Visual Studio Code", "vscode"}, {"copilot-chat", "vscode"},            {"Cursor", "cursor"},
        {"cursor-vscode", "cursor"},      {"codex-cli", "codex"},                {"codex-vscode", "codex"},
        {"gemini-cli", "gemini"},         {"VYRE-CLI", "vyre-cli"},              {"vyre-cli-dev", "other"},
        {"my-agent", "other"},            {"", "other"},                         {std::nullopt, "other"},
        {"CLAUDE\u00A0CODE", "claude-desktop"},  // only a plain space makes the two words one client
        {"GEMİNİ", "other"},                    // Unicode lower-casing: "İ" is not "i"
    };
    for (const auto& [name, counted] : cases) {
        SCOPED_TRACE(name.value_or("(none)"));
        EXPECT_EQ(DailyUsage::normalizedClientName(name), counted);
    }
}

TEST(DailyUsage, DayKeysAreLocalDatesThatSortAsText) {
    TimeZone zone("America/New_York");
    // 2026-01-09 03:30 UTC is still 8 January in New York.
    const Date moment = Date::fromUnixTime(1767929400);
    EXPECT_EQ(DailyUsage::dayKey(moment, UsageCalendar::gmt()), "2026-01-09");
    EXPECT_EQ(DailyUsage::dayKey(moment), "2026-01-08");
    EXPECT_EQ(DailyUsage::dayKey(Date::fromUnixTime(-31'008'000'000.0), UsageCalendar::gmt()).substr(0, 5), "0987-");
    EXPECT_LT(DailyUsage::dayKey(Date::fromUnixTime(1772668800), UsageCalendar::gmt()), "2026-03-06");

    EXPECT_EQ(DailyUsage::eventDate("2026-03-05").unixTime(), 1772730000);  // 12:00 in New York (EST)
    EXPECT_EQ(DailyUsage::eventDate("2026-03-05", UsageCalendar::gmt()).unixTime(), 1772712000);
    // Empty pieces and pieces that are no numbers are dropped.
    EXPECT_EQ(DailyUsage::eventDate("-2026--03-05-", UsageCalendar::gmt()).unixTime(), 1772712000);
    EXPECT_EQ(DailyUsage::eventDate("2026-x-03-05", UsageCalendar::gmt()).unixTime(), 1772712000);
    // Not three numbers: the current time.
    for (const std::string key : {"2026-03", "2026-03-05-01", "2026-03-5x", "", "today"}) {
        SCOPED_TRACE(key);
        EXPECT_NEAR(DailyUsage::eventDate(key).timeIntervalSinceReferenceDate, Date::now().timeIntervalSinceReferenceDate, 5);
    }
}

TEST(DailyUsage, FinishedDaysBecomeEventsOnceAndLeaveTheTally) {
    TimeZone zone("UTC");
    DailyUsage usage;
    usage.recordCapture("2026-03-05", spaceA);
    usage.recordCapture("2026-03-05", spaceB);
    usage.recordCapture("2026-03-05", std::nullopt);
    usage.recordRuleApplied(DailyUsage::RuleKind::mapLocal, true, "2026-03-04", spaceA);
    usage.recordToolCall("2026-03-05", spaceA, "cursor", "get_status", true);
    usage.recordToolCall("2026-03-05", std::nullopt, "cursor", "get_status", false);
    usage.recordCapture("2026-03-06", spaceA);
    usage.recordCapture("2026-03-07", spaceA);  // after today (a clock set back): waits

    EXPECT_EQ(usage.spaceIDs("2026-03-06"), (std::set<UUID>{spaceA, spaceB}));
    const auto events = usage.events("2026-03-06", "DEV", [](const UUID& id) { return id == spaceB; });

    const auto id = [](std::vector<std::string> parts) { return AnalyticsEvent::stableInsertID(parts); };
    const auto spaceDay = [&](const std::string& day, const std::optional<UUID>& space, std::int64_t captured,
                              std::int64_t mapLocal, std::int64_t agent) {
        AnalyticsProperties properties{{"captured", AnalyticsValue::integer(captured)},
                                       {"map_local_applied", AnalyticsValue::integer(mapLocal)},
                                       {"rewrite_applied", AnalyticsValue::integer(0)},
                                       {"breakpoint_applied", AnalyticsValue::integer(0)},
                                       {"agent_rule_applied", AnalyticsValue::integer(agent)}};
        if (space) {
            properties.emplace("space_id", AnalyticsValue::string(space->uuidString()));
            properties.emplace("space_shared", AnalyticsValue::boolean(*space == spaceB));
        }
        return AnalyticsEvent("daily_usage", DailyUsage::eventDate(day), properties,
                              id({"DEV", "daily_usage", day, space ? space->uuidString() : "-"}));
    };
    const auto toolDay = [&](const std::optional<UUID>& space, std::int64_t errors) {
        AnalyticsProperties properties{{"client", AnalyticsValue::string("cursor")}, {"tool", AnalyticsValue::string("get_status")},
                                       {"calls", AnalyticsValue::integer(1)}, {"errors", AnalyticsValue::integer(errors)}};
        if (space) properties.emplace("space_id", AnalyticsValue::string(space->uuidString()));
        return AnalyticsEvent("daily_mcp_usage", DailyUsage::eventDate("2026-03-05"), properties,
                              id({"DEV", "daily_mcp_usage", "2026-03-05", space ? space->uuidString() : "-", "cursor", "get_status"}));
    };
    std::vector<AnalyticsEvent> expected = {spaceDay("2026-03-04", spaceA, 0, 1, 1), toolDay(spaceA, 1), toolDay(std::nullopt, 0),
                                            spaceDay("2026-03-05", spaceA, 1, 0, 0), spaceDay("2026-03-05", spaceB, 1, 0, 0),
                                            spaceDay("2026-03-05", std::nullopt, 1, 0, 0)};
    // Same time: mcp before daily usage, then by insert id.
    std::sort(expected.begin() + 1, expected.begin() + 3, [](auto& a, auto& b) { return a.insertID < b.insertID; });
    std::sort(expected.begin() + 3, expected.end(), [](auto& a, auto& b) { return a.insertID < b.insertID; });
    EXPECT_EQ(events, expected);

    EXPECT_EQ(usage.spaces.size(), 2u);
    EXPECT_TRUE(usage.tools.empty());
    EXPECT_TRUE(usage.events("2026-03-06", "DEV", [](const UUID&) { return false; }).empty());

    // The same entry on another device has another insert id.
    DailyUsage again;
    again.recordCapture("2026-03-04", spaceA);
    const auto other = again.events("2026-03-06", "OTHER", [](const UUID&) { return false; });
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].insertID, expected[0].insertID);
}

TEST(DailyUsage, TheFileFormPairsKeysWithCountsAndRejectsBrokenShapes) {
    DailyUsage empty;
    EXPECT_EQ(encodeJSON(empty), R"({"spaces":[],"tools":[]})");
    DailyUsage usage;
    usage.recordCapture("2026-03-05", std::nullopt);
    usage.recordToolCall("2026-03-05", spaceA, "codex", "get_status", false);
    EXPECT_EQ(encodeJSON(usage),
              R"({"spaces":[{"day":"2026-03-05"},{"captured":1,"mapLocalApplied":0,"rewriteApplied":0,"breakpointApplied":0,"agentRuleApplied":0}],)"
              R"("tools":[{"day":"2026-03-05","spaceID":"11111111-2222-3333-4444-555555555555","client":"codex","tool":"get_status"},{"calls":1,"errors":0}]})");
    EXPECT_EQ(roundTrip(usage), usage);
    EXPECT_EQ(decodeJSON<DailyUsage>(
                  R"({"tools":[],"spaces":[{"spaceID":null,"day":"d","x":1},{"captured":2,"mapLocalApplied":0,"rewriteApplied":0,"breakpointApplied":0,"agentRuleApplied":0}]})")
                  .spaces.at({"d", std::nullopt})
                  .captured,
              2);

    const std::vector<std::string> broken = {
        R"({"spaces":[]})",
        R"({"spaces":[{"day":"d"}],"tools":[]})",
        R"({"spaces":[{"day":"d"},{"captured":1}],"tools":[]})",
        R"({"spaces":[{"day":"d"},{"captured":"1","mapLocalApplied":0,"rewriteApplied":0,"breakpointApplied":0,"agentRuleApplied":0}],"tools":[]})",
        R"({"spaces":[],"tools":[{"day":"d","client":"c"},{"calls":1,"errors":0}]})",
        R"({"spaces":[{"day":"d","spaceID":"not-a-uuid"},{"captured":1,"mapLocalApplied":0,"rewriteApplied":0,"breakpointApplied":0,"agentRuleApplied":0}],"tools":[]})",
        R"({"spaces":{},"tools":[]})",
    };
    for (const auto& text : broken) EXPECT_THROW(decodeJSON<DailyUsage>(text), JSONDecodeError) << text;
}

TEST(DailyUsage, TheUsageFileIsReplacedWholeAndRemovedWhenEmpty) {
    TelemetryFolder folder;
    const auto file = folder.file("data/Vyre/analytics-usage.json");
    EXPECT_EQ(DailyUsage::load(file), DailyUsage{});
    DailyUsage usage;
    usage.recordCapture("2026-03-05", spaceA);
    usage.save(file);
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(DailyUsage::load(file), usage);
    writeFileAtomically(file, R"({"spaces":[{"day":"d"}],"tools":[]})");
    EXPECT_EQ(DailyUsage::load(file), DailyUsage{});
    // Analytics switched off: the host empties the counters, which removes the file.
    DailyUsage{}.save(file);
    EXPECT_FALSE(fileExists(file));
}
