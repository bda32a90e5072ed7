#include <gtest/gtest.h>

#include "VyreFoundation/Client/AdvertisedHost.hpp"

namespace vyre {
namespace {

using AdvertisedHost::InterfaceAddress;
constexpr auto v4 = InterfaceAddress::Family::ipv4;
constexpr auto v6 = InterfaceAddress::Family::ipv6;

TEST(AdvertisedHost, ChoosesFromTheInterfaceList) {
    const std::vector<InterfaceAddress> loopbackOnly = {{"lo", v4, "127.0.0.1", true}, {"lo", v6, "::1", true}};
    const std::vector<InterfaceAddress> linux = {
        {"lo", v4, "127.0.0.1", true},          {"docker0", v4, "172.17.0.1", false}, {"enp3s0", v4, "192.168.1.20", false},
        {"wlp2s0", v4, "192.168.1.21", false},  {"lo", v6, "::1", true},              {"enp3s0", v6, "fe80::1%enp3s0", false},
        {"enp3s0", v6, "fd00::20", false},
    };
    const std::vector<InterfaceAddress> mac = {
        {"lo0", v4, "127.0.0.1", true}, {"en1", v4, "10.0.0.7", false}, {"en0", v4, "10.0.0.5", false}, {"utun3", v6, "fd12::1", false},
    };
    const std::vector<InterfaceAddress> noEn = {{"eth0", v4, "10.1.1.1", false}, {"wlan0", v4, "10.1.1.2", false}};
    const struct {
        const char* name;
        const char* bind;
        std::optional<std::vector<InterfaceAddress>> list;
        const char* expected;
    } cases[] = {
        {"list unreadable, IPv4", "0.0.0.0", std::nullopt, "127.0.0.1"},
        {"list unreadable, IPv6", "::", std::nullopt, "::1"},
        {"empty list", "0.0.0.0", std::vector<InterfaceAddress>{}, "127.0.0.1"},
        {"loopback only", "0.0.0.0", loopbackOnly, "127.0.0.1"},
        {"loopback only, IPv6", "::", loopbackOnly, "::1"},
        {"an en* interface wins over earlier ones", "0.0.0.0", linux, "192.168.1.20"},
        {"IPv6 keeps the list order within en*", "::", linux, "fe80::1%enp3s0"},
        {"en0 wins over an earlier en1", "0.0.0.0", mac, "10.0.0.5"},
        {"other names: the first", "0.0.0.0", noEn, "10.1.1.1"},
        {"no address of the family", "0:0:0:0:0:0:0:0", noEn, "::1"},
        {"an IPv6 family from the mac list", "::", mac, "fd12::1"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(AdvertisedHost::choose(test.bind, test.list), test.expected);
    }
}

TEST(AdvertisedHost, LiveListGivesAnAddressOfThisMachine) {
    const auto addresses = AdvertisedHost::machineAddresses();
    ASSERT_TRUE(addresses);
    bool sawLoopback = false;
    std::optional<std::string> reachable;
    for (const auto& address : *addresses) {
        sawLoopback = sawLoopback || (address.isLoopback && address.host == "127.0.0.1");
        if (!address.isLoopback && address.family == v4 && !reachable) reachable = address.host;
    }
    EXPECT_TRUE(sawLoopback);
    const std::string chosen = AdvertisedHost::forBindAddress("0.0.0.0");
    if (reachable) {
        EXPECT_NE(chosen, "127.0.0.1");
        EXPECT_TRUE(std::any_of(addresses->begin(), addresses->end(), [&](const auto& a) { return a.host == chosen && !a.isLoopback; }));
    } else {
        EXPECT_EQ(chosen, "127.0.0.1");
    }
}

}  // namespace
}  // namespace vyre
