#pragma once

// The core's usage tally per local calendar day: captures and rule
// applications per (day, Space), MCP tool calls per (day, Space, client,
// tool). Once a day has ended, its counters become analytics events
// ("daily_usage", "daily_mcp_usage") and leave the tally. A plain value: the
// core's usage counter owns the one instance and calls every operation from
// the main thread; nothing here reads the clock, the network or a file except
// the two file helpers.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "VyreTelemetry/Analytics/AnalyticsEvent.hpp"

namespace vyre {

// The Gregorian calendar in the user's current time zone (TZ), or in UTC.
struct UsageCalendar {
    bool utc = false;

    static UsageCalendar current() { return {}; }
    static UsageCalendar gmt() { return {true}; }

    struct Day {
        int year = 0;
        int month = 0;
        int day = 0;
    };
    Day day(Date moment) const;
    // The moment of that local date and hour; nothing when there is none.
    std::optional<Date> date(std::int64_t year, std::int64_t month, std::int64_t day, int hour) const;
};

class DailyUsage {
public:
    struct SpaceDay {
        std::string day;
        std::optional<UUID> spaceID;
        friend auto operator<=>(const SpaceDay&, const SpaceDay&) = default;
        friend bool operator==(const SpaceDay&, const SpaceDay&) = default;
    };
    struct SpaceCounts {
        std::int64_t captured = 0;
        std::int64_t mapLocalApplied = 0;
        std::int64_t rewriteApplied = 0;
        std::int64_t breakpointApplied = 0;
        std::int64_t agentRuleApplied = 0;
        friend bool operator==(const SpaceCounts&, const SpaceCounts&) = default;
    };
    struct ToolDay {
        std::string day;
        std::optional<UUID> spaceID;
        std::string client;  // a normalised client name
        std::string tool;    // a catalog tool name or "unknown"
        friend auto operator<=>(const ToolDay&, const ToolDay&) = default;
        friend bool operator==(const ToolDay&, const ToolDay&) = default;
    };
    struct ToolCounts {
        std::int64_t calls = 0;
        std::int64_t errors = 0;
        friend bool operator==(const ToolCounts&, const ToolCounts&) = default;
    };
    enum class RuleKind { mapLocal, rewrite, breakpoint };

    std::map<SpaceDay, SpaceCounts> spaces;
    std::map<ToolDay, ToolCounts> tools;

    bool isEmpty() const { return spaces.empty() && tools.empty(); }

    void recordCapture(std::string_view day, std::optional<UUID> spaceID);
    // One more of the kind's counter, and of agentRuleApplied for an agent's rule.
    void recordRuleApplied(RuleKind kind, bool isAgentRule, std::string_view day, std::optional<UUID> spaceID);
    // One more call (and error when it failed) under the normalised client
    // (none counts as "other") and the tool when the catalog knows it, else
    // "unknown".
    void recordToolCall(std::string_view day, std::optional<UUID> spaceID, std::optional<std::string_view> client,
                        std::string_view tool, bool failed);

    // One of "vyre-cli", "claude-code", "claude-desktop", "codex", "cursor",
    // "vscode", "gemini", "other": the first test that holds on the
    // lower-cased name.
    static std::string normalizedClientName(std::optional<std::string_view> name);
    // The name when the tool catalog has it (exact match), else "unknown".
    static std::string knownToolName(std::string_view tool);
    // The names of the catalog's read and control tools, built once.
    static const std::set<std::string, std::less<>>& knownToolNames();
    // "%04d-%02d-%02d" of the moment's date in the calendar.
    static std::string dayKey(Date moment, const UsageCalendar& calendar = UsageCalendar::current());

    // The Spaces with counts on days before `today` (tool counts aside).
    std::set<UUID> spaceIDs(std::string_view today) const;
    // Every day before `today` as events, sorted by time, name and insert id,
    // and those days removed. Days after `today` (a clock set back) wait.
    std::vector<AnalyticsEvent> events(std::string_view today, const std::string& deviceID,
                                       const std::function<bool(const UUID&)>& isShared,
                                       const UsageCalendar& calendar = UsageCalendar::current());
    // 12:00 of the day in the calendar; the current time for a key that is
    // not three numbers or that the calendar cannot place.
    static Date eventDate(std::string_view day, const UsageCalendar& calendar = UsageCalendar::current());

    // The usage file: a missing, unreadable or undecodable one gives empty
    // usage. Saving removes the file when the usage is empty, else replaces
    // it at once (0600, its folder made 0700); failures are logged.
    static DailyUsage load(const std::filesystem::path& file);
    void save(const std::filesystem::path& file) const;

    friend bool operator==(const DailyUsage&, const DailyUsage&) = default;
};

// {"spaces": [key, counts, key, counts, ...], "tools": [...]}: key objects
// {"day", "spaceID" (left out without a Space)} and {"day", "spaceID",
// "client", "tool"}; counts with every counter.
template <>
struct JSONCoding<DailyUsage> {
    static void write(JSONWriter& writer, const DailyUsage& usage);
    static DailyUsage read(const JSONReader& reader);
};

}  // namespace vyre
