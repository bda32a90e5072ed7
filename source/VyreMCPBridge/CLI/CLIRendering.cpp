// The readable text of the tools' answers. Every renderer reads only the keys
// it names: a string counts only as a JSON string, a number only when it is
// whole, a flag only when it is JSON true; anything else counts as missing.

#include <algorithm>
#include <cstdio>
#include <map>

#include "Platform/Foundation/Text.hpp"
#include "VyreMCPBridge/CLI/VyreCLI.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"

namespace vyre::VyreCLI {

namespace {

const JSONValue* member(const JSONValue* value, std::string_view key) { return value ? (*value)[key] : nullptr; }

std::optional<std::string> stringAt(const JSONValue* value, std::string_view key) {
    const JSONValue* found = member(value, key);
    const std::string* text = found ? found->stringValue() : nullptr;
    if (!text) return std::nullopt;
    return *text;
}

std::optional<std::int64_t> integerAt(const JSONValue* value, std::string_view key) {
    const JSONValue* found = member(value, key);
    return found ? found->intValue() : std::nullopt;
}

bool flagAt(const JSONValue* value, std::string_view key) {
    const JSONValue* found = member(value, key);
    return found && found->boolValue() == true;
}

std::string countText(std::int64_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += separator;
        text += parts[i];
    }
    return text;
}

// "[::1]:9090" for an IPv6 host written without brackets, as get_status writes it.
// "0.4 MiB", "1024 MiB": a tenth of a MiB below 10, whole MiB above.
std::string mebibyteText(std::int64_t bytes) {
    const double mebibytes = static_cast<double>(bytes) / (1 << 20);
    char text[32];
    std::snprintf(text, sizeof text, mebibytes < 10 ? "%.1f MiB" : "%.0f MiB", mebibytes);
    return text;
}

std::string endpointText(const std::string& endpoint) {
    if (endpoint.starts_with('[') || std::count(endpoint.begin(), endpoint.end(), ':') < 2) return endpoint;
    const auto colon = endpoint.rfind(':');
    return "[" + endpoint.substr(0, colon) + "]" + endpoint.substr(colon);
}

const std::map<std::string, std::string, std::less<>>& ruleKindLabels() {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"map_local", "Map Local"}, {"rewrite", "Rewrite"}, {"breakpoint", "Breakpoint"}};
    return labels;
}

Row trafficRow(const JSONValue& element) {
    // A failed exchange did not end with its status: a tunnel the proxy
    // answered 200 before its target refused it.
    const auto state = stringAt(&element, "state");
    std::string status;
    if (auto code = integerAt(&element, "status"); code && state != "failed") {
        status = std::to_string(*code);
    } else {
        status = state.value_or("");
    }
    auto duration = integerAt(&element, "duration_ms");
    return {stringAt(&element, "method").value_or(""), status,
            duration ? std::to_string(*duration) + " ms" : std::string("\u2014"), stringAt(&element, "url").value_or(""),
            stringAt(&element, "id").value_or("")};
}

using FolderNames = std::map<std::string, std::string, std::less<>>;

Row ruleRow(const JSONValue& rule, const FolderNames& folderNames) {
    std::string state = "off";
    if (flagAt(&rule, "enabled")) {
        const JSONValue* applies = rule["applies"];
        state = applies && applies->boolValue() == false ? "on (folder off)" : "on";
    }
    std::string kind;
    if (auto text = stringAt(&rule, "kind")) {
        auto label = ruleKindLabels().find(*text);
        kind = label != ruleKindLabels().end() ? label->second : *text;
    }
    std::string name = stringAt(&rule, "name").value_or("");
    if (auto folder = stringAt(&rule, "folder_id")) {
        if (auto found = folderNames.find(*folder); found != folderNames.end()) name += " [" + found->second + "]";
    }
    return {state, kind, name, stringAt(&rule, "summary").value_or(""), stringAt(&rule, "id").value_or("")};
}

Row sessionRow(const JSONValue& session, std::optional<std::string> kind = std::nullopt) {
    return {stringAt(&session, "name").value_or(""), kind ? *kind : stringAt(&session, "kind").value_or(""),
            countText(integerAt(&session, "transactions").value_or(0), "transaction"),
            stringAt(&session, "id").value_or("")};
}

Row toolRow(const ToolDefinition& tool, const ToolNameSet& controlNames) {
    std::vector<std::string> parts{tool.title.value_or("")};
    if (controlNames.contains(tool.name)) parts.emplace_back("(Control)");
    if (VyreToolCatalog::fullToolSetOnly().contains(tool.name)) parts.emplace_back("(full tool set)");
    return {tool.name, joined(parts, " ")};
}

}  // namespace

std::vector<std::string> table(const std::vector<Row>& rows, const std::set<std::size_t>& rightAligned,
                               const std::set<std::size_t>& padded) {
    if (rows.empty()) return {};
    std::set<std::size_t> paddedColumns = padded;
    paddedColumns.insert(rightAligned.begin(), rightAligned.end());
    paddedColumns.insert(0);

    const std::size_t columns = rows.front().size();
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < columns && column < row.size(); ++column) {
            widths[column] = std::max(widths[column], graphemeCount(row[column]));
        }
    }
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        for (std::size_t column = 0; column < row.size(); ++column) {
            std::string cell = row[column];
            const bool right = rightAligned.contains(column);
            const bool last = column + 1 == row.size();
            if (column < columns && paddedColumns.contains(column) && (right || !last)) {
                const std::size_t fill = widths[column] - std::min(widths[column], graphemeCount(cell));
                cell = right ? std::string(fill, ' ') + cell : cell + std::string(fill, ' ');
            }
            cells.push_back(std::move(cell));
        }
        lines.push_back(joined(cells, "  "));
    }
    return lines;
}

std::optional<std::string> renderStatus(const JSONValue& status) {
    auto version = stringAt(&status, "vyre_version");
    if (!version) return std::nullopt;
    std::vector<std::string> lines{"Vyre " + *version};
    if (const JSONValue* proxy = status["proxy"]) {
        if (flagAt(proxy, "running")) {
            auto endpoint = stringAt(proxy, "endpoint");
            lines.push_back("Proxy: running" + (endpoint ? " at " + endpointText(*endpoint) : std::string()));
            // Not the port the user expects: whose that one may be, and where to go instead.
            if (auto note = stringAt(proxy, "port_note")) lines.push_back("  " + *note);
        } else {
            lines.emplace_back("Proxy: stopped");
        }
    }
    if (const JSONValue* capture = status["capture"]) {
        std::vector<std::string> parts{countText(integerAt(capture, "transactions").value_or(0), "transaction")};
        if (flagAt(capture, "paused")) parts.emplace_back("paused");
        if (flagAt(capture, "recording")) parts.emplace_back("recording");
        lines.push_back("Capture: " + joined(parts, ", "));
        if (auto notice = stringAt(capture, "recording_notice")) lines.push_back("  " + *notice);
        if (const JSONValue* memory = (*capture)["memory"]) {
            const auto used = integerAt(memory, "used_bytes").value_or(0);
            const auto budget = integerAt(memory, "budget_bytes");
            lines.push_back("Capture memory: " + mebibyteText(used) + (budget ? " of " + mebibyteText(*budget) : ""));
            if (auto notice = stringAt(capture, "memory_notice")) lines.push_back("  " + *notice);
        }
        if (auto latest = stringAt(capture, "latest_transaction_id")) lines.push_back("Latest transaction: " + *latest);
    }
    if (auto paused = integerAt(status["breakpoints"], "paused")) {
        lines.push_back("Paused at breakpoints: " + std::to_string(*paused));
    }
    return joined(lines, "\n");
}

std::optional<std::string> renderTraffic(const JSONValue& traffic) {
    const JSONValue* transactions = traffic["transactions"];
    const JSONArray* elements = transactions ? transactions->arrayValue() : nullptr;
    if (!elements) return std::nullopt;
    if (elements->empty()) return std::string("No matching traffic.");
    std::vector<Row> rows;
    for (const auto& element : *elements) rows.push_back(trafficRow(element));
    auto lines = table(rows, {1, 2}, {});
    if (auto before = stringAt(&traffic, "next_before")) lines.push_back("More: vyre traffic --before " + *before);
    return joined(lines, "\n");
}

std::optional<std::string> renderRules(const JSONValue& answer) {
    const JSONValue* rulesValue = answer["rules"];
    const JSONArray* rules = rulesValue ? rulesValue->arrayValue() : nullptr;
    if (!rules) return std::nullopt;
    std::vector<std::string> lines{"Space: " + stringAt(&answer, "space").value_or("?") + " (breakpoints " +
                                   (flagAt(&answer, "breakpoints_armed") ? "armed" : "disarmed") + ")"};
    if (rules->empty()) {
        lines.emplace_back("No rules.");
        return joined(lines, "\n");
    }
    FolderNames folderNames;
    const JSONValue* foldersValue = answer["folders"];
    if (const JSONArray* folders = foldersValue ? foldersValue->arrayValue() : nullptr) {
        for (const auto& folder : *folders) {
            if (auto id = stringAt(&folder, "id")) folderNames.emplace(*id, stringAt(&folder, "name").value_or(""));
        }
    }
    std::vector<Row> rows;
    for (const auto& rule : *rules) rows.push_back(ruleRow(rule, folderNames));
    for (auto& line : table(rows, {}, {0, 1})) lines.push_back(std::move(line));
    return joined(lines, "\n");
}

std::optional<std::string> renderRuleSwitch(const JSONValue& answer, bool enabled) {
    const JSONValue* target = answer["rule"];
    if (!target) target = answer["folder"];
    auto name = stringAt(target, "name");
    if (!name) return std::nullopt;
    return std::string("Turned ") + (enabled ? "on" : "off") + " \u201C" + *name + "\u201D.";
}

std::string renderRulesExport(const JSONValue* summary, std::string_view path) {
    const std::int64_t rules = integerAt(summary, "rule_count").value_or(0);
    std::string counts = countText(rules, "rule");
    if (auto folders = integerAt(summary, "folder_count"); folders && *folders != 0) {
        counts += " and " + countText(*folders, "folder");
    }
    return "Exported " + counts + " to " + std::string(path) + ".";
}

std::optional<std::string> renderRulesImport(const JSONValue& answer) {
    const JSONValue* folder = answer["folder"];
    auto count = integerAt(&answer, "rule_count");
    if (!folder || !count) return std::nullopt;
    std::vector<std::string> lines{"Imported " + countText(*count, "rule") + " into \u201C" +
                                   stringAt(folder, "name").value_or("") + "\u201D, switched off."};
    if (auto id = stringAt(folder, "id")) lines.push_back("Turn it on with: vyre rules enable " + *id);
    const JSONValue* localValue = answer["local_file_rules"];
    if (const JSONArray* local = localValue ? localValue->arrayValue() : nullptr) {
        std::vector<std::string> names;
        for (const auto& element : *local) {
            if (const std::string* name = element.stringValue()) names.push_back(*name);
        }
        if (!names.empty()) {
            lines.push_back("These Map Local rules answer from a file that may not be on this Mac: " +
                            joined(names, ", "));
        }
    }
    return joined(lines, "\n");
}

std::optional<std::string> renderSessions(const JSONValue& answer) {
    const JSONValue* sessionsValue = answer["sessions"];
    const JSONArray* sessions = sessionsValue ? sessionsValue->arrayValue() : nullptr;
    if (!sessions) return std::nullopt;
    std::vector<Row> rows;
    if (const JSONValue* recording = answer["recording"]; recording && !recording->isNull()) {
        rows.push_back(sessionRow(*recording, "recording now"));
    }
    for (const auto& session : *sessions) rows.push_back(sessionRow(session));
    if (rows.empty()) return std::string("No saved sessions.");
    return joined(table(rows, {}, {0, 1}), "\n");
}

std::string renderSessionExport(const JSONValue* summary, std::string_view path) {
    const std::int64_t entries = integerAt(summary, "entries").value_or(0);
    return "Exported " + std::to_string(entries) + (entries == 1 ? " entry" : " entries") + " to " + std::string(path) +
           ".";
}

namespace {

// "string", "integer or null", "array of string".
std::string typeText(const JSONValue& property) {
    const JSONValue* type = property["type"];
    std::vector<std::string> types;
    if (type && type->stringValue()) types.push_back(*type->stringValue());
    if (type && type->arrayValue()) {
        for (const auto& each : *type->arrayValue()) {
            if (each.stringValue()) types.push_back(*each.stringValue());
        }
    }
    std::string text = types.empty() ? "any" : joined(types, " or ");
    if (text == "array") {
        if (auto items = stringAt(property["items"], "type")) text += " of " + *items;
    }
    return text;
}

// A value as its JSON text, a string without its quotes.
std::string valueText(const JSONValue& value) { return value.stringValue() ? *value.stringValue() : value.jsonString(); }

// "  name (string, required): what it is; one of a, b or c; 1 to 500; default 50"
std::string argumentLine(const std::string& name, const JSONValue& property, bool required) {
    std::string line = "  " + name + " (" + typeText(property) + (required ? ", required" : "") + ")";
    std::vector<std::string> facts;
    if (auto description = stringAt(&property, "description")) facts.push_back(*description);
    if (const JSONValue* choices = property["enum"]; choices && choices->arrayValue()) {
        std::vector<std::string> names;
        for (const auto& each : *choices->arrayValue()) names.push_back(valueText(each));
        const std::string last = names.empty() ? "" : names.back();
        if (!names.empty()) names.pop_back();
        facts.push_back("one of " + (names.empty() ? last : joined(names, ", ") + " or " + last));
    }
    const JSONValue* minimum = property["minimum"];
    const JSONValue* maximum = property["maximum"];
    if (minimum && maximum) {
        facts.push_back(valueText(*minimum) + " to " + valueText(*maximum));
    } else if (minimum) {
        facts.push_back("at least " + valueText(*minimum));
    } else if (maximum) {
        facts.push_back("at most " + valueText(*maximum));
    }
    if (const JSONValue* value = property["default"]) facts.push_back("default " + valueText(*value));
    if (!facts.empty()) line += ": " + joined(facts, "; ");
    return line;
}

const ToolDefinition* catalogTool(std::string_view name) {
    for (const auto* list : {&VyreToolCatalog::readTools(), &VyreToolCatalog::controlTools()}) {
        for (const auto& tool : *list) {
            if (tool.name == name) return &tool;
        }
    }
    return nullptr;
}

bool needsControl(const ToolDefinition& tool) {
    const auto& control = VyreToolCatalog::controlTools();
    return std::any_of(control.begin(), control.end(), [&](const ToolDefinition& each) { return each.name == tool.name; });
}

}  // namespace

std::optional<std::string> toolHelp(std::string_view name) {
    const ToolDefinition* tool = catalogTool(name);
    if (!tool) return std::nullopt;
    std::vector<std::string> lines{"Usage: vyre tool " + tool->name + " [<arguments JSON> | -]", ""};
    std::vector<std::string> heading{tool->title.value_or(tool->name)};
    if (needsControl(*tool)) heading.emplace_back("(needs Control)");
    if (VyreToolCatalog::fullToolSetOnly().contains(tool->name)) heading.emplace_back("(full tool set)");
    lines.push_back(joined(heading, " "));
    lines.emplace_back("");
    lines.push_back(tool->description);
    lines.emplace_back("");
    const JSONValue* properties = tool->inputSchema["properties"];
    const JSONObject* members = properties ? properties->objectValue() : nullptr;
    if (!members || members->size() == 0) {
        lines.emplace_back("It takes no arguments.");
        return joined(lines, "\n");
    }
    std::vector<std::string> required;
    if (const JSONValue* names = tool->inputSchema["required"]; names && names->arrayValue()) {
        for (const auto& each : *names->arrayValue()) {
            if (each.stringValue()) required.push_back(*each.stringValue());
        }
    }
    lines.emplace_back("Arguments, one JSON object:");
    const auto isRequired = [&](const std::string& key) {
        return std::find(required.begin(), required.end(), key) != required.end();
    };
    // The required ones first.
    for (const bool wanted : {true, false}) {
        for (const auto& [key, property] : *members) {
            if (isRequired(key) == wanted) lines.push_back(argumentLine(key, property, wanted));
        }
    }
    return joined(lines, "\n");
}

std::string toolListJSON() {
    JSONArray tools;
    for (const auto* list : {&VyreToolCatalog::readTools(), &VyreToolCatalog::controlTools()}) {
        for (const auto& tool : *list) {
            JSONValue entry = tool.json();
            JSONObject members = *entry.objectValue();
            members.set("needs_control", needsControl(tool));
            members.set("full_tool_set_only", VyreToolCatalog::fullToolSetOnly().contains(tool.name));
            tools.push_back(JSONValue(std::move(members)));
        }
    }
    return JSONValue(JSONObject{{"tools", JSONValue(std::move(tools))}}).jsonString();
}

std::string toolList() {
    ToolNameSet controlNames;
    for (const auto& tool : VyreToolCatalog::controlTools()) controlNames.insert(tool.name);
    std::vector<Row> rows;
    for (const auto& tool : VyreToolCatalog::readTools()) rows.push_back(toolRow(tool, controlNames));
    for (const auto& tool : VyreToolCatalog::controlTools()) rows.push_back(toolRow(tool, controlNames));
    return joined(table(rows, {}, {}), "\n");
}

}  // namespace vyre::VyreCLI
