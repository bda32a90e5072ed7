#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vyre {

// Recognises the request paths on which the proxy serves its root for
// download: "/ca.crt" (DER) and "/cert", "/ca.pem" (PEM).
struct CertPathMatcher {
    static constexpr std::array<std::string_view, 3> paths = {"/cert", "/ca.pem", "/ca.crt"};

    // The download path that `target` (the request target as received) names,
    // or nothing. An origin-form target matches by its path before any "?";
    // an absolute-form target matches only when it names `port`, the port
    // the client connected to, whatever its host. Callable from any thread.
    static std::optional<std::string_view> match(std::string_view target, int port);
};

}  // namespace vyre
