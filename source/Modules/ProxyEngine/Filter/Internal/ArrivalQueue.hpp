#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "Platform/Foundation/Clock.hpp"

namespace vyre::detectors {

// The detectors' maps in recording order: each recording appends its key
// and time, and the map value counts the arrivals naming it (`queued`). A
// pruning pass then visits only what went stale since the last pass, so a
// burst of distinct requests costs linear time instead of a whole-map scan
// every few requests.
template <class Map>
using ArrivalQueue = std::deque<std::pair<const typename Map::key_type*, Date>>;

template <class Map>
void recordArrival(ArrivalQueue<Map>& arrivals, typename Map::iterator slot, Date at) {
    ++slot->second.queued;
    arrivals.emplace_back(&slot->first, at);
}

// Drops the keys whose last arrival is older than `window` before `now` and
// whose value `freshTime` finds nothing fresh in; a value that still holds a
// fresh time (clocks that stepped back) is queued again under that time.
template <class Map, class FreshTime>
void dropStale(Map& map, ArrivalQueue<Map>& arrivals, Date now, double window, FreshTime freshTime) {
    while (!arrivals.empty() && now.secondsSince(arrivals.front().second) > window) {
        const auto* key = arrivals.front().first;
        arrivals.pop_front();
        const auto slot = map.find(*key);
        if (slot == map.end() || --slot->second.queued > 0) continue;
        if (const std::optional<Date> fresh = freshTime(slot->second)) {
            recordArrival<Map>(arrivals, slot, *fresh);
        } else {
            map.erase(slot);
        }
    }
}

}  // namespace vyre::detectors
