#pragma once

// Which captured requests belong to one first-capture probe run: started at
// or after the run, aimed at the leg's probe URL exactly, and, when the
// target is a remote device, sent from neither a loopback address nor the
// proxy's own endpoint host. An immutable value; the core's probe watcher
// asks it from the proxy's connection threads and from the main thread.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/Clock.hpp"
#include "Platform/Foundation/URL.hpp"
#include "Platform/JSON/JSONReader.hpp"
#include "Platform/JSON/JSONWriter.hpp"
#include "ProxyEngine/Traffic/TrafficObservers.hpp"

namespace vyre {

class CaptureProbeMatcher {
public:
    // `endpointHost` is kept in its normalised form.
    CaptureProbeMatcher(Date startedAt, URL httpURL, URL httpsURL, bool requiresRemoteClient, std::string_view endpointHost);

    Date startedAt() const { return startedAt_; }
    const URL& httpURL() const { return httpURL_; }
    const URL& httpsURL() const { return httpsURL_; }
    bool requiresRemoteClient() const { return requiresRemoteClient_; }
    const std::string& endpointHost() const { return endpointHost_; }

    bool matches(const TrafficVerificationRequest& request) const {
        return matches(request.url, request.isHTTPS, request.startTime, request.clientAddress);
    }
    bool matches(const URL& url, bool isHTTPS, Date startTime, const std::optional<std::string>& clientAddress) const;

    // The text before its first "%" (an IPv6 zone suffix), skipping empty
    // pieces, lower-cased; nothing else changes (brackets stay).
    static std::string normalizedHost(std::string_view host);

    friend bool operator==(const CaptureProbeMatcher&, const CaptureProbeMatcher&) = default;

private:
    friend struct JSONCoding<CaptureProbeMatcher>;
    struct Decoded {};
    CaptureProbeMatcher(Decoded, Date startedAt, URL httpURL, URL httpsURL, bool requiresRemoteClient, std::string endpointHost)
        : startedAt_(startedAt), httpURL_(std::move(httpURL)), httpsURL_(std::move(httpsURL)),
          requiresRemoteClient_(requiresRemoteClient), endpointHost_(std::move(endpointHost)) {}

    Date startedAt_;
    URL httpURL_;
    URL httpsURL_;
    bool requiresRemoteClient_;
    std::string endpointHost_;
};

// Keys "startedAt", "httpURL", "httpsURL" (absolute texts),
// "requiresRemoteClient" and "endpointHost", all required; the endpoint host
// is read exactly as received.
template <>
struct JSONCoding<CaptureProbeMatcher> {
    static void write(JSONWriter& writer, const CaptureProbeMatcher& matcher);
    static CaptureProbeMatcher read(const JSONReader& reader);
};

}  // namespace vyre
