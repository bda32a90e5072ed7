#include "ProxyEngine/Proxy/ProxyTimeLimits.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "Platform/Foundation/Logger.hpp"

namespace vyre {

std::optional<ProxyTimeLimits::Duration> ProxyTimeLimits::parseSeconds(std::string_view text) {
    long long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (seconds < 1 || seconds > kLargestOriginAnswerSeconds) return std::nullopt;
    return std::chrono::seconds(seconds);
}

ProxyTimeLimits ProxyTimeLimits::fromEnvironment() {
    static const ProxyTimeLimits limits = [] {
        ProxyTimeLimits read;
        const char* text = std::getenv(originAnswerVariable);
        if (!text) return read;
        if (const auto parsed = parseSeconds(text)) {
            read.originAnswer = *parsed;
        } else {
            proxyServerLogger().warning(std::string(originAnswerVariable) + " is not a whole number of seconds from 1 to " +
                                        std::to_string(kLargestOriginAnswerSeconds) + "; an origin gets " +
                                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(read.originAnswer).count()) +
                                        " s to begin its answer");
        }
        return read;
    }();
    return limits;
}

}  // namespace vyre
