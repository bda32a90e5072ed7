#include "VyreMCPServer/Rules/RuleJSON.hpp"

#include <array>

#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/RawValueCoding.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre {

namespace {

constexpr std::size_t kBodyCharacters = 4096;
constexpr std::array<std::string_view, 7> kActionToolNames = {"add_header",  "remove_header", "modify_header",
                                                               "replace_body", "modify_body",  "modify_url",
                                                               "set_status"};

constexpr std::string_view kEvaluation =
    "Vyre applies rules to all traffic through the proxy in this order: the first matching enabled Map Local rule "
    "answers the request locally; every matching enabled Rewrite rule then runs in list order; the first matching "
    "enabled Breakpoint pauses it while breakpoints are armed. A rule under a Rules folder that is off doesn't apply "
    "even when enabled, and a Map Local rule that has used up its match_limit steps aside for the next matching rule "
    "or the server; `applies` says whether a rule does.";

JSONValue optionalText(const std::optional<std::string>& text) { return text ? JSONValue(*text) : JSONValue(); }

bool isBlank(const std::optional<std::string>& text) { return !text || text->empty(); }

JSONValue ruleHeadersJSON(const HeaderPairs& headers) {
    JSONArray pairs;
    pairs.reserve(headers.size());
    for (const auto& header : headers) pairs.emplace_back(JSONArray{header.name, header.value});
    return pairs;
}

std::string phaseText(RewritePhase phase) { return std::string(rawValue(phase)); }

std::string actionSummary(const RewriteAction& action) {
    std::string text;
    switch (action.type) {
        case RewriteActionType::addHeader: text = "add header " + action.headerName; break;
        case RewriteActionType::removeHeader: text = "remove header " + action.headerName; break;
        case RewriteActionType::modifyHeader: text = "set header " + action.headerName; break;
        case RewriteActionType::replaceBody: text = "replace body"; break;
        case RewriteActionType::modifyBody: text = "modify body"; break;
        case RewriteActionType::modifyURL: text = "modify URL"; break;
        case RewriteActionType::setStatusCode: text = "set status " + std::to_string(action.statusCode); break;
    }
    return text + " (" + phaseText(action.phase) + ")";
}

std::string breakpointSummary(const BreakpointRule& rule) {
    std::string phases;
    if (rule.interceptRequest) phases = "request";
    if (rule.interceptResponse) phases += phases.empty() ? "response" : " and response";
    return " → pause " + phases;
}

std::string mapLocalSummary(const MapLocalRule& rule, const std::optional<std::int64_t>& matchesLeft) {
    std::string details;
    if (rule.responseContentType) details = *rule.responseContentType + ", ";
    details += rule.responseSource == ResponseSource::inlineBody ? "inline body" : "local file";
    std::string text = " → responds " + std::to_string(rule.statusCode) + " (" + details + ")";
    if (rule.matchLimit) {
        const std::string limit = std::to_string(*rule.matchLimit);
        if (!matchesLeft) {
            text += " · answers " + limit;
        } else if (*matchesLeft > 0) {
            text += " · " + std::to_string(*matchesLeft) + " of " + limit + " left";
        } else {
            text += " · used up";
        }
    }
    return text;
}

std::string rewriteSummary(const RewriteRule& rule) {
    const std::size_t count = rule.actions.size();
    std::string text = " → " + (count == 1 ? std::string("1 action") : std::to_string(count) + " actions") + ": ";
    for (std::size_t i = 0; i < count; ++i) text += (i ? ", " : "") + actionSummary(rule.actions[i]);
    return text;
}

void addKindMembers(JSONObject& json, const BreakpointRule& rule, const std::optional<std::int64_t>&) {
    json.set("kind", "breakpoint");
    json.set("pause_request", rule.interceptRequest);
    json.set("pause_response", rule.interceptResponse);
}

void addKindMembers(JSONObject& json, const MapLocalRule& rule, const std::optional<std::int64_t>& matchesLeft) {
    json.set("kind", "map_local");
    json.set("status", rule.statusCode);
    json.set("content_type", optionalText(rule.responseContentType));
    json.set("headers", ruleHeadersJSON(rule.responseHeaders));
    const bool inline_ = rule.responseSource == ResponseSource::inlineBody;
    json.set("source", inline_ ? "inline_body" : "local_file");
    if (inline_) {
        const std::string_view body = rule.responseBody ? std::string_view(*rule.responseBody) : std::string_view();
        const std::string_view shown = graphemePrefix(body, kBodyCharacters);
        json.set("body", std::string(shown));
        json.set("body_truncated", shown.size() < body.size());
    }
    if (rule.matchLimit) {
        json.set("match_limit", *rule.matchLimit);
        if (matchesLeft) json.set("matches_left", *matchesLeft);
    }
}

void addKindMembers(JSONObject& json, const RewriteRule& rule, const std::optional<std::int64_t>&) {
    json.set("kind", "rewrite");
    JSONArray actions;
    actions.reserve(rule.actions.size());
    for (const auto& action : rule.actions) actions.push_back(actionJSON(action));
    json.set("actions", std::move(actions));
}

}  // namespace

std::string_view actionTypeToolName(RewriteActionType type) { return rawvalue::name(kActionToolNames, type); }

std::string matchSummary(const std::optional<std::string>& method, const std::optional<std::string>& pattern) {
    return (isBlank(method) ? std::string("ANY") : *method) + " " + (isBlank(pattern) ? std::string("any URL") : *pattern);
}

std::string ruleSummary(const AnyRule& rule, const std::optional<std::int64_t>& matchesLeft) {
    std::string text = matchSummary(rule.matchMethod(), rule.matchPattern());
    if (const auto* breakpoint = rule.as<BreakpointRule>()) return text + breakpointSummary(*breakpoint);
    if (const auto* mapLocal = rule.as<MapLocalRule>()) return text + mapLocalSummary(*mapLocal, matchesLeft);
    return text + rewriteSummary(*rule.as<RewriteRule>());
}

JSONValue actionJSON(const RewriteAction& action) {
    JSONObject json{{"type", actionTypeToolName(action.type)}, {"phase", phaseText(action.phase)}};
    switch (action.type) {
        case RewriteActionType::addHeader:
        case RewriteActionType::modifyHeader:
            json.set("header_name", action.headerName);
            json.set("header_value", action.headerValue);
            break;
        case RewriteActionType::removeHeader: json.set("header_name", action.headerName); break;
        case RewriteActionType::replaceBody: json.set("body", action.bodyContent); break;
        case RewriteActionType::modifyBody:
        case RewriteActionType::modifyURL:
            json.set("find", action.findPattern);
            json.set("replace", action.replaceString);
            json.set("regex", action.useRegex);
            break;
        case RewriteActionType::setStatusCode: json.set("status", action.statusCode); break;
    }
    return json;
}

JSONValue folderJSON(const RuleFolderInfo& folder) {
    return JSONObject{
        {"id", folder.id.uuidString()},
        {"name", folder.name},
        {"parent_id", folder.parentID ? JSONValue(folder.parentID->uuidString()) : JSONValue()},
        {"enabled", folder.isEnabled},
        {"agent_changes", folder.isAgentFolder},
    };
}

JSONValue ruleJSON(const AnyRule& rule, bool viaMCP, bool inactive, const std::optional<UUID>& folderID,
                   const std::optional<std::int64_t>& matchesLeft) {
    JSONObject json{
        {"id", rule.id().uuidString()},
        {"name", rule.name()},
        {"enabled", rule.isEnabled()},
        {"match", JSONObject{{"pattern", optionalText(rule.matchPattern())},
                             {"mode", rawValue(rule.matchMode())},
                             {"method", optionalText(rule.matchMethod())}}},
        {"via_mcp", viaMCP},
        {"applies", rule.isEnabled() && !inactive && (!matchesLeft || *matchesLeft >= 1)},
        {"folder_id", folderID ? JSONValue(folderID->uuidString()) : JSONValue()},
        {"summary", ruleSummary(rule, matchesLeft)},
    };
    std::visit([&](const auto& wrapped) { addKindMembers(json, wrapped, matchesLeft); }, rule.value());
    return json;
}

JSONValue ruleJSON(const AnyRule& rule, const RuleInventory& inventory) {
    const UUID& id = rule.id();
    std::optional<UUID> folderID;
    if (auto found = inventory.ruleFolderIDs.find(id); found != inventory.ruleFolderIDs.end()) folderID = found->second;
    std::optional<std::int64_t> matchesLeft;
    if (const auto* mapLocal = rule.as<MapLocalRule>()) matchesLeft = inventory.remainingMatches(*mapLocal);
    return ruleJSON(rule, inventory.agentRuleIDs.contains(id), inventory.inactiveRuleIDs.contains(id), folderID,
                    matchesLeft);
}

namespace RuleTools {

Task<ToolResult> listRules(std::shared_ptr<VyreControlProvider> control) {
    VyreControlProvider& port = ControlGate::require(control);
    const RuleInventory inventory = co_await port.ruleInventory();
    JSONArray folders;
    for (const auto& folder : inventory.folders) folders.push_back(folderJSON(folder));
    JSONArray rules;
    for (const auto& rule : inventory.mapLocal) rules.push_back(ruleJSON(rule, inventory));
    for (const auto& rule : inventory.rewrite) rules.push_back(ruleJSON(rule, inventory));
    for (const auto& rule : inventory.breakpoints) rules.push_back(ruleJSON(rule, inventory));
    co_return TrafficTools::jsonResult(JSONObject{
        {"space", inventory.spaceName},
        {"can_edit", inventory.canEdit},
        {"breakpoints_armed", inventory.breakpointsArmed},
        {"evaluation", kEvaluation},
        {"folders", std::move(folders)},
        {"rules", std::move(rules)},
    });
}

}  // namespace RuleTools

}  // namespace vyre
