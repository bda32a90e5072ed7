#include "VyreMCPServer/Traffic/TrafficSummary.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "Platform/Foundation/Text.hpp"
#include "Platform/Foundation/WorkerPool.hpp"
#include "ProxyEngine/Filter/NPlusOneDetector.hpp"
#include "VyreMCPServer/Traffic/Selection.hpp"
#include "VyreMCPServer/Traffic/TransactionRows.hpp"

namespace vyre {

namespace {
constexpr std::array<std::string_view, 5> kGroupings = {"host", "path", "status", "method", "content_type"};
// Transactions grouped (or runs counted) by one thread at a time.
constexpr std::size_t kPartSize = 8192;

std::span<const HeaderPair> headersOf(const Shared<std::optional<HeaderPairs>>& headers) {
    return headers->has_value() ? std::span<const HeaderPair>(**headers) : std::span<const HeaderPair>();
}

// Runs `part(first, last)` over consecutive parts of [0, count), on the
// worker pool when there is more than one.
template <class Part>
void inParts(std::size_t count, Part&& part) {
    const std::size_t parts = (count + kPartSize - 1) / kPartSize;
    const auto run = [&](std::size_t index) { part(index * kPartSize, std::min(count, (index + 1) * kPartSize)); };
    if (parts > 1) {
        WorkerPool::shared().runParts(parts, run);
    } else if (parts == 1) {
        run(0);
    }
}
}  // namespace

std::string_view rawValue(TrafficGrouping grouping) { return kGroupings[static_cast<std::size_t>(grouping)]; }

std::optional<TrafficGrouping> trafficGrouping(std::string_view text) {
    for (std::size_t i = 0; i < kGroupings.size(); ++i) {
        if (kGroupings[i] == text) return static_cast<TrafficGrouping>(i);
    }
    return std::nullopt;
}

namespace {

// The key, a view of the transaction's own text where it has it, else of
// `made`.
std::string_view groupKey(TrafficGrouping grouping, const TransactionSnapshot& t, std::string& made) {
    switch (grouping) {
        case TrafficGrouping::host: return *t.host;
        case TrafficGrouping::path: {
            const std::string_view path = t.url->percentEncodedPath();
            made.assign(*t.host).append(path.empty() ? std::string_view("/") : path);
            return made;
        }
        case TrafficGrouping::status:
            made = t.statusCode ? std::to_string(*t.statusCode) : std::string("no_response");
            return made;
        case TrafficGrouping::method: return t.method;
        case TrafficGrouping::contentType:
            made = mediaType(headersOf(t.responseHeaders)).value_or("unknown");
            return made;
    }
    return {};
}

}  // namespace

std::string groupKey(TrafficGrouping grouping, const TransactionSnapshot& t) {
    std::string made;
    return std::string(groupKey(grouping, t, made));
}

namespace TrafficSummary {

namespace {

// The nearest rank, from 1.
std::size_t rank(double fraction, std::size_t count) {
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(count)));
    return std::clamp<std::size_t>(rank, 1, count);
}

// What percentileMilliseconds gives for the durations sorted, without
// sorting them all.
JSONValue percentileOfUnsorted(double fraction, std::vector<double>& durations) {
    if (durations.empty()) return nullptr;
    const auto at = durations.begin() + static_cast<std::ptrdiff_t>(rank(fraction, durations.size()) - 1);
    std::nth_element(durations.begin(), at, durations.end());
    return roundedMilliseconds(*at);
}

}  // namespace

JSONValue percentileMilliseconds(double fraction, const std::vector<double>& sorted) {
    if (sorted.empty()) return nullptr;
    return roundedMilliseconds(sorted[rank(fraction, sorted.size()) - 1]);
}

JSONObject statistics(const Transactions& list) {
    std::int64_t errors = 0, finished = 0, duplicates = 0, nPlusOne = 0;
    std::vector<double> durations;
    durations.reserve(list.size());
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
        {"p50_ms", percentileOfUnsorted(0.5, durations)},
        {"p95_ms", percentileOfUnsorted(0.95, durations)},
        {"max_response_bytes", JSONValue(maxResponse)},
        {"slowest_id", slowest ? JSONValue(slowest->id.uuidString()) : JSONValue()},
        {"latest_id", latest ? JSONValue(latest->id.uuidString()) : JSONValue()},
    };
}

namespace {

JSONValue runEntry(const UUID& run, const TransactionSnapshot* first, std::int64_t count) {
    JSONObject entry{{"first_id", run.uuidString()}};
    if (!first) return entry;
    entry.set("call", uppercased(first->method) + " " + *first->host + NPlusOneDetector::pattern(*first->url));
    entry.set("count", count);
    return entry;
}

}  // namespace

JSONValue nPlusOneRun(const std::optional<UUID>& run, const Transactions& list) {
    if (!run) return nullptr;
    const TransactionSnapshot* first = nullptr;
    std::int64_t count = 0;
    for (const auto* t : list) {
        if (t->nPlusOneGroup != run) continue;
        if (!first) first = t;
        ++count;
    }
    return runEntry(*run, first, count);
}

JSONValue nPlusOneRun(const std::optional<UUID>& run, const TransactionList& list) {
    if (!run) return nullptr;
    const auto members = list.runMembers(*run);
    return runEntry(*run, members.first ? &list[*members.first] : nullptr, members.count);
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
    const auto verdicts = selection.evaluate(window, snapshot.redaction);

    TrafficSummary::Transactions summarised;
    summarised.reserve(window.size());
    std::vector<UUID> unchecked;
    for (std::size_t i = 0; i < window.size(); ++i) {
        switch (verdicts[i]) {
            case SelectionVerdict::excluded: break;
            case SelectionVerdict::unchecked: unchecked.push_back(window[i].id); break;
            case SelectionVerdict::matched: summarised.push_back(&window[i]); break;
        }
    }

    // Each part groups its own transactions; the parts' members are joined
    // in part order, so every group keeps capture order.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    using Groups = std::unordered_map<std::string, TrafficSummary::Transactions, KeyHash, std::equal_to<>>;
    std::vector<Groups> partGroups((summarised.size() + kPartSize - 1) / kPartSize);
    inParts(summarised.size(), [&](std::size_t first, std::size_t last) {
        Groups& groups = partGroups[first / kPartSize];
        std::string made;
        for (std::size_t i = first; i < last; ++i) {
            const std::string_view key = groupKey(grouping, *summarised[i], made);
            auto found = groups.find(key);
            if (found == groups.end()) found = groups.emplace(std::string(key), TrafficSummary::Transactions{}).first;
            found->second.push_back(summarised[i]);
        }
    });
    Groups groups = partGroups.empty() ? Groups{} : std::move(partGroups.front());
    for (std::size_t part = 1; part < partGroups.size(); ++part) {
        for (auto& [key, members] : partGroups[part]) {
            auto [joined, added] = groups.try_emplace(key);
            if (added) {
                joined->second = std::move(members);
            } else {
                joined->second.insert(joined->second.end(), members.begin(), members.end());
            }
        }
    }
    struct Group {
        std::string_view key;  // NFC, for ordering
        const std::string* name;
        const TrafficSummary::Transactions* members;
    };
    // ASCII keys are their own NFC form.
    std::vector<std::string> normalized;
    std::vector<Group> ordered;
    ordered.reserve(groups.size());
    for (const auto& [key, members] : groups) {
        if (isASCII(key)) {
            ordered.push_back({key, &key, &members});
        } else {
            ordered.push_back({{}, &key, &members});
            normalized.push_back(normalizeNFC(key));
        }
    }
    for (std::size_t i = 0, n = 0; i < ordered.size(); ++i) {
        if (!isASCII(*ordered[i].name)) ordered[i].key = normalized[n++];
    }
    const auto first = [](const Group& a, const Group& b) {
        if (a.members->size() != b.members->size()) return a.members->size() > b.members->size();
        if (a.key != b.key) return a.key < b.key;  // bytes of UTF-8 order as code points
        return *a.name < *b.name;
    };
    // Only the groups shown need their order.
    const std::size_t shown = std::min(limit, ordered.size());
    std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(shown), ordered.end(), first);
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
