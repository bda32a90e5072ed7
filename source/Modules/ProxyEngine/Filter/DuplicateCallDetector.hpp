#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Filter/Internal/HashIndex.hpp"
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
        lastSender_.reset();
        index_.clear();
        records_.clear();
        arrivals_.clear();
    }

    // The store let the exchanges of `ids` go (their URLs are `urls`): the
    // recent calls stop sharing their URLs and request bodies, so those
    // exchanges' memory goes now, not when they leave the window. Their
    // calls stay, as calls of exchanges no longer held repeat none.
    void letGo(const std::unordered_set<UUID>& ids, const std::unordered_set<const URL*>& urls);

    std::int64_t sincePrune() const { return sincePrune_; }
    std::size_t signatureCount() const { return index_.size(); }

    // The URL text without its cache-busting query items (judged against `at`).
    static std::string normalizedURL(const URL& url, Date at);
    // The same, written to `out` only when an item was dropped; false when
    // the URL's own text is the normalised one.
    static bool normalizeURL(const URL& url, Date at, std::string& out);
    // Lower-case query keys whose items never make two URLs different.
    static const std::unordered_set<std::string_view>& cacheBusterKeys();
    // Whether the key, lower-cased, is one of them.
    static bool isCacheBusterKey(std::string_view key);

private:
    // Who sent a request. Consecutive requests mostly share one, so
    // signatures point to it instead of holding copies of its strings.
    struct Sender {
        std::string method;
        std::optional<std::string> clientAddress;
        Shared<std::optional<TrafficClientApp>> clientApp;
    };
    // What makes two requests the same call. The URL is the transaction's
    // own shared value (its text unless cache busters were dropped from it),
    // so recording a call copies no strings. The hash is worked out once.
    struct Probe;
    struct Signature {
        std::size_t hash = 0;
        Shared<URL> url;
        std::unique_ptr<const std::string> normalizedURL;  // only when it differs from the URL's text
        std::shared_ptr<const Sender> sender;
        std::int64_t bodySize = 0;

        bool matches(const Probe& probe) const;
    };
    // A request's signature as views, to look a recorded one up with.
    struct Probe {
        std::size_t hash = 0;
        std::string_view method;
        std::string_view url;
        std::optional<std::string_view> clientAddress;
        std::optional<std::string_view> clientApp;
        std::int64_t bodySize = 0;
    };
    struct Entry {
        UUID id;
        Date start;
        SharedBytes body;  // empty when there is none: the two are the same call
    };

    // A signature's calls, oldest first. Most signatures see one call: it
    // is held in place, so recording it allocates nothing beside the key.
    class Calls {
    public:
        void push_back(Entry entry);
        // Drops calls from the oldest on while `stale` holds for them. A
        // call recorded out of time order can outlive its window behind a
        // fresh one, so visitors still judge each call's age.
        template <class Stale>
        void dropStale(Stale stale);
        enum class Verdict : std::uint8_t { skip, found, ruledOut };
        // Calls `visit` from the newest call on until it finds one. Calls
        // ruled out for good at the newest end are dropped on the way, so a
        // client retrying a failing call does not make every check walk all
        // its failures.
        template <class Visit>
        void visitNewestFirst(Visit visit);
        // The oldest call for which `pick` is true, or nothing.
        template <class Pick>
        const Entry* oldest(Pick pick) const;
        template <class Visit>
        void forEach(Visit visit);

    private:
        std::optional<Entry> first_;  // empty only when the rest is
        std::vector<Entry> rest_;     // the calls after the first, from `head_` on
        std::size_t head_ = 0;        // dropped from the front, compacted in bulk
    };

    struct Record {
        Signature signature;
        Calls entries;
        std::uint32_t queued = 0;  // arrivals that name this signature
    };

    using Position = detectors::HashIndex::Position;
    void prune(Date now);

    // The signatures of the last ten seconds.
    detectors::HashIndex index_;
    detectors::RecordPool<Record> records_;
    // Reused between requests: the method and normalised URL being checked.
    std::string method_, scratch_;
    std::shared_ptr<const Sender> lastSender_;  // of the last new signature
    // The records in recording order, each with its time: pruning visits
    // only what went stale since the last pass.
    std::deque<std::pair<Position, Date>> arrivals_;
    std::int64_t sincePrune_ = 0;
};

}  // namespace vyre
