#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vyre {

// An IPv4 or IPv6 address with a port.
class SocketAddress {
public:
    SocketAddress() = default;
    explicit SocketAddress(asio::ip::tcp::endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    // A numeric address ("127.0.0.1", "::1", "fe80::1%eth0"); throws
    // std::invalid_argument for anything else.
    static SocketAddress fromIP(std::string_view address, std::uint16_t port);

    // The address in numeric text form, IPv6 without brackets.
    std::string ipAddress() const;
    std::uint16_t port() const { return endpoint_.port(); }
    bool isIPv6() const { return endpoint_.address().is_v6(); }
    // "127.0.0.1:80" or "[::1]:80".
    std::string description() const;
    const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

private:
    asio::ip::tcp::endpoint endpoint_;
};

}  // namespace vyre
