#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Channels/HTTP1/HTTPTypes.hpp"
#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ControlHeaders.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre {

class ProxyRequestClientError : public std::exception {
public:
    enum class Case { invalidHeader, invalidMethod };

    explicit ProxyRequestClientError(Case value) : case_(value) {}
    Case value() const { return case_; }
    // "A header has a line break or another character HTTP doesn’t allow, so
    // Vyre didn’t send the request." and "The method is empty or has a space
    // or another character HTTP doesn’t allow, so Vyre didn’t send the request."
    static std::string_view errorDescription(Case value);
    const char* what() const noexcept override { return errorDescription(case_).data(); }

    friend bool operator==(const ProxyRequestClientError& a, const ProxyRequestClientError& b) {
        return a.case_ == b.case_;
    }

private:
    Case case_;
};

// The program's own requests (replays, saved requests) sent through its own
// proxy listener like any client's, so that they are intercepted, ruled and
// captured, and found afterwards under the transaction id the caller chose.
// One connection per send, closed at its end; the response is read from the
// captured transaction, not returned.
struct ProxyRequestClient {
    static constexpr std::string_view inspectHeaderName = ControlHeaders::inspect;
    static constexpr std::string_view bypassRulesHeaderName = ControlHeaders::bypassRules;
    static constexpr std::string_view transactionIDHeaderName = ControlHeaders::transactionID;

    static constexpr auto connectTimeout = std::chrono::seconds(10);
    static constexpr auto exchangeTimeout = std::chrono::seconds(300);

    // What a send puts on the wire.
    struct PreparedRequest {
        bool isSecure = false;
        std::string serverName;  // the host without brackets: TLS name (IP literals are verified as addresses)
        std::int64_t port = 0;
        std::string authority;   // "host:port", "[v6]:port"
        HTTPRequestHead head;    // inside the tunnel for a secure request
        HTTPHeaders connectHeaders;  // besides "Host", on the CONNECT of a secure request
    };

    // Throws URLError badURL (no host, no scheme, a scheme other than "http"
    // and "https") or ProxyRequestClientError invalidMethod.
    static PreparedRequest prepare(const URL& url, std::string_view method, const HeaderPairs& headers,
                                   const std::optional<std::string>& body, bool appliesRules,
                                   std::optional<UUID> transactionID, bool forcesInspection);

    // Sends through the listener at `endpoint` and returns once the final
    // response has ended. `certificateDER`: the root trusted, besides the
    // system's, for the TLS leg of an https request. Throws what prepare
    // throws, the TLS library's error for a root or context it refuses, the
    // connect error, ProxyRequestClientError invalidHeader, URLError
    // cannotConnectToHost (the CONNECT refused), networkConnectionLost (the
    // connection ended first), timedOut (no end within exchangeTimeout), a
    // TLS or other channel error, or the cancellation error when the task was
    // cancelled before the wait.
    static Task<void> send(URL url, std::string method, HeaderPairs headers, std::optional<std::string> body,
                           ProxyEndpoint endpoint, std::optional<std::string> certificateDER, bool appliesRules,
                           std::optional<UUID> transactionID, bool forcesInspection);
};

}  // namespace vyre
