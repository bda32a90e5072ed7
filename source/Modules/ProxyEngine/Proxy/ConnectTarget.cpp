#include "ProxyEngine/Proxy/ConnectTarget.hpp"

#include <charconv>

namespace vyre {

namespace {

// A decimal port, optionally signed; anything else (or out of range) is none.
std::optional<std::int64_t> portNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < 0 || value > 65535) return std::nullopt;
    return value;
}

}  // namespace

std::optional<ConnectTarget> ConnectTarget::parse(std::string_view target) {
    ConnectTarget result;
    std::string_view portText;
    bool hasPort = false;
    if (target.starts_with('[')) {
        const auto close = target.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        result.host = std::string(target.substr(1, close - 1));
        auto rest = target.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            hasPort = true;
        }
    } else {
        const auto colon = target.rfind(':');
        result.host = std::string(target.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = target.substr(colon + 1);
            hasPort = true;
        }
    }
    if (result.host.empty()) return std::nullopt;
    if (hasPort) result.port = portNumber(portText).value_or(443);
    return result;
}

std::string ConnectTarget::urlHost() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]";
    return host;
}

std::string ConnectTarget::authority() const {
    return port == 443 ? urlHost() : urlHost() + ":" + std::to_string(port);
}

}  // namespace vyre
