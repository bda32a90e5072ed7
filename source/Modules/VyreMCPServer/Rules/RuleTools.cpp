#include "VyreMCPServer/Rules/RuleTools.hpp"

#include <array>

#include "Platform/Foundation/Text.hpp"
#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "ProxyEngine/Rules/PatternMatcher.hpp"
#include "ProxyEngine/Rules/RewriteEngine.hpp"
#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Rules/RuleJSON.hpp"

namespace vyre::RuleTools {

namespace {

constexpr std::array<std::string_view, 3> kKinds = {"breakpoint", "map_local", "rewrite"};
enum class Kind { breakpoint, mapLocal, rewrite };

constexpr std::string_view kActionTypes =
    "add_header, remove_header, modify_header, replace_body, modify_body, modify_url, set_status";

[[noreturn]] void fail(std::string message) { throw ToolFailure(std::move(message)); }

// Trimmed of spaces and tabs (line breaks stay); nothing for an empty result.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view inner = trimWhitespace(*text);
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
}

struct RuleHead {
    std::string name;
    std::optional<std::string> pattern;
    MatchMode mode = MatchMode::glob;
    std::optional<std::string> method;
    bool enabled = true;
};

RuleHead readHead(const ToolArguments& arguments) {
    RuleHead head;
    auto name = trimmed(arguments.string("name"));
    if (!name) fail("`name` is required: a short label people will see in Vyre's Rules list.");
    head.name = std::move(*name);

    head.pattern = arguments.string("match_pattern");
    if (head.pattern && head.pattern->empty()) head.pattern.reset();

    const std::string mode = arguments.string("match_mode").value_or("glob");
    auto parsedMode = fromRawValue<MatchMode>(mode);
    if (!parsedMode) fail("`match_mode` must be glob or regex.");
    head.mode = *parsedMode;
    // Checked as the engines compile it, so an accepted pattern never
    // silently matches nothing.
    if (head.mode == MatchMode::regex && head.pattern && !PatternMatcher::compiles(*head.pattern, head.mode)) {
        fail("`match_pattern` is not a valid regular expression: " + *head.pattern);
    }

    if (auto method = trimmed(arguments.string("method"))) {
        std::string upper = uppercased(*method);
        if (upper != "ANY") head.method = std::move(upper);
    }
    head.enabled = arguments.boolean("enabled", true);
    return head;
}

template <class Rule>
Rule ruleWithHead(const RuleHead& head) {
    Rule rule;
    rule.id = UUID::random();
    rule.isEnabled = head.enabled;
    rule.name = head.name;
    rule.matchPattern = head.pattern;
    rule.matchMethod = head.method;
    rule.matchMode = head.mode;
    return rule;
}

RewriteAction readAction(const JSONValue& element) {
    const JSONObject* object = element.objectValue();
    if (!object && !element.isNull()) fail("Tool arguments must be a JSON object.");
    const ToolArguments arguments = object ? ToolArguments(*object) : ToolArguments();

    RewriteAction action;
    action.id = UUID::random();
    const auto typeName = arguments.string("type");
    std::optional<std::size_t> typeIndex;
    for (auto type : kAllRewriteActionTypes) {
        if (typeName && *typeName == actionTypeToolName(type)) typeIndex = static_cast<std::size_t>(type);
    }
    if (!typeIndex) fail("Each action's `type` must be one of: " + std::string(kActionTypes) + ".");
    action.type = static_cast<RewriteActionType>(*typeIndex);

    auto phase = fromRawValue<RewritePhase>(arguments.string("phase").value_or("request"));
    if (!phase) fail("An action's `phase` must be request or response.");
    action.phase = *phase;

    action.headerName = arguments.string("header_name").value_or("");
    action.findPattern = arguments.string("find").value_or("");
    std::optional<std::int64_t> status;
    if (arguments.has("status")) status = arguments.integer("status", 100, 599, 0);

    const std::string type(actionTypeToolName(action.type));
    switch (action.type) {
        case RewriteActionType::addHeader:
        case RewriteActionType::removeHeader:
        case RewriteActionType::modifyHeader:
            if (action.headerName.empty()) fail("`" + type + "` needs `header_name`.");
            break;
        case RewriteActionType::modifyBody:
        case RewriteActionType::modifyURL:
            if (action.findPattern.empty()) fail("`" + type + "` needs `find` (and `replace`).");
            break;
        case RewriteActionType::setStatusCode:
            if (!status) fail("`set_status` needs `status`.");
            break;
        case RewriteActionType::replaceBody: break;
    }

    action.useRegex = arguments.boolean("regex", false);
    if (action.useRegex && !RewriteEngine::findCompiles(action.findPattern)) {
        fail("`find` is not a valid regular expression: " + action.findPattern);
    }
    action.headerValue = arguments.string("header_value").value_or("");
    action.bodyContent = arguments.string("body").value_or("");
    action.replaceString = arguments.string("replace").value_or("");
    action.statusCode = static_cast<std::uint64_t>(status.value_or(200));
    return action;
}

JSONValue ruleResult(const AnyRule& rule, const RuleInventory& inventory) {
    return JSONObject{{"rule", ruleJSON(rule, inventory)}};
}

}  // namespace

AnyRule ruleFromArguments(const ToolArguments& arguments) {
    const auto kindName = arguments.string("kind");
    const auto kind = kindName ? rawvalue::parse<Kind>(kKinds, *kindName) : std::nullopt;
    if (!kind) fail("`kind` must be one of: breakpoint, map_local, rewrite.");

    const RuleHead head = readHead(arguments);
    std::optional<std::int64_t> matchLimit;
    if (arguments.has("match_limit")) {
        matchLimit = arguments.integer("match_limit", MapLocalRule::kMinimumMatchLimit, MapLocalRule::kMaximumMatchLimit, 0);
        if (*kind != Kind::mapLocal) fail("`match_limit` applies only to map_local rules.");
    }

    switch (*kind) {
        case Kind::breakpoint: {
            auto rule = ruleWithHead<BreakpointRule>(head);
            rule.interceptRequest = arguments.boolean("pause_request", true);
            rule.interceptResponse = arguments.boolean("pause_response", false);
            if (!rule.interceptRequest && !rule.interceptResponse) {
                fail("`pause_request` and `pause_response` can't both be false.");
            }
            return rule;
        }
        case Kind::mapLocal: {
            auto rule = ruleWithHead<MapLocalRule>(head);
            rule.responseSource = ResponseSource::inlineBody;
            rule.responseBody = arguments.string("body").value_or("");
            rule.responseContentType = arguments.string("content_type");
            rule.statusCode = arguments.integer("status", 100, 599, 200);
            rule.responseHeaders = arguments.headerPairs("headers").value_or(HeaderPairs{});
            rule.matchLimit = matchLimit;
            return rule;
        }
        case Kind::rewrite: {
            auto rule = ruleWithHead<RewriteRule>(head);
            const auto elements = arguments.array("actions");
            if (!elements || elements->empty()) fail("`actions` needs at least one action for a rewrite rule.");
            for (const auto& element : *elements) rule.actions.push_back(readAction(element));
            return rule;
        }
    }
    fail("`kind` must be one of: breakpoint, map_local, rewrite.");
}

std::string hostWarning(std::string_view host) {
    const std::string name(host);
    return "Vyre doesn't inspect " + name + ", so this rule won't apply to its traffic yet. Call inspect_host with " +
           name + " first.";
}

Task<JSONValue> createRule(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    AnyRule rule = ruleFromArguments(arguments);
    co_await ControlGate::requireAllowed(port);
    const AnyRule stored = co_await port.createRule(std::move(rule), client);
    const RuleInventory inventory = co_await port.ruleInventory();
    JSONObject result{{"rule", ruleJSON(stored, inventory)}};
    if (auto host = stored.targetHost()) {
        const auto hosts = co_await port.inspectedHosts();
        if (!InspectedHosts::matches(*host, hosts)) result.set("warning", hostWarning(*host));
    }
    co_return result;
}

Task<JSONValue> createMapLocalFromTransaction(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control,
                                              ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID transactionID = arguments.requiredID("id", "a transaction id from list_transactions");
    MapLocalOverrides overrides;
    overrides.name = arguments.string("name");
    if (arguments.has("status")) overrides.statusCode = arguments.integer("status", 100, 599, 0);
    overrides.body = arguments.string("body");
    overrides.contentType = arguments.string("content_type");
    if (auto headers = arguments.headerPairs("headers")) overrides.headers.emplace(headers->begin(), headers->end());
    if (arguments.has("match_limit")) {
        overrides.matchLimit =
            arguments.integer("match_limit", MapLocalRule::kMinimumMatchLimit, MapLocalRule::kMaximumMatchLimit, 0);
    }
    co_await ControlGate::requireAllowed(port);
    const MapLocalRule rule = co_await port.createMapLocal(transactionID, std::move(overrides), client);
    co_return ruleResult(rule, co_await port.ruleInventory());
}

Task<JSONValue> setRuleEnabled(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", "a rule or folder id from list_rules");
    if (!arguments.has("enabled")) fail("`enabled` is required: true or false.");
    const bool enabled = arguments.boolean("enabled", false);
    co_await ControlGate::requireAllowed(port);
    const RuleInventory inventory = co_await port.ruleInventory();
    if (inventory.folder(id)) {
        const RuleFolderInfo folder = co_await port.updateFolder(id, std::nullopt, enabled, client);
        co_return JSONObject{{"folder", folderJSON(folder)}};
    }
    const AnyRule rule = co_await port.setRuleEnabled(id, enabled, client);
    co_return ruleResult(rule, co_await port.ruleInventory());
}

Task<JSONValue> deleteRule(ToolArguments arguments, std::shared_ptr<VyreControlProvider> control, ToolClient client) {
    VyreControlProvider& port = ControlGate::require(control);
    const UUID id = arguments.requiredID("id", "a rule id from list_rules");
    co_await ControlGate::requireAllowed(port);
    const AnyRule rule = co_await port.deleteRule(id, client);
    co_return JSONObject{{"deleted", ruleJSON(rule, false, false, std::nullopt, std::nullopt)}};
}

}  // namespace vyre::RuleTools
