#include "VyreFoundation/Client/AdvertisedHost.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include "Platform/Foundation/Text.hpp"

namespace vyre::AdvertisedHost {

std::optional<std::vector<InterfaceAddress>> machineAddresses() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<InterfaceAddress> addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[NI_MAXHOST] = {};
        if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        addresses.push_back({entry->ifa_name ? entry->ifa_name : "",
                             family == AF_INET ? InterfaceAddress::Family::ipv4 : InterfaceAddress::Family::ipv6,
                             replacingInvalidUTF8(host), (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return addresses;
}

std::string choose(std::string_view bindAddress, const std::optional<std::vector<InterfaceAddress>>& addresses) {
    const bool ipv6 = bindAddress.find(':') != std::string_view::npos;
    const std::string fallback = ipv6 ? "::1" : "127.0.0.1";
    if (!addresses || addresses->empty()) return fallback;
    const auto family = ipv6 ? InterfaceAddress::Family::ipv6 : InterfaceAddress::Family::ipv4;
    const InterfaceAddress* first = nullptr;
    const InterfaceAddress* firstEn = nullptr;
    for (const auto& address : *addresses) {
        if (address.family != family || address.isLoopback) continue;
        if (address.interfaceName == "en0") return address.host;
        if (!firstEn && address.interfaceName.starts_with("en")) firstEn = &address;
        if (!first) first = &address;
    }
    if (firstEn) return firstEn->host;
    return first ? first->host : fallback;
}

std::string forBindAddress(std::string_view bindAddress) { return choose(bindAddress, machineAddresses()); }

}  // namespace vyre::AdvertisedHost
