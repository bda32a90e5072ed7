// CONNECT request targets, as the proxy's listener reads them, and the host
// tests its interception decision makes with the host it takes from them.

#include "ProxyEngine/Proxy/ConnectTarget.hpp"
#include "ProxyEngine/Proxy/InspectedHosts.hpp"
#include "Support/FuzzSupport.hpp"

using namespace vyre;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const InspectedHosts inspected({"*.shop.test", "api.example.test", "bücher.test", "[::1]:443"});
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto target = ConnectTarget::parse(text)) {
        FUZZ_CHECK(!target->host.empty());
        FUZZ_CHECK(target->port >= 1 && target->port <= 65535);
        // The authority it is recorded under names the same target again,
        // unless the host itself holds the characters that delimit it.
        if (target->host.find_first_of("[]") == std::string::npos &&
            (target->host.find(':') == std::string::npos || target->urlHost().front() == '[')) {
            const auto again = ConnectTarget::parse(target->authority());
            FUZZ_CHECK(again && again->port == target->port);
        }
        inspected.matches(target->host);
    }
    if (const auto entry = InspectedHosts::normalizedEntry(text)) FUZZ_CHECK(!entry->empty());
    InspectedHosts::host(text, true);
    InspectedHosts::host(text, false);
    return 0;
}
