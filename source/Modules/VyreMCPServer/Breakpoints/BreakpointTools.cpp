#include "VyreMCPServer/Breakpoints/BreakpointTools.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "VyreMCPServer/Control/ControlGate.hpp"
#include "VyreMCPServer/Edits/RequestEdits.hpp"
#include "VyreMCPServer/Traffic/BodyRenderer.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/TrafficTools.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"
#include "VyreMCPServer/Traffic/TransactionTools.hpp"

namespace vyre::BreakpointTools {

namespace {

constexpr std::string_view kHoldNotice =
    "Each paused request or response holds the app until resolve_breakpoint forwards or drops it. Breakpoints an AI "
    "client created are forwarded unchanged when auto_resumes_in_ms runs out.";

// The list, looked at again each poll interval until something is held or
// the time is up; a cancelled wait goes on with what it has.
Task<std::vector<PausedBreakpoint>> waitForPaused(VyreControlProvider& control, std::chrono::seconds timeout,
                                                  std::chrono::nanoseconds pollInterval) {
    const auto deadline = ContinuousClock::now() + timeout;
    std::vector<PausedBreakpoint> paused = co_await control.pausedBreakpoints();
    while (paused.empty()) {
        const auto now = ContinuousClock::now();
        if (now >= deadline) break;
        try {
            co_await sleepFor(std::min<std::chrono::nanoseconds>(deadline - now, pollInterval));
        } catch (const asio::system_error& error) {
            if (error.code() == asio::error::operation_aborted) break;
            throw;
        }
        paused = co_await control.pausedBreakpoints();
    }
    co_return paused;
}

}  // namespace

JSONValue pausedItem(const PausedBreakpoint& paused, Date now, const RuleInventory& inventory,
                     const TrafficSnapshot& snapshot, std::int64_t maxBodyBytes, std::vector<std::string>& texts) {
    const BreakpointInterception& held = paused.interception;
    const Redactor redactor{snapshot.redaction};
    const bool isResponse = held.phase == BreakpointPhase::response;

    JSONArray headers;
    headers.reserve(held.headers.size());
    for (const auto& header : held.headers) {
        headers.push_back(JSONArray{header.name, redactor.redactedValue(header.value, header.name)});
    }
    const auto url = URL::parse(held.url);
    const BodyRenderer renderer{isResponse ? "PAUSED RESPONSE" : "PAUSED REQUEST",
                                held.transactionId,
                                0,
                                maxBodyBytes,
                                snapshot.status.captureLimitBytes,
                                "transaction",
                                "CAPTURED"};
    auto body = renderer.render(held.body, held.headers, true);
    if (body.text) texts.push_back(std::move(*body.text));

    JSONObject item;
    item.set("id", held.id.uuidString());
    item.set("transaction_id", held.transactionId.uuidString());
    item.set("phase", isResponse ? "response" : "request");
    item.set("waiting_ms", roundedMilliseconds(now.secondsSince(held.createdAt)));
    item.set("auto_resumes_in_ms", paused.autoResumeAt ? JSONValue(std::max<std::int64_t>(
                                                             0, roundedMilliseconds(paused.autoResumeAt->secondsSince(now))))
                                                       : JSONValue());
    item.set("rule", JSONObject{{"id", held.matchedRule.id.uuidString()},
                                {"name", held.matchedRule.name},
                                {"via_mcp", inventory.agentRuleIDs.contains(held.matchedRule.id)}});
    item.set("method", held.method);
    item.set("url", url ? redactor.redactedURL(*url) : held.url);
    item.set("headers", std::move(headers));
    item.set("body", std::move(body.description));
    if (isResponse) {
        item.set("status", held.statusCode ? JSONValue(static_cast<std::int64_t>(*held.statusCode)) : JSONValue());
        item.set("status_message", JSONValue(held.statusMessage));
    }
    return item;
}

namespace {

// The list_paused result: the answer object, then the body texts.
ToolResult pausedList(const std::vector<PausedBreakpoint>& paused, const RuleInventory& inventory,
                      const TrafficSnapshot& snapshot, std::int64_t maxBodyBytes, bool waited) {
    const Date now = Date::now();
    std::vector<std::string> bodyTexts;
    JSONArray items;
    items.reserve(paused.size());
    for (const auto& each : paused) items.push_back(pausedItem(each, now, inventory, snapshot, maxBodyBytes, bodyTexts));

    JSONObject answer;
    answer.set("notice", TrafficTools::untrustedContentNotice(snapshot.redaction) + " " + std::string(kHoldNotice));
    answer.set("paused", std::move(items));
    answer.set("breakpoints_armed", inventory.breakpointsArmed);
    answer.set("timed_out", waited && paused.empty());

    ToolResult result = TrafficTools::jsonResult(JSONValue(std::move(answer)));
    for (auto& text : bodyTexts) result.texts.push_back(std::move(text));
    return result;
}

struct ResolveArguments {
    UUID id;
    std::string action;  // "resume" or "drop"
    BreakpointEdits edits;

    static ResolveArguments read(const ToolArguments& arguments) {
        const UUID id = arguments.requiredID("id", "a paused breakpoint id from list_paused");
        auto action = arguments.string("action");
        if (!action || (*action != "resume" && *action != "drop")) throw ToolFailure("`action` must be resume or drop.");
        return {id, std::move(*action), BreakpointEdits::read(arguments)};
    }
};

struct Decided {
    BreakpointDecision decision;
    std::string resolved;
    bool removedContentEncoding = false;

    JSONValue answer(const UUID& id) const {
        return JSONObject{{"id", id.uuidString()},
                          {"resolved", resolved},
                          {"removed_content_encoding", removedContentEncoding}};
    }
};

// What becomes of the held exchange `id`; fails when nothing is held under
// it, or the edits do not fit the action or the phase.
Decided decide(const std::vector<PausedBreakpoint>& paused, const ResolveArguments& arguments) {
    const UUID& id = arguments.id;
    const BreakpointEdits& edits = arguments.edits;
    const auto held = std::find_if(paused.begin(), paused.end(),
                                   [&](const PausedBreakpoint& p) { return p.interception.id == id; });
    if (held == paused.end()) {
        throw ToolFailure("No breakpoint with id " + id.uuidString() +
                          " is paused anymore: it was resumed, dropped or timed out. Call list_paused.");
    }
    if (arguments.action == "drop") {
        if (!edits.isEmpty()) throw ToolFailure("Edits only apply with action resume; drop discards the paused traffic.");
        return {{BreakpointDecision::Drop{id}}, "drop"};
    }
    if (edits.isEmpty()) return {{BreakpointDecision::ResumeOriginal{id}}, "resume_original"};
    auto applied = edits.apply(held->interception);
    return {{BreakpointDecision::Resume{std::move(applied.interception)}}, "resume_edited",
            applied.removedContentEncoding};
}

}  // namespace

Task<ToolResult> listPaused(MCPToolbox toolbox, ToolArguments arguments) {
    VyreControlProvider& control = ControlGate::require(toolbox.control);
    const std::int64_t timeout = arguments.integer("timeout_seconds", 0, 120, 0);
    const std::int64_t maxBodyBytes = arguments.integer("max_body_bytes", 1, 524288, 16384);

    const auto paused = co_await waitForPaused(control, std::chrono::seconds(timeout), toolbox.pollInterval);
    const RuleInventory inventory = co_await control.ruleInventory();
    const TrafficSnapshot snapshot = co_await toolbox.snapshots->snapshot();
    co_return pausedList(paused, inventory, snapshot, maxBodyBytes, timeout > 0);
}

Task<JSONValue> resolveBreakpoint(MCPToolbox toolbox, ToolArguments arguments, ToolClient client) {
    VyreControlProvider& control = *toolbox.control;
    const ResolveArguments read = ResolveArguments::read(arguments);
    co_await ControlGate::requireAllowed(control);

    const auto paused = co_await control.pausedBreakpoints();
    Decided decided = decide(paused, read);
    co_await control.resolveBreakpoint(std::move(decided.decision), client);
    co_return decided.answer(read.id);
}

}  // namespace vyre::BreakpointTools
