#pragma once

#include <string>
#include <string_view>

namespace vyre {

// The request headers through which the program steers its own requests.
// Recognised by name (any case) whatever their value, and removed before a
// request goes on.
struct ControlHeaders {
    // Forces interception of a CONNECT, or capture of a plain request.
    static constexpr std::string_view inspect = "X-Vyre-Inspect";
    // No rule touches the request.
    static constexpr std::string_view bypassRules = "X-Vyre-Bypass-Rules";
    // The id the captured transaction is to carry; marks the request as sent
    // by the program. Honoured only next to the client token.
    static constexpr std::string_view transactionID = "X-Vyre-Transaction-ID";
    // The program's own request client proves with this per-process secret
    // that a request is its own; anyone else's transaction id is ignored.
    static constexpr std::string_view clientToken = "X-Vyre-Client-Token";

    // The secret of this process: random, made on first use, never logged.
    static const std::string& ownClientToken();
    // Compared in constant time.
    static bool isOwnClientToken(std::string_view token);
};

}  // namespace vyre
