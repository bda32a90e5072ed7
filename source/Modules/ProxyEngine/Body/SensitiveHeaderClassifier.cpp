#include "ProxyEngine/Body/SensitiveHeaderClassifier.hpp"

#include <algorithm>

#include "Platform/Foundation/Text.hpp"

namespace vyre::SensitiveHeaderClassifier {

const std::unordered_set<std::string_view>& sensitiveHeaderNames() {
    static const std::unordered_set<std::string_view> names = {
        "authorization", "proxy-authorization", "cookie",         "set-cookie",      "x-api-key",
        "x-auth-token",  "x-access-token",      "x-session-token", "x-refresh-token", "x-csrf-token",
        "x-xsrf-token",  "api-key",             "apikey",
    };
    return names;
}

bool isSensitive(std::string_view name) {
    const std::string lowered = lowercased(name);
    if (sensitiveHeaderNames().contains(lowered)) return true;
    return std::ranges::any_of(sensitiveSuffixes, [&](std::string_view suffix) { return lowered.ends_with(suffix); });
}

std::string maskedValue(std::string_view value) {
    if (value.empty()) return "(empty)";
    const std::size_t characters = graphemeCount(value);
    const std::size_t bullets = characters < 16 ? 4 : std::min<std::size_t>(characters / 4, 8);
    std::string out;
    for (std::size_t i = 0; i < bullets; ++i) out += "\u2022";
    out += "  " + std::to_string(characters) + " chars";
    return out;
}

}  // namespace vyre::SensitiveHeaderClassifier
