#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"

namespace vyre {

class HttpTransaction;

// One row of the client list.
struct TrafficClient {
    TrafficClientID id;
    std::optional<ClientPlatform> platform;
    std::int64_t requestCount = 0;

    // "Vyre", "This Mac", "Unknown", a device's platform name, or "Device".
    std::string displayName() const;
    friend bool operator==(const TrafficClient&, const TrafficClient&) = default;
};

// Who sends the captured traffic: one tally per client with its requests,
// hosts, local applications (this machine) and platform votes (devices).
// A plain value; the traffic store owns one on the main thread.
class TrafficClientRoster {
public:
    using HostCount = std::pair<std::string, std::int64_t>;
    using AppCount = std::pair<TrafficClientApp, std::int64_t>;

    TrafficClientRoster() = default;
    template <class Transactions>
    static TrafficClientRoster fromTransactions(const Transactions& transactions) {
        TrafficClientRoster roster;
        for (const auto& transaction : transactions) roster.record(*transaction);
        return roster;
    }

    // Records one request under the transaction's client id (main thread).
    void record(const HttpTransaction& transaction);
    void record(const TrafficClientID& id, const std::string& host, const HeaderPairs& requestHeaders,
                const std::optional<TrafficClientApp>& app);
    // Takes one recorded request off its tallies again (a transaction that
    // left the store on its own); a client left with none goes.
    void forget(const HttpTransaction& transaction);
    void removeAll() { tallies_.clear(); }

    bool isEmpty() const { return tallies_.empty(); }
    // Every client, most requests first; ties by the id's raw value.
    std::vector<TrafficClient> clients() const;
    std::optional<TrafficClient> existingClient(const TrafficClientID& id) const;
    // A row with count 0 and no platform when the id has no tally.
    TrafficClient client(const TrafficClientID& id) const;
    TrafficClient client(const HttpTransaction& transaction) const;
    std::int64_t requestCount(const TrafficClientID& id, const std::optional<std::string>& appKey = std::nullopt,
                              const std::optional<std::string>& host = std::nullopt) const;
    std::vector<HostCount> hosts(const TrafficClientID& id, const std::optional<std::string>& appKey = std::nullopt) const;
    std::vector<AppCount> apps(const TrafficClientID& id) const;
    std::optional<TrafficClientApp> app(const TrafficClientID& id, const std::string& key) const;
    std::string appName(const std::string& key, const TrafficClientID& id) const;
    bool hasDevices() const;
    // Two or more clients other than the system itself.
    bool hasMultipleClients() const;
    bool hasLocalApps() const;
    bool hasMultipleSources() const;
    bool hasMultipleApps(const TrafficClientID& id, const std::optional<std::string>& host = std::nullopt) const;

    friend bool operator==(const TrafficClientRoster&, const TrafficClientRoster&) = default;

private:
    struct AppTally {
        TrafficClientApp app;
        std::int64_t requestCount = 0;
        std::unordered_map<std::string, std::int64_t> hostCounts;
        friend bool operator==(const AppTally&, const AppTally&) = default;
    };
    struct Tally {
        std::int64_t requestCount = 0;
        std::unordered_map<std::string, std::int64_t> hostCounts;
        std::unordered_map<std::string, AppTally> apps;
        std::int64_t namedRequestCount = 0;
        std::array<std::int64_t, 7> votes{};  // by ClientPlatform; 0 is no vote
        std::optional<ClientPlatform> platform;
        friend bool operator==(const Tally&, const Tally&) = default;
    };

    static void vote(Tally& tally, ClientPlatform platform);
    // The platform with the most votes (none without votes).
    static void elect(Tally& tally);
    static std::size_t groupCount(const Tally& tally);
    const Tally* tally(const TrafficClientID& id) const;

    std::unordered_map<TrafficClientID, Tally> tallies_;
};

}  // namespace vyre
