#include "ProxyEngine/Proxy/ConnectTarget.hpp"

#include <charconv>

namespace vyre {

namespace {

// A port text that is a decimal number (optionally signed) must name a TCP
// port: one outside 1 to 65535 makes the target malformed. Other text is no
// port at all.
enum class PortText { absent, valid, outOfRange };

PortText readPort(std::string_view text, std::int64_t& port) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return PortText::absent;
    if (text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        return PortText::outOfRange;
    }
    port = value;
    return PortText::valid;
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
    if (hasPort && readPort(portText, result.port) == PortText::outOfRange) return std::nullopt;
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
