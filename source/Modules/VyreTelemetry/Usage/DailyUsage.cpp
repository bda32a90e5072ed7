#include "VyreTelemetry/Usage/DailyUsage.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>
#include <tuple>

#include "Platform/Foundation/Files.hpp"
#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/Text.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre {

namespace {

const Logger& usageLogger() {
    static const Logger instance("Telemetry");
    return instance;
}

void writeSpaceID(JSONWriter& writer, const std::optional<UUID>& spaceID) { writer.memberIfPresent("spaceID", spaceID); }

// Key objects and counts alternate in one array; an odd count cannot be read.
template <class Key, class Value, class ReadKey, class ReadValue>
std::map<Key, Value> readPairs(const JSONReader& array, ReadKey readKey, ReadValue readValue) {
    const auto elements = array.elements();
    if (elements.size() % 2 != 0) array.fail("Expected an even number of elements: keys and values alternate.");
    std::map<Key, Value> pairs;
    for (std::size_t i = 0; i < elements.size(); i += 2) pairs[readKey(elements[i])] = readValue(elements[i + 1]);
    return pairs;
}

}  // namespace

UsageCalendar::Day UsageCalendar::day(Date moment) const {
    const double seconds = std::floor(moment.unixTime());
    if (!(seconds > double(std::numeric_limits<std::time_t>::min()) && seconds < double(std::numeric_limits<std::time_t>::max()))) {
        return {};
    }
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!(utc ? ::gmtime_r(&time, &parts) : ::localtime_r(&time, &parts))) return {};
    return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday};
}

std::optional<Date> UsageCalendar::date(std::int64_t year, std::int64_t month, std::int64_t day, int hour) const {
    constexpr std::int64_t limit = std::numeric_limits<int>::max() / 2;
    if (year < -limit || year > limit || month < -limit || month > limit || day < -limit || day > limit) return std::nullopt;
    std::tm parts{};
    parts.tm_year = int(year - 1900);
    parts.tm_mon = int(month - 1);
    parts.tm_mday = int(day);
    parts.tm_hour = hour;
    parts.tm_isdst = -1;
    errno = 0;
    const std::time_t time = utc ? ::timegm(&parts) : ::mktime(&parts);
    if (time == std::time_t(-1) && errno != 0) return std::nullopt;
    return Date::fromUnixTime(double(time));
}

void DailyUsage::recordCapture(std::string_view day, std::optional<UUID> spaceID) {
    spaces[{std::string(day), spaceID}].captured += 1;
}

void DailyUsage::recordRuleApplied(RuleKind kind, bool isAgentRule, std::string_view day, std::optional<UUID> spaceID) {
    auto& counts = spaces[{std::string(day), spaceID}];
    switch (kind) {
        case RuleKind::mapLocal: counts.mapLocalApplied += 1; break;
        case RuleKind::rewrite: counts.rewriteApplied += 1; break;
        case RuleKind::breakpoint: counts.breakpointApplied += 1; break;
    }
    if (isAgentRule) counts.agentRuleApplied += 1;
}

void DailyUsage::recordToolCall(std::string_view day, std::optional<UUID> spaceID, std::optional<std::string_view> client,
                                std::string_view tool, bool failed) {
    auto& counts = tools[{std::string(day), spaceID, normalizedClientName(client), knownToolName(tool)}];
    counts.calls += 1;
    if (failed) counts.errors += 1;
}

std::string DailyUsage::normalizedClientName(std::optional<std::string_view> name) {
    if (!name) return "other";
    const std::string text = lowercased(*name);
    const auto contains = [&](std::string_view part) { return text.find(part) != std::string::npos; };
    if (text.empty()) return "other";
    if (text == cliClientName) return "vyre-cli";
    if (contains("claude-code") || text == "claude code") return "claude-code";
    if (contains("claude")) return "claude-desktop";
    if (contains("codex")) return "codex";
    if (contains("cursor")) return "cursor";
    if (contains("vscode") || contains("visual studio code") || contains("copilot")) return "vscode";
    if (contains("gemini")) return "gemini";
    return "other";
}

const std::set<std::string, std::less<>>& DailyUsage::knownToolNames() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> all;
        for (const auto& tool : VyreToolCatalog::readTools()) all.insert(tool.name);
        for (const auto& tool : VyreToolCatalog::controlTools()) all.insert(tool.name);
        return all;
    }();
    return names;
}

std::string DailyUsage::knownToolName(std::string_view tool) {
    return knownToolNames().contains(tool) ? std::string(tool) : std::string("unknown");
}

std::string DailyUsage::dayKey(Date moment, const UsageCalendar& calendar) {
    const auto day = calendar.day(moment);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
    return text;
}

// "Before" is plain text order on different keys: the keys sort as dates.
static bool isBefore(std::string_view day, std::string_view today) { return day < today; }

std::set<UUID> DailyUsage::spaceIDs(std::string_view today) const {
    std::set<UUID> ids;
    for (const auto& [key, counts] : spaces) {
        if (isBefore(key.day, today) && key.spaceID) ids.insert(*key.spaceID);
    }
    return ids;
}

std::vector<AnalyticsEvent> DailyUsage::events(std::string_view today, const std::string& deviceID,
                                               const std::function<bool(const UUID&)>& isShared,
                                               const UsageCalendar& calendar) {
    std::vector<AnalyticsEvent> made;
    const auto spacePart = [](const std::optional<UUID>& id) { return id ? id->uuidString() : std::string("-"); };
    for (auto entry = spaces.begin(); entry != spaces.end();) {
        const auto& [key, counts] = *entry;
        if (!isBefore(key.day, today)) {
            ++entry;
            continue;
        }
        AnalyticsProperties properties{
            {"captured", AnalyticsValue::integer(counts.captured)},
            {"map_local_applied", AnalyticsValue::integer(counts.mapLocalApplied)},
            {"rewrite_applied", AnalyticsValue::integer(counts.rewriteApplied)},
            {"breakpoint_applied", AnalyticsValue::integer(counts.breakpointApplied)},
            {"agent_rule_applied", AnalyticsValue::integer(counts.agentRuleApplied)},
        };
        if (key.spaceID) {
            properties.emplace("space_id", AnalyticsValue::string(key.spaceID->uuidString()));
            properties.emplace("space_shared", AnalyticsValue::boolean(isShared(*key.spaceID)));
        }
        const std::vector<std::string> parts{deviceID, "daily_usage", key.day, spacePart(key.spaceID)};
        made.emplace_back("daily_usage", eventDate(key.day, calendar), std::move(properties),
                          AnalyticsEvent::stableInsertID(parts));
        entry = spaces.erase(entry);
    }
    for (auto entry = tools.begin(); entry != tools.end();) {
        const auto& [key, counts] = *entry;
        if (!isBefore(key.day, today)) {
            ++entry;
            continue;
        }
        AnalyticsProperties properties{
            {"client", AnalyticsValue::string(key.client)},
            {"tool", AnalyticsValue::string(key.tool)},
            {"calls", AnalyticsValue::integer(counts.calls)},
            {"errors", AnalyticsValue::integer(counts.errors)},
        };
        if (key.spaceID) properties.emplace("space_id", AnalyticsValue::string(key.spaceID->uuidString()));
        const std::vector<std::string> parts{deviceID, "daily_mcp_usage", key.day, spacePart(key.spaceID), key.client,
                                             key.tool};
        made.emplace_back("daily_mcp_usage", eventDate(key.day, calendar), std::move(properties),
                          AnalyticsEvent::stableInsertID(parts));
        entry = tools.erase(entry);
    }
    std::sort(made.begin(), made.end(), [](const AnalyticsEvent& a, const AnalyticsEvent& b) {
        return std::tie(a.time, a.name, a.insertID) < std::tie(b.time, b.name, b.insertID);
    });
    return made;
}

Date DailyUsage::eventDate(std::string_view day, const UsageCalendar& calendar) {
    std::vector<std::int64_t> numbers;
    while (!day.empty()) {
        const auto dash = day.find('-');
        const std::string_view piece = day.substr(0, dash);
        day = dash == std::string_view::npos ? std::string_view() : day.substr(dash + 1);
        if (piece.empty()) continue;
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (error == std::errc() && end == piece.data() + piece.size()) numbers.push_back(value);
    }
    if (numbers.size() == 3) {
        if (auto moment = calendar.date(numbers[0], numbers[1], numbers[2], 12)) return *moment;
    }
    return Date::now();
}

DailyUsage DailyUsage::load(const std::filesystem::path& file) {
    try {
        return decodeJSON<DailyUsage>(readFile(file));
    } catch (const std::system_error& error) {
        if (error.code().value() != ENOENT) usageLogger().warning("cannot read the usage file: " + std::string(error.what()));
    } catch (const std::exception& error) {
        usageLogger().warning("the usage file does not hold usage; starting empty: " + std::string(error.what()));
    }
    return {};
}

void DailyUsage::save(const std::filesystem::path& file) const {
    if (isEmpty()) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        return;
    }
    try {
        const std::string text = encodeJSON(*this);
        std::error_code ignored;
        if (!std::filesystem::exists(file.parent_path(), ignored)) createPrivateDirectories(file.parent_path());
        writeFileAtomically(file, text);
    } catch (const std::exception& error) {
        usageLogger().warning("cannot write the usage file: " + std::string(error.what()));
    }
}

void JSONCoding<DailyUsage>::write(JSONWriter& writer, const DailyUsage& usage) {
    writer.beginObject().key("spaces").beginArray();
    for (const auto& [key, counts] : usage.spaces) {
        writer.beginObject().member("day", key.day);
        writeSpaceID(writer, key.spaceID);
        writer.endObject();
        writer.beginObject()
            .member("captured", counts.captured)
            .member("mapLocalApplied", counts.mapLocalApplied)
            .member("rewriteApplied", counts.rewriteApplied)
            .member("breakpointApplied", counts.breakpointApplied)
            .member("agentRuleApplied", counts.agentRuleApplied)
            .endObject();
    }
    writer.endArray().key("tools").beginArray();
    for (const auto& [key, counts] : usage.tools) {
        writer.beginObject().member("day", key.day);
        writeSpaceID(writer, key.spaceID);
        writer.member("client", key.client).member("tool", key.tool).endObject();
        writer.beginObject().member("calls", counts.calls).member("errors", counts.errors).endObject();
    }
    writer.endArray().endObject();
}

DailyUsage JSONCoding<DailyUsage>::read(const JSONReader& reader) {
    DailyUsage usage;
    usage.spaces = readPairs<DailyUsage::SpaceDay, DailyUsage::SpaceCounts>(
        reader.member("spaces"),
        [](const JSONReader& key) {
            return DailyUsage::SpaceDay{key.read<std::string>("day"), key.readIfPresent<UUID>("spaceID")};
        },
        [](const JSONReader& value) {
            return DailyUsage::SpaceCounts{value.read<std::int64_t>("captured"), value.read<std::int64_t>("mapLocalApplied"),
                                           value.read<std::int64_t>("rewriteApplied"),
                                           value.read<std::int64_t>("breakpointApplied"),
                                           value.read<std::int64_t>("agentRuleApplied")};
        });
    usage.tools = readPairs<DailyUsage::ToolDay, DailyUsage::ToolCounts>(
        reader.member("tools"),
        [](const JSONReader& key) {
            return DailyUsage::ToolDay{key.read<std::string>("day"), key.readIfPresent<UUID>("spaceID"),
                                       key.read<std::string>("client"), key.read<std::string>("tool")};
        },
        [](const JSONReader& value) {
            return DailyUsage::ToolCounts{value.read<std::int64_t>("calls"), value.read<std::int64_t>("errors")};
        });
    return usage;
}

}  // namespace vyre
