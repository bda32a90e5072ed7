#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Channels/Core/EventLoop.hpp"

namespace vyre {

// Resolves host names for the bootstraps on a process-wide pool of worker
// threads, never on an event loop: the system's lookup blocks, and one name
// that does not answer must hold up neither its loop nor other lookups.
// Workers are started as lookups wait (up to a bound) and end when idle.
class NameResolver {
public:
    using Endpoints = std::vector<asio::ip::tcp::endpoint>;
    // The blocking lookup a worker runs: the addresses, or a std::system_error
    // thrown with the resolver's error (host_not_found, ...).
    using Lookup = std::function<Endpoints(const std::string& host, std::uint16_t port, bool passive)>;

    static NameResolver& shared();

    // The addresses of `host`, delivered on `loop`. `passive`: for binding.
    Future<Endpoints> resolve(EventLoop& loop, std::string host, std::uint16_t port, bool passive = false);

    // The address a numeric host names ("127.0.0.1", "::1", "[::1]",
    // "fe80::1%eth0"); such hosts need no lookup.
    static std::optional<asio::ip::address> ipLiteral(std::string_view host);

    // Tests: replaces the system lookup; an empty function restores it.
    void setLookupForTesting(Lookup lookup);

    struct State;

private:
    NameResolver();
    std::shared_ptr<State> state_;
};

}  // namespace vyre
