#include "VyreFoundation/Capture/CaptureProbeMatcher.hpp"

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"

namespace vyre {

namespace {

// Both absent, or both present and equal after lower-casing.
template <class T>
bool sameIgnoringCase(const std::optional<T>& a, const std::optional<T>& b) {
    if (!a || !b) return !a && !b;
    return lowercased(*a) == lowercased(*b);
}

bool isProbeURL(const URL& url, const URL& probe) {
    return sameIgnoringCase(url.scheme(), probe.scheme()) && sameIgnoringCase(url.host(), probe.host()) &&
           url.port() == probe.port() && !url.percentEncodedUser() && !url.percentEncodedPassword() &&
           !url.percentEncodedQuery() && !url.percentEncodedFragment() && url.path() == probe.path();
}

URL readURL(const JSONReader& reader, std::string_view key) {
    const JSONReader member = reader.member(key);
    const auto url = URL::parse(member.readString());
    if (!url) member.fail("Invalid URL string.");
    return *url;
}

}  // namespace

CaptureProbeMatcher::CaptureProbeMatcher(Date startedAt, URL httpURL, URL httpsURL, bool requiresRemoteClient,
                                         std::string_view endpointHost)
    : CaptureProbeMatcher(Decoded{}, startedAt, std::move(httpURL), std::move(httpsURL), requiresRemoteClient,
                          normalizedHost(endpointHost)) {}

bool CaptureProbeMatcher::matches(const URL& url, bool isHTTPS, Date startTime,
                                  const std::optional<std::string>& clientAddress) const {
    if (startTime < startedAt_) return false;
    if (requiresRemoteClient_) {
        if (!clientAddress || TrafficClientID::isLoopbackAddress(clientAddress)) return false;
        if (normalizedHost(*clientAddress) == endpointHost_) return false;
    }
    return isProbeURL(url, isHTTPS ? httpsURL_ : httpURL_);
}

std::string CaptureProbeMatcher::normalizedHost(std::string_view host) {
    const std::size_t start = host.find_first_not_of('%');
    if (start == std::string_view::npos) return lowercased(host);
    const std::size_t end = host.find('%', start);
    return lowercased(host.substr(start, end == std::string_view::npos ? end : end - start));
}

void JSONCoding<CaptureProbeMatcher>::write(JSONWriter& writer, const CaptureProbeMatcher& matcher) {
    writer.beginObject()
        .member("startedAt", matcher.startedAt())
        .member("httpURL", matcher.httpURL().absoluteString())
        .member("httpsURL", matcher.httpsURL().absoluteString())
        .member("requiresRemoteClient", matcher.requiresRemoteClient())
        .member("endpointHost", matcher.endpointHost())
        .endObject();
}

CaptureProbeMatcher JSONCoding<CaptureProbeMatcher>::read(const JSONReader& reader) {
    return CaptureProbeMatcher(CaptureProbeMatcher::Decoded{}, reader.read<Date>("startedAt"), readURL(reader, "httpURL"),
                               readURL(reader, "httpsURL"), reader.read<bool>("requiresRemoteClient"),
                               reader.read<std::string>("endpointHost"));
}

}  // namespace vyre
