#include "ProxyEngine/Filter/TrafficClientRoster.hpp"

#include <algorithm>

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

namespace vyre {

namespace {

std::vector<TrafficClientRoster::HostCount> sortedHosts(const std::unordered_map<std::string, std::int64_t>& counts) {
    std::vector<TrafficClientRoster::HostCount> hosts(counts.begin(), counts.end());
    std::sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return hosts;
}

}  // namespace

std::string TrafficClient::displayName() const {
    switch (id.kind()) {
        case TrafficClientID::Kind::vyre: return "Vyre";
        case TrafficClientID::Kind::thisMac: return "This Mac";
        case TrafficClientID::Kind::unknown: return "Unknown";
        case TrafficClientID::Kind::device: return platform ? std::string(vyre::displayName(*platform)) : "Device";
    }
    return "Unknown";
}

void TrafficClientRoster::record(const HttpTransaction& transaction) {
    record(transaction.clientID(), transaction.host(), transaction.requestHeaders(), transaction.clientApp());
}

void TrafficClientRoster::record(const TrafficClientID& id, const std::string& host, const HeaderPairs& requestHeaders,
                                 const std::optional<TrafficClientApp>& app) {
    Tally& tally = tallies_[id];
    ++tally.requestCount;
    ++tally.hostCounts[host];
    switch (id.kind()) {
        case TrafficClientID::Kind::thisMac:
            if (app) {
                auto entry = tally.apps.find(app->id());
                if (entry == tally.apps.end()) entry = tally.apps.emplace(app->id(), AppTally{*app, 0, {}}).first;
                ++entry->second.requestCount;
                ++entry->second.hostCounts[host];
                ++tally.namedRequestCount;
            }
            break;
        case TrafficClientID::Kind::device:
            if (const auto platform = detectClientPlatform(requestHeaders)) vote(tally, *platform);
            break;
        case TrafficClientID::Kind::vyre:
        case TrafficClientID::Kind::unknown:
            break;
    }
}

namespace {

// Counts one down, dropping the entry at zero.
void countDown(std::unordered_map<std::string, std::int64_t>& counts, const std::string& key) {
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second <= 0) counts.erase(found);
}

}  // namespace

void TrafficClientRoster::forget(const HttpTransaction& transaction) {
    const TrafficClientID id = transaction.clientID();
    const auto found = tallies_.find(id);
    if (found == tallies_.end()) return;
    Tally& tally = found->second;
    if (--tally.requestCount <= 0) {
        tallies_.erase(found);
        return;
    }
    const std::string& host = transaction.host();
    countDown(tally.hostCounts, host);
    switch (id.kind()) {
        case TrafficClientID::Kind::thisMac:
            if (const auto& app = transaction.clientApp()) {
                const auto entry = tally.apps.find(app->id());
                if (entry == tally.apps.end()) break;
                --tally.namedRequestCount;
                countDown(entry->second.hostCounts, host);
                if (--entry->second.requestCount <= 0) tally.apps.erase(entry);
            }
            break;
        case TrafficClientID::Kind::device:
            if (const auto platform = detectClientPlatform(transaction.requestHeaders())) {
                auto& votes = tally.votes[static_cast<std::size_t>(*platform)];
                if (votes > 0) --votes;
                elect(tally);
            }
            break;
        case TrafficClientID::Kind::vyre:
        case TrafficClientID::Kind::unknown:
            break;
    }
}

void TrafficClientRoster::vote(Tally& tally, ClientPlatform platform) {
    ++tally.votes[static_cast<std::size_t>(platform)];
    elect(tally);
}

void TrafficClientRoster::elect(Tally& tally) {
    if (std::all_of(tally.votes.begin(), tally.votes.end(), [](std::int64_t votes) { return votes == 0; })) {
        tally.platform.reset();
        return;
    }
    std::optional<ClientPlatform> choice;
    std::int64_t best = 0;
    for (ClientPlatform candidate : kAllClientPlatforms) {
        if (candidate == ClientPlatform::apple) continue;
        const auto count = tally.votes[static_cast<std::size_t>(candidate)];
        if (count > best) {
            best = count;
            choice = candidate;
        }
    }
    tally.platform = choice ? *choice : ClientPlatform::apple;
}

const TrafficClientRoster::Tally* TrafficClientRoster::tally(const TrafficClientID& id) const {
    const auto found = tallies_.find(id);
    return found == tallies_.end() ? nullptr : &found->second;
}

std::vector<TrafficClient> TrafficClientRoster::clients() const {
    std::vector<TrafficClient> rows;
    rows.reserve(tallies_.size());
    for (const auto& [id, tally] : tallies_) rows.push_back(TrafficClient{id, tally.platform, tally.requestCount});
    std::sort(rows.begin(), rows.end(), [](const TrafficClient& a, const TrafficClient& b) {
        return a.requestCount != b.requestCount ? a.requestCount > b.requestCount : a.id.rawValue() < b.id.rawValue();
    });
    return rows;
}

std::optional<TrafficClient> TrafficClientRoster::existingClient(const TrafficClientID& id) const {
    const Tally* found = tally(id);
    if (!found) return std::nullopt;
    return TrafficClient{id, found->platform, found->requestCount};
}

TrafficClient TrafficClientRoster::client(const TrafficClientID& id) const {
    if (auto row = existingClient(id)) return *row;
    return TrafficClient{id, std::nullopt, 0};
}

TrafficClient TrafficClientRoster::client(const HttpTransaction& transaction) const { return client(transaction.clientID()); }

std::int64_t TrafficClientRoster::requestCount(const TrafficClientID& id, const std::optional<std::string>& appKey,
                                               const std::optional<std::string>& host) const {
    const Tally* found = tally(id);
    if (!found) return 0;
    const auto countOf = [](const std::unordered_map<std::string, std::int64_t>& counts, const std::string& key) {
        const auto entry = counts.find(key);
        return entry == counts.end() ? std::int64_t{0} : entry->second;
    };
    if (appKey) {
        const auto app = found->apps.find(*appKey);
        if (app == found->apps.end()) return 0;
        return host ? countOf(app->second.hostCounts, *host) : app->second.requestCount;
    }
    return host ? countOf(found->hostCounts, *host) : found->requestCount;
}

std::vector<TrafficClientRoster::HostCount> TrafficClientRoster::hosts(const TrafficClientID& id,
                                                                       const std::optional<std::string>& appKey) const {
    const Tally* found = tally(id);
    if (!found) return {};
    if (!appKey) return sortedHosts(found->hostCounts);
    const auto app = found->apps.find(*appKey);
    return app == found->apps.end() ? std::vector<HostCount>{} : sortedHosts(app->second.hostCounts);
}

std::vector<TrafficClientRoster::AppCount> TrafficClientRoster::apps(const TrafficClientID& id) const {
    const Tally* found = tally(id);
    if (!found) return {};
    struct Item {
        AppCount pair;
        std::string folded;  // the name without regard to case
        const std::string* key;
    };
    std::vector<Item> items;
    for (const auto& [key, app] : found->apps) items.push_back({{app.app, app.requestCount}, foldCase(app.app.name), &key});
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.pair.second != b.pair.second) return a.pair.second > b.pair.second;
        if (a.folded != b.folded) return a.folded < b.folded;
        return *a.key < *b.key;
    });
    std::vector<AppCount> result;
    result.reserve(items.size());
    for (auto& item : items) result.push_back(std::move(item.pair));
    return result;
}

std::optional<TrafficClientApp> TrafficClientRoster::app(const TrafficClientID& id, const std::string& key) const {
    const Tally* found = tally(id);
    if (!found) return std::nullopt;
    const auto app = found->apps.find(key);
    if (app == found->apps.end()) return std::nullopt;
    return app->second.app;
}

std::string TrafficClientRoster::appName(const std::string& key, const TrafficClientID& id) const {
    if (auto stored = app(id, key)) return stored->name;
    return TrafficClientApp::displayName(key);
}

bool TrafficClientRoster::hasDevices() const {
    return std::any_of(tallies_.begin(), tallies_.end(), [](const auto& item) { return item.first.kind() == TrafficClientID::Kind::device; });
}

bool TrafficClientRoster::hasMultipleClients() const {
    std::size_t count = 0;
    for (const auto& [id, tally] : tallies_) count += id.kind() != TrafficClientID::Kind::vyre;
    return count >= 2;
}

bool TrafficClientRoster::hasLocalApps() const {
    const Tally* found = tally(TrafficClientID::thisMac());
    return found && !found->apps.empty();
}

std::size_t TrafficClientRoster::groupCount(const Tally& tally) {
    return tally.apps.size() + (tally.namedRequestCount < tally.requestCount ? 1 : 0);
}

bool TrafficClientRoster::hasMultipleSources() const {
    if (hasMultipleClients()) return true;
    const Tally* found = tally(TrafficClientID::thisMac());
    return found && groupCount(*found) >= 2;
}

bool TrafficClientRoster::hasMultipleApps(const TrafficClientID& id, const std::optional<std::string>& host) const {
    const Tally* found = tally(id);
    if (!found) return false;
    if (!host) return groupCount(*found) >= 2;
    std::size_t groups = 0;
    std::int64_t named = 0;
    for (const auto& [key, app] : found->apps) {
        const auto entry = app.hostCounts.find(*host);
        if (entry == app.hostCounts.end()) continue;
        ++groups;
        named += entry->second;
    }
    const auto own = found->hostCounts.find(*host);
    if (own != found->hostCounts.end() && own->second > named) ++groups;
    return groups >= 2;
}

}  // namespace vyre
