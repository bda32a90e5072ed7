#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/Internal/ProbeLookup.hpp"

namespace vyre {

class HttpTransaction;

// Spots N+1 runs: one client and application sending requests of one kind
// (method, host, path pattern with identifiers as "{id}") at most a second
// apart, over five or more distinct URLs. Main thread only.
class NPlusOneDetector {
public:
    struct Mark {
        UUID group;             // the id of the run's first request
        // All of the run when just recognised, so the earlier calls can be
        // marked too; else none (only the new request joins the group).
        std::vector<UUID> ids;
        friend bool operator==(const Mark&, const Mark&) = default;
    };

    static constexpr double window = 1.0;  // seconds between calls of a run
    static constexpr std::size_t threshold = 5;  // distinct URLs that make a run an N+1 run
    static constexpr std::int64_t pruneCadence = 64;

    std::optional<Mark> observe(const HttpTransaction& transaction);
    // Drops the runs all of whose requests are among `ids`.
    void forgetTransactions(const std::unordered_set<UUID>& ids);
    // Empties the runs; the pruning counter stays.
    void reset() {
        runs_.clear();
        observations_.clear();
    }

    std::int64_t sincePrune() const { return sincePrune_; }
    std::size_t runCount() const { return runs_.size(); }

    // The path with identifier segments as "{id}", then "?" and the sorted
    // query item names without cache busters.
    static std::string pattern(const URL& url);
    // The same into `out`; `names` is room for the query item names.
    static void writePattern(const URL& url, std::string& out, std::vector<std::string>& names);
    static bool isIdentifierSegment(std::string_view segment);

private:
    // What makes requests one kind; the hash is worked out once. A request
    // is looked up by a probe of views into reused buffers, so only a new
    // kind copies strings.
    struct Probe;
    struct Kind {
        std::size_t hash = 0;
        std::string method;
        std::string host;
        std::string pattern;
        std::optional<std::string> clientAddress;
        std::optional<std::string> clientApp;

        Probe probe() const;
    };
    struct Probe {
        std::size_t hash = 0;
        std::string_view method;
        std::string_view host;
        std::string_view pattern;
        std::optional<std::string_view> clientAddress;
        std::optional<std::string_view> clientApp;
        friend bool operator==(const Probe&, const Probe&) = default;
    };
    struct Run {
        std::vector<UUID> ids;
        // Distinct normalised URLs until the run is marked (fewer than `threshold`).
        std::vector<std::string> urls;
        Date last;
        bool isMarked = false;
        std::size_t queued = 0;  // observations that name this kind
    };

    static bool isStaticAsset(const HttpTransaction& transaction);
    // The URL without cache busters, in `url_` when any were dropped.
    std::string_view normalizedURL(const URL& url, Date at);
    void prune(Date now);

    using Runs = std::unordered_map<Kind, Run, detectors::ProbeHash, detectors::ProbeEqual>;
    Runs runs_;
    // Reused between requests.
    std::string method_, host_, pattern_, url_;
    std::vector<std::string> queryNames_;
    std::deque<std::pair<const Kind*, Date>> observations_;  // see Internal/ArrivalQueue.hpp
    std::int64_t sincePrune_ = 0;
};

}  // namespace vyre
