#pragma once

// The one-line account of which clients produced a capture ("macOS Safari,
// iOS Device +3"), kept in English in a capture run's record and shown in
// the reader's language. Transactions are condensed into one client per
// client address, named by the origin that sent most of that address's
// traffic.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VyreFoundation/Capture/TrafficOrigin.hpp"
#include "VyreFoundation/Localization/Locale.hpp"

namespace vyre {

class HttpTransaction;

namespace CaptureClientDigest {

struct Client {
    std::optional<std::string> address;
    TrafficOrigin origin = TrafficOrigin::unknown;
    std::int64_t count = 1;

    // "<origin raw value>|<address>" ("unknown|" without an address).
    std::string id() const;
    // The origin's display name; for unknown the address, or "Unknown client".
    std::string displayName() const;
    std::string localizedDisplayName(const Locale& locale) const;
    // The address to show beside the name; nothing for unknown (whose name
    // already is the address).
    std::optional<std::string> addressDetail() const;
    std::string_view symbolName() const { return vyre::symbolName(origin); }

    friend bool operator==(const Client&, const Client&) = default;
};

// One client per address, largest count first, then by address text (main
// thread: it reads live transactions).
std::vector<Client> clients(std::span<const std::shared_ptr<HttpTransaction>> transactions);
// The two first distinct names, and " +<n>" for the n others; nothing for no clients.
std::optional<std::string> summary(std::span<const Client> clients);
std::optional<std::string> summary(std::span<const std::shared_ptr<HttpTransaction>> transactions);

// A stored summary with every known English name in the locale's words;
// addresses and the closing count stay.
std::string localizedSummary(std::string_view summary, const Locale& locale);
// The origin's name for the locale; "—" for unknown.
std::string localizedOriginName(TrafficOrigin origin, const Locale& locale);

}  // namespace CaptureClientDigest

}  // namespace vyre
