#pragma once

// The host to show devices for a proxy bound to a wildcard address: an
// address of this machine on the bind address's family, preferring the
// interface "en0", then any "en*" interface (enp*, ens*, eno* on Linux),
// then the first other one; loopback interfaces never. The choice is a pure
// function of the interface list, which the live call reads with getifaddrs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyre::AdvertisedHost {

struct InterfaceAddress {
    enum class Family { ipv4, ipv6 };

    std::string interfaceName;
    Family family = Family::ipv4;
    // The numeric host text ("192.168.1.20", "fe80::1%enp3s0"), without brackets.
    std::string host;
    bool isLoopback = false;  // the interface is a loopback interface

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// This machine's interface addresses in getifaddrs order, rendered
// numerically (entries without an address, of another family or that do not
// render are left out); nothing when the list cannot be read.
std::optional<std::vector<InterfaceAddress>> machineAddresses();

// The host for a bind address given the interface list: IPv6 when the bind
// address holds ":" (fallback "::1"), else IPv4 (fallback "127.0.0.1").
std::string choose(std::string_view bindAddress, const std::optional<std::vector<InterfaceAddress>>& addresses);

// choose() over the live list.
std::string forBindAddress(std::string_view bindAddress);

}  // namespace vyre::AdvertisedHost
