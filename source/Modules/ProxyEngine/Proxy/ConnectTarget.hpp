#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyre {

// The authority a CONNECT names: "[v6]:port" takes the bracketed IPv6
// address; otherwise host and port split at the last ":"; port 443 when there
// is none or it is not a number. A number that is no TCP port (0, negative,
// above 65535) makes the target malformed.
struct ConnectTarget {
    std::string host;  // IPv6 without brackets
    std::int64_t port = 443;

    // Nothing when no host is left or the port is out of range.
    static std::optional<ConnectTarget> parse(std::string_view target);

    // The host, bracketed when it is an IPv6 literal.
    std::string urlHost() const;
    // urlHost(), then ":" and the port unless it is 443.
    std::string authority() const;

    friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

}  // namespace vyre
