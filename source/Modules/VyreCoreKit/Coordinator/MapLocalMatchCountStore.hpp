#pragma once

// Where the map local use counters outlive the core: in the preferences
// domain shared with the app, under "mapLocal.matchCounts", one data value
// (Base64 text, as byte data is kept in JSON here) holding a JSON object from
// rule id (upper-case UUID text) to {"used": n, "limit": n}. No counter
// left: no key. The proxy coordinator restores them when a store is attached
// and saves every change after that.

#include <functional>
#include <string>
#include <string_view>

#include "Platform/Preferences/PreferenceDomain.hpp"
#include "ProxyEngine/Rules/MapLocalEngine.hpp"

namespace vyre {

struct MapLocalMatchCountStore {
    static constexpr std::string_view preferencesKey = "mapLocal.matchCounts";

    // Both main thread.
    std::function<MapLocalEngine::MatchCounts()> load;
    std::function<void(const MapLocalEngine::MatchCounts&)> save;

    // Over `key` of `domain`. Loading gives nothing for a missing or
    // unreadable value (which stays as it is) and skips member names that
    // are not UUIDs; a save that cannot be written is logged.
    static MapLocalMatchCountStore live(PreferenceDomain domain, std::string key = std::string(preferencesKey));

    // The stored form of the counters (JSON text) and back; `decode` throws
    // on a value that is not an object of counters.
    static std::string encode(const MapLocalEngine::MatchCounts& counts);
    static MapLocalEngine::MatchCounts decode(std::string_view json);
};

}  // namespace vyre
