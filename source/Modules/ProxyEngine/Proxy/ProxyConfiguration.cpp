#include "ProxyEngine/Proxy/ProxyConfiguration.hpp"

#include <array>
#include <algorithm>

namespace vyre {

namespace {

std::string bracketed(std::string_view host, std::int64_t port) {
    const std::string portText = std::to_string(port);
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + portText;
    return std::string(host) + ":" + portText;
}

}  // namespace

std::string ProxyEndpoint::displayString(std::string_view host, std::int64_t port) { return bracketed(host, port); }

std::string ProxyEndpoint::urlAuthority(std::string_view host, std::int64_t port) {
    std::string escaped;
    for (const char c : host) {
        if (c == '%') {
            escaped += "%25";
        } else {
            escaped += c;
        }
    }
    return bracketed(escaped, port);
}

ProxyConfiguration ProxyConfiguration::coreDefault() {
    return ProxyConfiguration{9090, "0.0.0.0", true, 10 * 1024 * 1024, {}, 10};
}

bool ProxyConfiguration::isWildcardAddress(const ProxyEndpoint& endpoint) {
    static constexpr std::array<std::string_view, 3> wildcards = {"0.0.0.0", "::", "0:0:0:0:0:0:0:0"};
    return std::find(wildcards.begin(), wildcards.end(), endpoint.host) != wildcards.end();
}

void JSONCoding<ProxyEndpoint>::write(JSONWriter& writer, const ProxyEndpoint& endpoint) {
    writer.beginObject().member("host", endpoint.host).member("port", endpoint.port).endObject();
}

ProxyEndpoint JSONCoding<ProxyEndpoint>::read(const JSONReader& reader) {
    return {reader.read<std::string>("host"), reader.read<std::int64_t>("port")};
}

void JSONCoding<ProxyConfiguration>::write(JSONWriter& writer, const ProxyConfiguration& configuration) {
    writer.beginObject()
        .member("port", configuration.port)
        .member("bindAddress", configuration.bindAddress)
        .member("mitmEnabled", configuration.mitmEnabled)
        .member("maxBodyCaptureSize", configuration.maxBodyCaptureSize)
        .member("inspectedHosts", configuration.inspectedHosts)
        .member("maxPortRetries", configuration.maxPortRetries)
        .endObject();
}

ProxyConfiguration JSONCoding<ProxyConfiguration>::read(const JSONReader& reader) {
    return {reader.read<std::int64_t>("port"),          reader.read<std::string>("bindAddress"),
            reader.read<bool>("mitmEnabled"),           reader.read<std::int64_t>("maxBodyCaptureSize"),
            reader.read<std::vector<std::string>>("inspectedHosts"), reader.read<std::int64_t>("maxPortRetries")};
}

}  // namespace vyre
