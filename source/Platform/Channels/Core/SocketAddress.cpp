#include "Platform/Channels/Core/SocketAddress.hpp"

#include <stdexcept>

namespace vyre {

SocketAddress SocketAddress::fromIP(std::string_view address, std::uint16_t port) {
    asio::error_code error;
    auto parsed = asio::ip::make_address(std::string(address), error);
    if (error) throw std::invalid_argument("not an IP address: " + std::string(address));
    return SocketAddress(asio::ip::tcp::endpoint(parsed, port));
}

std::string SocketAddress::ipAddress() const { return endpoint_.address().to_string(); }

std::string SocketAddress::description() const {
    if (isIPv6()) return "[" + ipAddress() + "]:" + std::to_string(port());
    return ipAddress() + ":" + std::to_string(port());
}

}  // namespace vyre
