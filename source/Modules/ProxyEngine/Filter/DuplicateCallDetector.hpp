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
#include "ProxyEngine/Traffic/SharedBytes.hpp"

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
    // Lower-case query keys whose items never make two URLs different.
    static const std::unordered_set<std::string_view>& cacheBusterKeys();

private:
    struct Signature {
        std::string method;
        std::string url;
        std::optional<std::string> clientAddress;
        std::optional<std::string> clientApp;
        std::int64_t bodySize = 0;
        friend bool operator==(const Signature&, const Signature&) = default;
    };
    struct SignatureHash {
        std::size_t operator()(const Signature& s) const noexcept;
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

    using Recent = std::unordered_map<Signature, Slot, SignatureHash>;
    Recent recent_;
    std::deque<std::pair<const Signature*, Date>> arrivals_;  // see Internal/ArrivalQueue.hpp
    std::int64_t sincePrune_ = 0;
};

}  // namespace vyre
