#include "ProxyEngine/Traffic/FirstCaptureProbe.hpp"

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Traffic/TrafficValueTypes.hpp"

namespace vyre {

namespace {

std::string probePath(const FirstCaptureProbe& probe, FirstCaptureProbe::Leg leg) {
    std::string path(FirstCaptureProbe::probePathPrefix);
    path.append(probe.tokenText()).append("/").append(rawValue(leg));
    return path;
}

std::string decodedLowercased(std::string_view text) {
    auto decoded = percentDecode(text);
    return lowercased(decoded ? std::string_view(*decoded) : text);
}

bool isLoopbackText(std::string_view address) {
    return address.starts_with("127.") || address == "::1" || address == "0:0:0:0:0:0:0:1";
}

}  // namespace

std::string_view rawValue(FirstCaptureProbe::Leg leg) { return leg == FirstCaptureProbe::Leg::http ? "http" : "https"; }

template <>
std::optional<FirstCaptureProbe::Leg> fromRawValue<FirstCaptureProbe::Leg>(std::string_view text) {
    if (text == "http") return FirstCaptureProbe::Leg::http;
    if (text == "https") return FirstCaptureProbe::Leg::https;
    return std::nullopt;
}

URL FirstCaptureProbe::url(Leg leg) const {
    std::string text(rawValue(leg));
    text.append("://").append(probeHost).append(probePath(*this, leg));
    return *URL::parse(text);
}

std::optional<URL> FirstCaptureProbe::verificationURL(std::string_view host, int port) const {
    std::string hostPart;
    for (char c : host) {
        if (c == '%') {
            hostPart.append("%25");
        } else {
            hostPart.push_back(c);
        }
    }
    if (hostPart.find(':') != std::string::npos) hostPart = "[" + hostPart + "]";
    std::string text = "http://" + hostPart + ":" + std::to_string(port);
    text.append(verifyPathPrefix).append(tokenText());
    return URL::parse(text);
}

bool FirstCaptureProbe::matches(const URL& url, Leg leg) const {
    const auto components = URL::parseStrict(url.absoluteString());
    if (!components) return false;
    const auto scheme = components->scheme();
    if (!scheme || lowercased(*scheme) != rawValue(leg)) return false;
    const auto host = components->host();
    if (!host || lowercased(*host) != probeHost) return false;
    if (components->port() || components->percentEncodedUser() || components->percentEncodedPassword() ||
        components->percentEncodedQuery() || components->percentEncodedFragment()) {
        return false;
    }
    return components->path() == probePath(*this, leg);
}

bool FirstCaptureProbe::authorityMatches(const URL& components, std::string_view localHost, int localPort) {
    const auto host = components.percentEncodedHost();
    const auto port = components.port();
    if (!host || !port || static_cast<int>(*port) != localPort) return false;
    const std::string decodedHost = decodedLowercased(*host);
    const std::string decodedLocal = decodedLowercased(localHost);
    if (decodedHost == decodedLocal) return true;
    return decodedHost == "10.0.2.2" && isLoopbackText(decodedLocal);
}

std::optional<FirstCaptureProbe> FirstCaptureProbe::fromVerifyRequest(std::string_view verifyTarget,
                                                                      const std::optional<std::string>& hostHeader,
                                                                      std::string_view localHost, int localPort) {
    if (!hostHeader) return std::nullopt;
    const auto authority = URL::parseStrict("http://" + *hostHeader);
    if (!authority || !authorityMatches(*authority, localHost, localPort)) return std::nullopt;

    const auto target = URL::parseStrict(verifyTarget);
    if (!target || target->percentEncodedQuery() || target->percentEncodedFragment()) return std::nullopt;
    if (!verifyTarget.starts_with("/")) {
        const auto scheme = target->scheme();
        if (!scheme || lowercased(*scheme) != "http") return std::nullopt;
        if (!authorityMatches(*target, localHost, localPort)) return std::nullopt;
        if (target->percentEncodedUser() || target->percentEncodedPassword()) return std::nullopt;
    }

    const std::string path = target->path();
    if (!path.starts_with(verifyPathPrefix)) return std::nullopt;
    const std::string_view rest = std::string_view(path).substr(verifyPathPrefix.size());
    if (rest.find('/') != std::string_view::npos) return std::nullopt;
    const auto token = UUID::parse(rest);
    if (!token) return std::nullopt;
    return FirstCaptureProbe{*token};
}

}  // namespace vyre
