#pragma once

#include <cstdint>
#include <deque>
#include <functional>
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
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"
#include "ProxyEngine/Traffic/SharedValue.hpp"

namespace vyre {

class HttpTransaction;

// Flags a request that repeats one the same client and application sent in
// the last ten seconds: same method, same URL once cache-busting query items
// are dropped, same body, and the earlier exchange did not fail and is not
// held by a breakpoint. Main thread only.
class DuplicateCallDetector {
public:
    // The live transaction with an id, or nothing when the store no longer holds it.
    using Lookup = std::function<const HttpTransaction*(const UUID&)>;

    static constexpr double freshnessWindow = 10;  // seconds
    static constexpr double repeatWindow = 2;      // seconds, for a completed earlier call
    static constexpr std::int64_t pruneCadence = 64;
    static constexpr double cacheBusterTolerance = 600;  // seconds

    // The id of the first call of the burst that the new request repeats, or
    // nothing; records the request for later checks.
    std::optional<UUID> check(const HttpTransaction& transaction, const Lookup& lookup);
    // Empties the recent calls; the pruning counter stays.
    void reset() {
        recent_.clear();
        arrivals_.clear();
    }

    std::int64_t sincePrune() const { return sincePrune_; }
    std::size_t signatureCount() const { return recent_.size(); }

    // The URL text without its cache-busting query items (judged against `at`).
    static std::string normalizedURL(const URL& url, Date at);
    // The same, written to `out` only when an item was dropped; false when
    // the URL's own text is the normalised one.
    static bool normalizeURL(const URL& url, Date at, std::string& out);
    // Lower-case query keys whose items never make two URLs different.
    static const std::unordered_set<std::string_view>& cacheBusterKeys();

private:
    // What makes two requests the same call. The URL and the application are
    // the transaction's own shared values (the URL's text unless cache
    // busters were dropped from it), so recording a call copies no strings
    // but a short method and client address. The hash is worked out once.
    struct Probe;
    struct Signature {
        std::size_t hash = 0;
        std::string method;
        Shared<URL> url;
        std::optional<std::string> normalizedURL;  // only when it differs from the URL's text
        std::optional<std::string> clientAddress;
        Shared<std::optional<TrafficClientApp>> clientApp;
        std::int64_t bodySize = 0;

        Probe probe() const;
    };
    // A request's signature as views, to look a recorded one up with.
    struct Probe {
        std::size_t hash = 0;
        std::string_view method;
        std::string_view url;
        std::optional<std::string_view> clientAddress;
        std::optional<std::string_view> clientApp;
        std::int64_t bodySize = 0;
        friend bool operator==(const Probe&, const Probe&) = default;
    };
    struct Entry {
        UUID id;
        Date start;
        std::optional<SharedBytes> body;
    };

    struct Slot {
        std::vector<Entry> entries;  // oldest first
        std::size_t queued = 0;      // arrivals that name this signature
    };

    void prune(Date now);

    using Recent = std::unordered_map<Signature, Slot, detectors::ProbeHash, detectors::ProbeEqual>;
    Recent recent_;
    std::string scratch_;  // the normalised URL of the request being checked
    std::deque<std::pair<const Signature*, Date>> arrivals_;  // see Internal/ArrivalQueue.hpp
    std::int64_t sincePrune_ = 0;
};

}  // namespace vyre
