#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

// The first-capture check: a verify URL on the listener itself, whose page
// fetches one probe URL per leg through the device's proxy settings. The
// probe owns the token that ties the three together.
struct FirstCaptureProbe {
    enum class Leg : std::uint8_t { http, https };

    // The public host of both probe URLs; the inspected-host index always
    // treats it as inspected so the https leg is decrypted and captured.
    static constexpr std::string_view probeHost = "example.com";
    static constexpr std::string_view verifyPathPrefix = "/vyre/verify/";
    static constexpr std::string_view probePathPrefix = "/vyre-first-capture/";

    UUID token;

    // The token's canonical text, lower-cased.
    std::string tokenText() const { return token.lowercaseString(); }

    // "<leg>://<probe host>/vyre-first-capture/<token>/<leg>".
    URL url(Leg leg) const;
    // "http://<host>:<port>/vyre/verify/<token>", an IPv6 host in brackets
    // with "%" escaped. Nothing when the host cannot form a URL.
    std::optional<URL> verificationURL(std::string_view host, int port) const;
    // Whether `url` is this probe's URL for `leg`.
    bool matches(const URL& url, Leg leg) const;

    // The probe of a verify request addressed to this listener, or nothing.
    static std::optional<FirstCaptureProbe> fromVerifyRequest(std::string_view verifyTarget,
                                                              const std::optional<std::string>& hostHeader,
                                                              std::string_view localHost, int localPort);
    // Whether URL components name this listener (host and port).
    static bool authorityMatches(const URL& components, std::string_view localHost, int localPort);

    friend bool operator==(const FirstCaptureProbe&, const FirstCaptureProbe&) = default;
};

std::string_view rawValue(FirstCaptureProbe::Leg leg);
template <>
std::optional<FirstCaptureProbe::Leg> fromRawValue<FirstCaptureProbe::Leg>(std::string_view text);

}  // namespace vyre
