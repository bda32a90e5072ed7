#include "VyreMCPServer/Traffic/TransactionRows.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "VyreMCPServer/Traffic/Redactor.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"

namespace vyre {

std::string isoTimestamp(Date date) {
    // Whole milliseconds since the epoch, the nearest to the date.
    const auto milliseconds = static_cast<std::int64_t>(std::llround(date.unixTime() * 1000.0));
    std::int64_t seconds = milliseconds / 1000;
    std::int64_t fraction = milliseconds % 1000;
    if (fraction < 0) {
        fraction += 1000;
        seconds -= 1;
    }
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(fraction));
    return buffer;
}

std::optional<std::string> mediaType(std::span<const HeaderPair> headers) {
    const auto value = HTTPBodyText::headerValue("content-type", headers);
    if (!value) return std::nullopt;
    // The first non-empty piece before or after the first ";".
    std::string_view piece = value->substr(0, value->find(';'));
    if (piece.empty()) {
        const auto semicolon = value->find(';');
        if (semicolon == std::string_view::npos) return std::nullopt;
        piece = value->substr(semicolon + 1);
        if (piece.empty()) return std::nullopt;
    }
    return lowercased(trimWhitespace(piece));
}

std::int64_t roundedMilliseconds(double seconds) { return static_cast<std::int64_t>(std::llround(seconds * 1000.0)); }

namespace {

std::string_view ruleKindText(AppliedRule::Kind kind) {
    switch (kind) {
        case AppliedRule::Kind::mapLocal: return "map_local";
        case AppliedRule::Kind::rewrite: return "rewrite";
        case AppliedRule::Kind::breakpoint: return "breakpoint";
    }
    return "";
}

// "[host]:port" for an IPv6 host written without brackets.
std::string endpointText(const std::string& endpoint) {
    if (endpoint.starts_with('[') || std::count(endpoint.begin(), endpoint.end(), ':') < 2) return endpoint;
    const auto colon = endpoint.rfind(':');
    return "[" + endpoint.substr(0, colon) + "]" + endpoint.substr(colon);
}

}  // namespace

JSONValue appliedRulesJSON(const std::vector<AppliedRule>& rules) {
    JSONArray out;
    for (const auto& rule : rules) out.emplace_back(std::string(ruleKindText(rule.kind)) + ": " + rule.ruleName);
    return out;
}

JSONValue transactionRow(const TransactionSnapshot& t, const RedactionPolicy& policy) {
    const Redactor redactor{policy};
    const auto& responseHeaders = *t.responseHeaders;
    std::optional<std::string> type =
        mediaType(responseHeaders ? std::span<const HeaderPair>(*responseHeaders) : std::span<const HeaderPair>());
    const auto& app = *t.clientApp;
    return JSONObject{
        {"id", t.id.uuidString()},
        {"seq", t.sequenceNumber},
        {"time", isoTimestamp(t.startTime)},
        {"method", t.method},
        {"url", redactor.redactedURL(*t.url)},
        {"status", JSONValue(t.statusCode)},
        {"duration_ms", t.completionTime ? JSONValue(roundedMilliseconds(t.completionTime->secondsSince(t.startTime)))
                                         : JSONValue()},
        {"request_bytes", t.requestSize},
        {"response_bytes", JSONValue(t.responseSize)},
        {"content_type", JSONValue(type)},
        {"state", std::string(rawValue(t.connectionState))},
        {"device", std::string(TrafficClientID(t.isSentByVyre, t.clientAddress).rawValue())},
        {"app", app ? JSONValue(app->name) : JSONValue()},
        {"websocket", t.isWebSocket},
        {"applied_rules", appliedRulesJSON(*t.appliedRules)},
        {"response_modified", t.modifiedResponse->has_value()},
        {"n_plus_one_of", t.nPlusOneGroup ? JSONValue(t.nPlusOneGroup->uuidString()) : JSONValue()},
    };
}

namespace TrafficTools {

std::optional<std::string> releasedExchangesNotice(const VyreStatus& status) {
    if (status.releasedExchanges == 0) return std::nullopt;
    const std::string count = status.releasedExchanges == 1 ? std::string("oldest exchange")
                                                            : std::to_string(status.releasedExchanges) + " oldest exchanges";
    return "Vyre released the " + count + (status.releasedSince ? " since " + isoTimestamp(*status.releasedSince) : "") +
           " to keep the live capture within its memory budget (VYRE_CAPTURE_MEMORY_MIB); a recording running then "
           "still stored them.";
}

ToolResult jsonResult(const JSONValue& value) { return ToolResult{{value.jsonString()}}; }

ToolResult getStatus(const TrafficSnapshot& snapshot, InspectedHostsNormalizer normalize) {
    const VyreStatus& status = snapshot.status;
    JSONArray hosts;
    for (auto& host : normalize ? normalize(status.inspectedHosts) : status.inspectedHosts) hosts.emplace_back(host);
    JSONObject breakpoints{{"paused", status.pausedBreakpoints}};
    if (status.peopleBreakpointsPassThrough) {
        breakpoints.set("note", "The Vyre app isn't open: breakpoints people made let traffic through. Only breakpoints "
                                "you create pause.");
    }
    JSONArray extra;
    for (const auto& name : snapshot.redaction.extraHeaderNames) extra.emplace_back(name);
    JSONObject proxy{{"running", status.isProxyRunning},
                     {"endpoint", status.proxyEndpoint ? JSONValue(endpointText(*status.proxyEndpoint)) : JSONValue()}};
    if (status.proxyTakenPort && status.proxyEndpoint)
        proxy.set("port_note", takenPortNote(*status.proxyTakenPort, endpointText(*status.proxyEndpoint)));
    JSONObject capture{{"paused", status.isCapturePaused},
                       {"recording", status.isRecording},
                       {"transactions", static_cast<std::int64_t>(snapshot.transactions.size())},
                       {"latest_transaction_id", latestTransactionID(snapshot)},
                       {"inspected_hosts", std::move(hosts)}};
    if (status.recordingNotice) capture.set("recording_notice", *status.recordingNotice);
    capture.set("memory", JSONObject{
                              {"used_bytes", status.captureMemoryBytes},
                              {"budget_bytes", JSONValue(status.captureMemoryBudgetBytes)},
                              {"released_exchanges", status.releasedExchanges},
                              {"released_since", status.releasedSince ? JSONValue(isoTimestamp(*status.releasedSince))
                                                                      : JSONValue()},
                          });
    if (auto notice = releasedExchangesNotice(status)) capture.set("memory_notice", std::move(*notice));
    return jsonResult(JSONObject{
        {"vyre_version", status.appVersion},
        {"proxy", std::move(proxy)},
        {"capture", std::move(capture)},
        {"breakpoints", std::move(breakpoints)},
        {"redaction", JSONObject{{"enabled", snapshot.redaction.isEnabled}, {"extra_headers", std::move(extra)}}},
    });
}

ListedPage listedPage(const Selection& selection, const RedactionPolicy& policy, std::size_t limit,
                      std::size_t longestStretch, const Stretches& older) {
    ListedPage page;
    std::optional<UUID> lastShown;
    std::size_t uncheckedAtLastRow = 0;
    // Newest first, in stretches that double in length: a long stretch is
    // judged in parallel, and the walk judges at most one stretch beyond the
    // first match past a full page. A selection that judges in order goes
    // one transaction at a time and judges none beyond that match.
    const std::size_t longest = selection.judgesInOrder() ? 1 : longestStretch;
    std::size_t stretch = std::min<std::size_t>(128, longest);
    bool full = false;
    while (!full) {
        const TransactionRange range = older(stretch);
        if (range.empty()) break;
        const auto verdicts = selection.evaluate(range, policy);
        for (std::size_t i = verdicts.size(); i-- > 0;) {
            const TransactionSnapshot& t = range[i];
            switch (verdicts[i]) {
                case SelectionVerdict::excluded: continue;
                case SelectionVerdict::unchecked: page.unchecked.push_back(t.id); continue;
                case SelectionVerdict::matched: break;
            }
            if (page.rows.size() == limit) {
                page.nextBefore = lastShown->uuidString();
                page.unchecked.resize(uncheckedAtLastRow);
                full = true;
                break;
            }
            page.rows.push_back(selection.row(t, policy));
            lastShown = t.id;
            uncheckedAtLastRow = page.unchecked.size();
        }
        stretch = std::min(stretch * 2, longest);
    }
    return page;
}

ToolResult listedResult(ListedPage page, JSONValue latestTransactionID, std::optional<std::string> notice) {
    JSONObject result{
        {"transactions", std::move(page.rows)},
        {"next_before", std::move(page.nextBefore)},
        {"latest_transaction_id", std::move(latestTransactionID)},
    };
    if (auto note = uncheckedNote(page.unchecked)) result.set("unchecked", std::move(*note));
    if (notice) result.set("notice", std::move(*notice));
    return jsonResult(result);
}

ToolResult listTransactions(const ToolArguments& arguments, const TrafficSnapshot& snapshot) {
    const Selection selection = Selection::fromArguments(arguments);
    const auto limit = listLimit(arguments);
    const auto before = arguments.transactionID("before");
    const auto window = Selection::window(snapshot.transactions, selection.after, before);
    std::size_t end = window.offset() + window.size();
    const Stretches older = [&](std::size_t stretch) {
        const std::size_t first = end - std::min(stretch, end - window.offset());
        const TransactionRange range(snapshot.transactions, first, end);
        end = first;
        return range;
    };
    return listedResult(listedPage(selection, snapshot.redaction, limit, 65536, older), latestTransactionID(snapshot),
                        releasedExchangesNotice(snapshot.status));
}

std::size_t listLimit(const ToolArguments& arguments) {
    return static_cast<std::size_t>(arguments.integer("limit", 1, 200, 50));
}

}  // namespace TrafficTools

}  // namespace vyre
