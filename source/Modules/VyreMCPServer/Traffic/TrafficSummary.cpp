#include "VyreMCPServer/Traffic/TrafficSummary.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Filter/NPlusOneDetector.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 5> kGroupings = {"host", "path", "status", "method", "content_type"};

std::span<const HeaderPair> headersOf(const std::optional<HeaderPairs>& headers) {
    return headers ? std::span<const HeaderPair>(*headers) : std::span<const HeaderPair>();
}
}  // namespace

std::string_view rawValue(TrafficGrouping grouping) { return kGroupings[static_cast<std::size_t>(grouping)]; }

std::optional<TrafficGrouping> trafficGrouping(std::string_view text) {
    for (std::size_t i = 0; i < kGroupings.size(); ++i) {
        if (kGroupings[i] == text) return static_cast<TrafficGrouping>(i);
    }
    return std::nullopt;
}

std::string groupKey(TrafficGrouping grouping, const TransactionSnapshot& t) {
    switch (grouping) {
        case TrafficGrouping::host: return t.host;
        case TrafficGrouping::path: {
            const std::string_view path = t.url.percentEncodedPath();
            return t.host + (path.empty() ? std::string("/") : std::string(path));
        }
        case TrafficGrouping::status: return t.statusCode ? std::to_string(*t.statusCode) : std::string("no_response");
        case TrafficGrouping::method: return t.method;
        case TrafficGrouping::contentType: return mediaType(headersOf(t.responseHeaders)).value_or("unknown");
    }
    return {};
}

namespace TrafficSummary {

JSONValue percentileMilliseconds(double fraction, const std::vector<double>& sorted) {
    if (sorted.empty()) return nullptr;
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return roundedMilliseconds(sorted[rank - 1]);
}

JSONObject statistics(const Transactions& list) {
    std::int64_t errors = 0, finished = 0, duplicates = 0, nPlusOne = 0;
    std::vector<double> durations;
    std::optional<std::int64_t> maxResponse;
    const TransactionSnapshot* slowest = nullptr;
    double slowestSeconds = 0;
    const TransactionSnapshot* latest = nullptr;
    for (const auto* t : list) {
        if (t->connectionState == ConnectionState::failed || (t->statusCode && *t->statusCode >= 400)) ++errors;
        if (t->duplicateOf) ++duplicates;
        if (t->nPlusOneGroup) ++nPlusOne;
        if (t->responseSize) maxResponse = std::max(maxResponse.value_or(*t->responseSize), *t->responseSize);
        if (!latest || t->sequenceNumber > latest->sequenceNumber) latest = t;
        if (!t->isSettled()) continue;
        ++finished;
        if (!t->completionTime) continue;
        const double seconds = t->completionTime->secondsSince(t->startTime);
        durations.push_back(seconds);
        if (!slowest || seconds > slowestSeconds) {
            slowest = t;
            slowestSeconds = seconds;
        }
    }
    std::sort(durations.begin(), durations.end());
    const auto count = static_cast<std::int64_t>(list.size());
    JSONValue errorRate;
    if (count > 0) {
        errorRate = std::round(static_cast<double>(errors) / static_cast<double>(count) * 1000.0) / 1000.0;
    }
    return JSONObject{
        {"count", count},
        {"errors", errors},
        {"error_rate", std::move(errorRate)},
        {"in_flight", count - finished},
        {"duplicates", duplicates},
        {"n_plus_one", nPlusOne},
        {"p50_ms", percentileMilliseconds(0.5, durations)},
        {"p95_ms", percentileMilliseconds(0.95, durations)},
        {"max_response_bytes", JSONValue(maxResponse)},
        {"slowest_id", slowest ? JSONValue(slowest->id.uuidString()) : JSONValue()},
        {"latest_id", latest ? JSONValue(latest->id.uuidString()) : JSONValue()},
    };
}

JSONValue nPlusOneRun(const std::optional<UUID>& run, const Transactions& list) {
    if (!run) return nullptr;
    const TransactionSnapshot* first = nullptr;
    std::int64_t count = 0;
    for (const auto* t : list) {
        if (t->nPlusOneGroup != run) continue;
        if (!first) first = t;
        ++count;
    }
    JSONObject entry{{"first_id", run->uuidString()}};
    if (!first) return entry;
    entry.set("call", uppercased(first->method) + " " + first->host + NPlusOneDetector::pattern(first->url));
    entry.set("count", count);
    return entry;
}

}  // namespace TrafficSummary

namespace TrafficTools {

ToolResult summarizeTraffic(const ToolArguments& arguments, const TrafficSnapshot& snapshot) {
    const Selection selection = Selection::fromArguments(arguments);
    const auto limit = static_cast<std::size_t>(arguments.integer("limit", 1, 50, 20));
    const auto groupingText = arguments.string("group_by");
    TrafficGrouping grouping = TrafficGrouping::host;
    if (groupingText) {
        const auto chosen = trafficGrouping(*groupingText);
        if (!chosen) throw ToolFailure("`group_by` must be one of: host, path, status, method, content_type.");
        grouping = *chosen;
    }
    const auto window = Selection::window(snapshot.transactions, selection.after, std::nullopt);

    TrafficSummary::Transactions summarised;
    std::vector<UUID> unchecked;
    for (const auto& t : window) {
        switch (selection.evaluate(t, snapshot.redaction)) {
            case SelectionVerdict::excluded: break;
            case SelectionVerdict::unchecked: unchecked.push_back(t.id); break;
            case SelectionVerdict::matched: summarised.push_back(&t); break;
        }
    }

    std::map<std::string, TrafficSummary::Transactions> groups;
    for (const auto* t : summarised) groups[groupKey(grouping, *t)].push_back(t);
    struct Group {
        std::string key;  // NFC, for ordering
        const std::string* name;
        const TrafficSummary::Transactions* members;
    };
    std::vector<Group> ordered;
    for (const auto& [key, members] : groups) ordered.push_back({normalizeNFC(key), &key, &members});
    std::sort(ordered.begin(), ordered.end(), [](const Group& a, const Group& b) {
        if (a.members->size() != b.members->size()) return a.members->size() > b.members->size();
        return a.key < b.key;  // bytes of UTF-8 order as code points
    });
    JSONArray groupObjects;
    for (std::size_t i = 0; i < ordered.size() && i < limit; ++i) {
        JSONObject group = TrafficSummary::statistics(*ordered[i].members);
        group.set("key", *ordered[i].name);
        groupObjects.emplace_back(std::move(group));
    }

    std::map<UUID, TrafficSummary::Transactions> runs;
    for (const auto* t : summarised) {
        if (t->nPlusOneGroup) runs[*t->nPlusOneGroup].push_back(t);
    }
    std::vector<std::pair<UUID, const TrafficSummary::Transactions*>> orderedRuns;
    for (const auto& [id, members] : runs) orderedRuns.emplace_back(id, &members);
    std::sort(orderedRuns.begin(), orderedRuns.end(), [](const auto& a, const auto& b) {
        if (a.second->size() != b.second->size()) return a.second->size() > b.second->size();
        return a.second->front()->sequenceNumber < b.second->front()->sequenceNumber;
    });
    JSONArray runEntries;
    for (std::size_t i = 0; i < orderedRuns.size() && i < limit; ++i) {
        runEntries.push_back(TrafficSummary::nPlusOneRun(orderedRuns[i].first, *orderedRuns[i].second));
    }

    JSONObject result{
        {"group_by", std::string(rawValue(grouping))},
        {"totals", TrafficSummary::statistics(summarised)},
        {"groups", std::move(groupObjects)},
        {"other_groups", static_cast<std::int64_t>(ordered.size() > limit ? ordered.size() - limit : 0)},
        {"n_plus_one_runs", std::move(runEntries)},
        {"latest_transaction_id", latestTransactionID(snapshot)},
    };
    if (auto note = uncheckedNoteOldestFirst(unchecked)) result.set("unchecked", std::move(*note));
    return jsonResult(result);
}

}  // namespace TrafficTools

}  // namespace vyre
