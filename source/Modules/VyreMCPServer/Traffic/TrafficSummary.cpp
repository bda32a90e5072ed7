#include "VyreMCPServer/Traffic/TrafficSummary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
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

// A group key as the text `head` followed by `tail`: views of the
// transaction's own text where it has it, else of `made`.
struct GroupKeyText {
    std::string_view head, tail;
    std::size_t size() const { return head.size() + tail.size(); }
    char operator[](std::size_t i) const { return i < head.size() ? head[i] : tail[i - head.size()]; }
    std::string text() const { return std::string(head).append(tail); }
};

GroupKeyText groupKeyText(TrafficGrouping grouping, const TransactionSnapshot& t, std::string& made) {
    switch (grouping) {
        case TrafficGrouping::host: return {*t.host, {}};
        case TrafficGrouping::path: {
            const std::string_view path = t.url->percentEncodedPath();
            return {*t.host, path.empty() ? std::string_view("/") : path};
        }
        case TrafficGrouping::status:
            made = t.statusCode ? std::to_string(*t.statusCode) : std::string("no_response");
            return {made, {}};
        case TrafficGrouping::method: return {t.method, {}};
        case TrafficGrouping::contentType:
            made = mediaType(headersOf(t.responseHeaders)).value_or("unknown");
            return {made, {}};
    }
    return {};
}

// The keys' texts compared byte by byte.
int compareKeys(const GroupKeyText& a, const GroupKeyText& b) {
    if (a.head.size() == b.head.size()) {
        // Transactions of one connection share their host's text.
        if (a.head.data() != b.head.data()) {
            if (const int c = a.head.compare(b.head)) return c;
        }
        return a.tail.compare(b.tail);
    }
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// FNV-1a over the key's text, so a key hashes alike however it is split.
std::uint64_t hashKey(const GroupKeyText& key) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::string_view part : {key.head, key.tail}) {
        for (const char c : part) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return h;
}

// A key lies where the row points to it, scattered over the heap. A pass
// fetches the keys ahead in two steps, the second touching only what the
// first fetched: the host, URL or header list, then their texts. Inlined by
// force: g++ takes a call that only prefetches for one without effect and
// drops it.
[[gnu::always_inline]] inline void fetchKeyAhead(TrafficGrouping grouping, const TransactionSnapshot& t, int step) {
    switch (grouping) {
        case TrafficGrouping::host:
        case TrafficGrouping::path:
            if (step == 0) {
                __builtin_prefetch(t.host.operator->());
                if (grouping == TrafficGrouping::path) __builtin_prefetch(t.url.operator->());
            } else {
                __builtin_prefetch(t.host->data());
                if (grouping == TrafficGrouping::path) __builtin_prefetch(t.url->percentEncodedPath().data());
            }
            break;
        case TrafficGrouping::contentType:
            if (step == 0) {
                __builtin_prefetch(t.responseHeaders.operator->());
            } else if (const auto headers = headersOf(t.responseHeaders); !headers.empty()) {
                __builtin_prefetch(headers.data());
            }
            break;
        case TrafficGrouping::status:
        case TrafficGrouping::method: break;  // in the row itself
    }
}

// Runs `visit(i)` for i in [first, last) with the keys of the transactions
// ahead fetched.
template <class Visit>
void withKeysAhead(TrafficGrouping grouping, std::span<const TransactionSnapshot* const> transactions, std::size_t first,
                   std::size_t last, Visit&& visit) {
    for (std::size_t i = first; i < last; ++i) {
        if (i + 2 < last) fetchKeyAhead(grouping, *transactions[i + 2], 0);
        if (i + 1 < last) fetchKeyAhead(grouping, *transactions[i + 1], 1);
        visit(i);
    }
}

}  // namespace

std::string groupKey(TrafficGrouping grouping, const TransactionSnapshot& t) {
    std::string made;
    return groupKeyText(grouping, t, made).text();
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

void Statistics::add(const TransactionSnapshot& t) {
    ++count_;
    if (t.connectionState == ConnectionState::failed || (t.statusCode && *t.statusCode >= 400)) ++errors_;
    if (t.duplicateOf) ++duplicates_;
    if (t.nPlusOneGroup) ++nPlusOne_;
    if (t.responseSize) maxResponse_ = std::max(maxResponse_.value_or(*t.responseSize), *t.responseSize);
    if (!latest_ || t.sequenceNumber > latestSequence_) {
        latest_ = t.id;
        latestSequence_ = t.sequenceNumber;
    }
    if (!t.isSettled()) return;
    ++finished_;
    if (!t.completionTime) return;
    const double seconds = t.completionTime->secondsSince(t.startTime);
    durations_.push_back(seconds);
    if (!slowest_ || seconds > slowestSeconds_) {
        slowest_ = t.id;
        slowestSeconds_ = seconds;
    }
}

JSONObject Statistics::json() {
    JSONValue errorRate;
    if (count_ > 0) {
        errorRate = std::round(static_cast<double>(errors_) / static_cast<double>(count_) * 1000.0) / 1000.0;
    }
    return JSONObject{
        {"count", count_},
        {"errors", errors_},
        {"error_rate", std::move(errorRate)},
        {"in_flight", count_ - finished_},
        {"duplicates", duplicates_},
        {"n_plus_one", nPlusOne_},
        {"p50_ms", percentileOfUnsorted(0.5, durations_)},
        {"p95_ms", percentileOfUnsorted(0.95, durations_)},
        {"max_response_bytes", JSONValue(maxResponse_)},
        {"slowest_id", slowest_ ? JSONValue(slowest_->uuidString()) : JSONValue()},
        {"latest_id", latest_ ? JSONValue(latest_->uuidString()) : JSONValue()},
    };
}

JSONObject statistics(const Transactions& list) {
    Statistics statistics;
    statistics.reserve(list.size());
    for (const auto* t : list) statistics.add(*t);
    return statistics.json();
}

namespace {

// "GET api.example.com/v1/items/{id}": the request a run repeats.
std::string runCall(const TransactionSnapshot& first) {
    return uppercased(first.method) + " " + *first.host + NPlusOneDetector::pattern(*first.url);
}

JSONValue runEntry(const UUID& run, const std::string* call, std::int64_t count) {
    JSONObject entry{{"first_id", run.uuidString()}};
    if (!call) return entry;
    entry.set("call", *call);
    entry.set("count", count);
    return entry;
}

}  // namespace

JSONValue nPlusOneRun(const UUID& run, const TransactionSnapshot* first, std::int64_t count) {
    if (!first) return runEntry(run, nullptr, count);
    const std::string call = runCall(*first);
    return runEntry(run, &call, count);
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
    return nPlusOneRun(*run, first, count);
}

JSONValue nPlusOneRun(const std::optional<UUID>& run, const TransactionList& list) {
    if (!run) return nullptr;
    const auto members = list.runMembers(*run);
    return nPlusOneRun(*run, members.first ? &list[*members.first] : nullptr, members.count);
}

Builder::Builder(const ToolArguments& arguments)
    : selection_(Selection::fromArguments(arguments)),
      limit_(TrafficTools::summaryLimit(arguments)),
      grouping_(TrafficTools::summaryGrouping(arguments)) {}

void Builder::add(const TransactionSnapshot& t, SelectionVerdict verdict) {
    switch (verdict) {
        case SelectionVerdict::excluded: return;
        case SelectionVerdict::unchecked: unchecked_.push_back(t.id); return;
        case SelectionVerdict::matched: break;
    }
    totals_.add(t);
    const GroupKeyText key = groupKeyText(grouping_, t, made_);
    auto [group, added] = groups_.try_emplace(key.text());
    if (added) group->second.isASCII = isASCII(group->first);
    group->second.statistics.add(t);
    if (t.nPlusOneGroup) {
        auto [run, first] = runs_.try_emplace(*t.nPlusOneGroup);
        if (first) {
            run->second.firstSequence = t.sequenceNumber;
            run->second.call = runCall(t);
        }
        ++run->second.count;
    }
}

ToolResult Builder::answer(JSONValue latestTransactionID) {
    struct Shown {
        const std::string* key;
        Group* group;
        std::string normalized;
    };
    std::vector<Shown> ordered;
    ordered.reserve(groups_.size());
    for (auto& [key, group] : groups_) {
        ordered.push_back({&key, &group, group.isASCII ? key : normalizeNFC(key)});
    }
    // As the live capture's groups are ordered: the larger first, then by
    // the normalised text, then by the bytes.
    const auto before = [](const Shown& a, const Shown& b) {
        const std::int64_t sizeA = a.group->statistics.count(), sizeB = b.group->statistics.count();
        if (sizeA != sizeB) return sizeA > sizeB;
        if ((!a.group->isASCII || !b.group->isASCII) && a.normalized != b.normalized) return a.normalized < b.normalized;
        return *a.key < *b.key;
    };
    const std::size_t shown = std::min(limit_, ordered.size());
    std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(shown), ordered.end(), before);
    JSONArray groupObjects;
    for (std::size_t i = 0; i < shown; ++i) {
        JSONObject group = ordered[i].group->statistics.json();
        group.set("key", *ordered[i].key);
        groupObjects.emplace_back(std::move(group));
    }

    std::vector<std::pair<UUID, const Run*>> orderedRuns;
    for (const auto& [id, run] : runs_) orderedRuns.emplace_back(id, &run);
    std::sort(orderedRuns.begin(), orderedRuns.end(), [](const auto& a, const auto& b) {
        if (a.second->count != b.second->count) return a.second->count > b.second->count;
        return a.second->firstSequence < b.second->firstSequence;
    });
    JSONArray runEntries;
    for (std::size_t i = 0; i < orderedRuns.size() && i < limit_; ++i) {
        runEntries.push_back(runEntry(orderedRuns[i].first, &orderedRuns[i].second->call, orderedRuns[i].second->count));
    }

    JSONObject result{
        {"group_by", std::string(rawValue(grouping_))},
        {"totals", totals_.json()},
        {"groups", std::move(groupObjects)},
        {"other_groups", static_cast<std::int64_t>(groups_.size() - shown)},
        {"n_plus_one_runs", std::move(runEntries)},
        {"latest_transaction_id", std::move(latestTransactionID)},
    };
    if (auto note = uncheckedNoteOldestFirst(unchecked_)) result.set("unchecked", std::move(*note));
    return TrafficTools::jsonResult(result);
}

}  // namespace TrafficSummary

namespace TrafficTools {

std::size_t summaryLimit(const ToolArguments& arguments) {
    return static_cast<std::size_t>(arguments.integer("limit", 1, 50, 20));
}

TrafficGrouping summaryGrouping(const ToolArguments& arguments) {
    const auto groupingText = arguments.string("group_by");
    if (!groupingText) return TrafficGrouping::host;
    const auto chosen = trafficGrouping(*groupingText);
    if (!chosen) throw ToolFailure("`group_by` must be one of: host, path, status, method, content_type.");
    return *chosen;
}

ToolResult summarizeTraffic(const ToolArguments& arguments, const TrafficSnapshot& snapshot) {
    const Selection selection = Selection::fromArguments(arguments);
    const auto limit = summaryLimit(arguments);
    const TrafficGrouping grouping = summaryGrouping(arguments);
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

    // Each transaction's key hashed, in parts; then one pass files the
    // transactions into groups, each known by its first member and size.
    // Only the groups shown collect their members. Keys are made again where
    // they are compared rather than kept: a call touches little fresh memory.
    const std::size_t count = summarised.size();
    // Written before they are read: left uninitialised.
    const auto hashes = std::make_unique_for_overwrite<std::uint64_t[]>(count);
    inParts(count, [&](std::size_t first, std::size_t last) {
        std::string made;
        withKeysAhead(grouping, summarised, first, last,
                      [&](std::size_t i) { hashes[i] = hashKey(groupKeyText(grouping, *summarised[i], made)); });
    });
    struct Group {
        std::uint32_t first = 0;  // index of its first member in `summarised`
        std::uint32_t size = 0;
        std::int32_t shownAt = -1;  // its place among the groups shown
        bool isASCII = false;       // its key's text
    };
    std::vector<Group> groups;
    const auto keyOf = [&](std::uint32_t group, std::string& made) {
        return groupKeyText(grouping, *summarised[groups[group].first], made);
    };
    const auto groupOf = std::make_unique_for_overwrite<std::uint32_t[]>(count);
    {
        // A group's index + 1; 0 is free. Kept at most half full, it grows
        // with the groups rather than the transactions.
        std::vector<std::uint32_t> table(16, 0);
        const auto grow = [&] {
            std::vector<std::uint32_t> larger(table.size() * 2, 0);
            for (const std::uint32_t entry : table) {
                if (entry == 0) continue;
                std::size_t slot = static_cast<std::size_t>(hashes[groups[entry - 1].first]) & (larger.size() - 1);
                while (larger[slot] != 0) slot = (slot + 1) & (larger.size() - 1);
                larger[slot] = entry;
            }
            table = std::move(larger);
        };
        std::string madeA, madeB;
        withKeysAhead(grouping, summarised, 0, count, [&](std::size_t i) {
            const std::size_t mask = table.size() - 1;
            std::size_t slot = static_cast<std::size_t>(hashes[i]) & mask;
            while (true) {
                if (table[slot] == 0) {
                    // Its key is at hand (fetched ahead): whether it needs normalising is noted now.
                    const GroupKeyText key = groupKeyText(grouping, *summarised[i], madeB);
                    groups.push_back({static_cast<std::uint32_t>(i), 0, -1, isASCII(key.head) && isASCII(key.tail)});
                    table[slot] = static_cast<std::uint32_t>(groups.size());
                    break;
                }
                const std::uint32_t candidate = table[slot] - 1;
                if (hashes[groups[candidate].first] == hashes[i] &&
                    compareKeys(keyOf(candidate, madeA), groupKeyText(grouping, *summarised[i], madeB)) == 0) {
                    break;
                }
                slot = (slot + 1) & mask;
            }
            const std::uint32_t group = table[slot] - 1;
            ++groups[group].size;
            groupOf[i] = group;
            if (2 * groups.size() > table.size()) grow();
        });
    }
    // Ordered by the canonically normalised text; ASCII keys are their own,
    // and only the others are kept normalised.
    std::unordered_map<std::uint32_t, std::string> normalized;
    {
        std::string made;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            if (groups[g].isASCII) continue;
            normalized.emplace(static_cast<std::uint32_t>(g), normalizeNFC(keyOf(static_cast<std::uint32_t>(g), made).text()));
        }
    }
    std::string madeA, madeB;
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
        const Group &x = groups[a], &y = groups[b];
        if (x.size != y.size) return x.size > y.size;
        const GroupKeyText keyX = keyOf(a, madeA);
        const GroupKeyText keyY = keyOf(b, madeB);
        if (!x.isASCII || !y.isASCII) {
            const std::string textX = x.isASCII ? keyX.text() : normalized.at(a);
            const std::string textY = y.isASCII ? keyY.text() : normalized.at(b);
            if (textX != textY) return textX < textY;  // bytes of UTF-8 order as code points
        }
        return compareKeys(keyX, keyY) < 0;
    };
    std::vector<std::uint32_t> ordered(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) ordered[g] = static_cast<std::uint32_t>(g);
    const std::size_t shown = std::min(limit, ordered.size());
    std::partial_sort(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(shown), ordered.end(), before);
    std::vector<TrafficSummary::Transactions> members(shown);
    for (std::size_t i = 0; i < shown; ++i) {
        groups[ordered[i]].shownAt = static_cast<std::int32_t>(i);
        members[i].reserve(groups[ordered[i]].size);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (const std::int32_t at = groups[groupOf[i]].shownAt; at >= 0) members[static_cast<std::size_t>(at)].push_back(summarised[i]);
    }
    JSONArray groupObjects;
    std::string made;
    for (std::size_t i = 0; i < shown; ++i) {
        JSONObject group = TrafficSummary::statistics(members[i]);
        group.set("key", keyOf(ordered[i], made).text());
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
        {"other_groups", static_cast<std::int64_t>(groups.size() - shown)},
        {"n_plus_one_runs", std::move(runEntries)},
        {"latest_transaction_id", latestTransactionID(snapshot)},
    };
    if (auto note = uncheckedNoteOldestFirst(unchecked)) result.set("unchecked", std::move(*note));
    return jsonResult(result);
}

}  // namespace TrafficTools

}  // namespace vyre
