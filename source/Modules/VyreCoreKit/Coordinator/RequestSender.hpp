#pragma once

// Sends the requests the program makes itself (typed by the user, saved,
// replayed) through the program's own proxy listener, so they are captured
// under the transaction id the caller chose and the active rules act on them
// unless the caller bypasses them. It never talks to an origin itself: it
// checks the URL, asks its owner where the proxy listens and which root to
// trust, and hands the request to ProxyRequestClient. Main thread; sends do
// not queue. Results: nothing when the exchange was sent and finished, else
// the sentence to show; a send never throws.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Async.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"
#include "VyreFoundation/Requests/RepeatableRequest.hpp"

namespace vyre {

// Anything that sends the program's own requests; the conveniences choose
// the transaction id and the rules for the caller.
class RequestSending {
public:
    virtual ~RequestSending() = default;
    virtual Task<std::optional<std::string>> send(RepeatableRequest request, bool appliesRules, UUID transactionID) = 0;
    // Under a new transaction id.
    Task<std::optional<std::string>> send(RepeatableRequest request, bool appliesRules = true);
};

class RequestSender final : public RequestSending {
public:
    static constexpr std::string_view invalidURLText = "Enter a valid HTTP or HTTPS URL.";
    static constexpr std::string_view proxyNotRunningText = "Start Vyre\u2019s proxy before sending requests.";

    struct ProxyConnection {
        ProxyEndpoint endpoint;
        // The root to trust for HTTPS; none when the proxy does not intercept.
        std::optional<std::string> certificateDER;
    };
    // Asked before every send; throws when there is nowhere to send to.
    using ConnectionProvider = std::function<Task<ProxyConnection>()>;

    void setConnectionProvider(ConnectionProvider provider) { connectionProvider_ = std::move(provider); }

    using RequestSending::send;
    Task<std::optional<std::string>> send(RepeatableRequest request, bool appliesRules, UUID transactionID) override;
    // The captured request again, rules applied, under a new transaction id.
    Task<std::optional<std::string>> replay(const HttpTransaction& transaction);
    // Without the URL check (the request client refuses what it cannot send).
    Task<std::optional<std::string>> send(std::string method, URL url, HeaderPairs headers,
                                          std::optional<SharedBytes> body, bool appliesRules, UUID transactionID);

private:
    ConnectionProvider connectionProvider_;
};

}  // namespace vyre
