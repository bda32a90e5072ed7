#pragma once

// What the core's proxy listens on and shows: the bound endpoint, the one to
// give devices (a wildcard bind host replaced by a reachable host), the
// configuration it runs with, the root certificate clients must trust, and
// the lifecycle generation it was read at (listeners of two runs differ even
// with equal endpoints). Plain values.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Traffic/SharedBytes.hpp"

namespace vyre {

class CertificateAuthority;

// The root certificate of the listener's certificate authority.
struct ProxyCertificate {
    SharedBytes der;

    // The authority's root certificate as it serialises it.
    static ProxyCertificate of(const CertificateAuthority& authority);

    // "-----BEGIN CERTIFICATE-----\n", the Base64 of `der` in 64-character
    // lines joined by CR LF, "\n-----END CERTIFICATE-----\n".
    std::string pem() const;
    // SHA-256 of `der`: 64 upper-case hexadecimal digits.
    std::string fingerprint() const;

    friend bool operator==(const ProxyCertificate&, const ProxyCertificate&) = default;
};

struct ProxyListener {
    std::optional<ProxyEndpoint> bound;
    std::optional<ProxyEndpoint> advertised;
    std::optional<ProxyConfiguration> configuration;
    std::optional<ProxyCertificate> certificate;
    std::uint64_t generation = 0;

    bool isListening() const { return bound.has_value(); }

    friend bool operator==(const ProxyListener&, const ProxyListener&) = default;
};

// {"der": <bytes>}; "der" required.
template <>
struct JSONCoding<ProxyCertificate> {
    static void write(JSONWriter& writer, const ProxyCertificate& certificate);
    static ProxyCertificate read(const JSONReader& reader);
};

// Keys "bound", "advertised", "configuration", "certificate" (left out when
// absent; missing or null read as absent) and "generation" (required).
template <>
struct JSONCoding<ProxyListener> {
    static void write(JSONWriter& writer, const ProxyListener& listener);
    static ProxyListener read(const JSONReader& reader);
};

}  // namespace vyre
