#include "VyreFoundation/Capture/CaptureClientDigest.hpp"

#include <algorithm>
#include <map>

#include "Platform/Foundation/Regex.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "VyreFoundation/Localization/StringCatalog.hpp"

namespace vyre::CaptureClientDigest {

namespace {

constexpr std::string_view kUnknownClient = "Unknown client";

// Ties between origins of one address go to the earliest here.
constexpr std::array<TrafficOrigin, 11> kPrecedence = {
    TrafficOrigin::androidDevice, TrafficOrigin::androidEmulator, TrafficOrigin::bot,      TrafficOrigin::iOSDevice,
    TrafficOrigin::iOSSafari,     TrafficOrigin::iOSSimulator,    TrafficOrigin::vyre,     TrafficOrigin::macOSApp,
    TrafficOrigin::macOSSafari,   TrafficOrigin::nativeApp,       TrafficOrigin::unknown,
};

// Whether the name is looked up in the catalogue (the others are brand names).
bool isTranslated(TrafficOrigin origin) {
    switch (origin) {
        case TrafficOrigin::vyre:
        case TrafficOrigin::macOSSafari:
        case TrafficOrigin::iOSSafari:
        case TrafficOrigin::androidDevice:
        case TrafficOrigin::unknown: return false;
        default: return true;
    }
}

}  // namespace

std::string Client::id() const { return std::string(rawValue(origin)) + "|" + address.value_or(""); }

std::string Client::displayName() const {
    if (origin != TrafficOrigin::unknown) return std::string(vyre::displayName(origin));
    return address.value_or(std::string(kUnknownClient));
}

std::string Client::localizedDisplayName(const Locale& locale) const {
    if (origin != TrafficOrigin::unknown) return localizedOriginName(origin, locale);
    return address ? *address : StringCatalog::localized(kUnknownClient, locale);
}

std::optional<std::string> Client::addressDetail() const {
    return origin == TrafficOrigin::unknown ? std::nullopt : address;
}

std::vector<Client> clients(std::span<const std::shared_ptr<HttpTransaction>> transactions) {
    struct Group {
        std::optional<std::string> address;
        std::array<std::int64_t, kAllTrafficOrigins.size()> counts{};
        std::int64_t total = 0;
    };
    std::vector<Group> groups;
    std::map<std::optional<std::string>, std::size_t> indexByAddress;
    for (const auto& transaction : transactions) {
        const auto& address = transaction->clientAddress();
        auto [slot, added] = indexByAddress.emplace(address, groups.size());
        if (added) groups.push_back({address, {}, 0});
        Group& group = groups[slot->second];
        ++group.counts[static_cast<std::size_t>(trafficorigin::of(*transaction))];
        ++group.total;
    }

    std::vector<Client> result;
    result.reserve(groups.size());
    for (const auto& group : groups) {
        TrafficOrigin best = kPrecedence.front();
        for (TrafficOrigin origin : kPrecedence) {
            if (group.counts[static_cast<std::size_t>(origin)] > group.counts[static_cast<std::size_t>(best)]) best = origin;
        }
        result.push_back({group.address, best, group.total});
    }
    std::stable_sort(result.begin(), result.end(), [](const Client& a, const Client& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.address.value_or("") < b.address.value_or("");
    });
    return result;
}

std::optional<std::string> summary(std::span<const Client> clients) {
    if (clients.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& client : clients) {
        std::string name = client.displayName();
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    std::string text = names[0];
    if (names.size() > 1) text += ", " + names[1];
    if (names.size() > 2) text += " +" + std::to_string(names.size() - 2);
    return text;
}

std::optional<std::string> summary(std::span<const std::shared_ptr<HttpTransaction>> transactions) {
    const auto found = clients(transactions);
    return summary(std::span<const Client>(found));
}

std::string localizedOriginName(TrafficOrigin origin, const Locale& locale) {
    if (origin == TrafficOrigin::unknown) return std::string(vyre::displayName(origin));
    const std::string_view name = vyre::displayName(origin);
    return isTranslated(origin) ? StringCatalog::localized(name, locale) : std::string(name);
}

std::string localizedSummary(std::string_view summary, const Locale& locale) {
    static const Regex trailingCount = Regex::compile(" \\+\\d+$");
    std::string_view head = summary;
    std::string_view tail;
    if (const auto found = trailingCount.firstMatch(summary); found.matched()) {
        const RegexRange range = found.match->range();
        head = summary.substr(0, range.begin);
        tail = summary.substr(range.begin);
    }

    std::string text;
    for (std::size_t start = 0;;) {
        const std::size_t end = head.find(", ", start);
        const std::string_view piece = head.substr(start, end == std::string_view::npos ? end : end - start);
        if (start > 0) text += ", ";
        std::string replaced(piece);
        for (TrafficOrigin origin : kAllTrafficOrigins) {
            if (origin != TrafficOrigin::unknown && piece == vyre::displayName(origin)) {
                replaced = localizedOriginName(origin, locale);
                break;
            }
        }
        if (piece == kUnknownClient) replaced = StringCatalog::localized(kUnknownClient, locale);
        text += replaced;
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return text + std::string(tail);
}

}  // namespace vyre::CaptureClientDigest
