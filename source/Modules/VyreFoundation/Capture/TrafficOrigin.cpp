#include "VyreFoundation/Capture/TrafficOrigin.hpp"

#include "Platform/Foundation/Text.hpp"
#include "ProxyEngine/Body/HTTPBodyText.hpp"
#include "ProxyEngine/Filter/TrafficClientIdentification.hpp"
#include "ProxyEngine/Traffic/HttpTransaction.hpp"

namespace vyre {

namespace {

constexpr std::array<std::string_view, 11> kRawValues = {
    "vyre", "macOSSafari", "macOSApp", "iOSSafari", "iOSDevice", "iOSSimulator",
    "androidDevice", "androidEmulator", "nativeApp", "bot", "unknown",
};
constexpr std::array<std::string_view, 11> kDisplayNames = {
    "Vyre", "macOS Safari", "macOS App", "iOS Safari", "iOS Device", "iOS Sim",
    "Android", "Android Emulator", "Native App", "Bot", "\u2014",
};
constexpr std::array<std::string_view, 11> kSymbolNames = {
    "paperplane", "macbook", "macbook", "iphone", "iphone", "iphone.gen3.badge.play",
    "smartphone", "smartphone", "app.dashed", "ant", "questionmark.circle",
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The origin that a platform decides by itself, as far as the hint headers go.
std::optional<TrafficOrigin> hintedOrigin(std::optional<ClientPlatform> platform, bool loopback) {
    if (!platform) return std::nullopt;
    switch (*platform) {
        case ClientPlatform::iPhone:
        case ClientPlatform::iPad: return loopback ? TrafficOrigin::iOSSimulator : TrafficOrigin::iOSDevice;
        case ClientPlatform::android: return loopback ? TrafficOrigin::androidEmulator : TrafficOrigin::androidDevice;
        case ClientPlatform::mac: return TrafficOrigin::macOSApp;
        default: return std::nullopt;
    }
}

}  // namespace

std::string_view rawValue(TrafficOrigin origin) { return rawvalue::name(kRawValues, origin); }

template <>
std::optional<TrafficOrigin> fromRawValue<TrafficOrigin>(std::string_view text) {
    return rawvalue::parse<TrafficOrigin>(kRawValues, text);
}

std::string_view displayName(TrafficOrigin origin) { return rawvalue::name(kDisplayNames, origin); }
std::string_view symbolName(TrafficOrigin origin) { return rawvalue::name(kSymbolNames, origin); }

namespace trafficorigin {

TrafficOrigin of(const HttpTransaction& transaction) {
    if (transaction.isSentByVyre()) return TrafficOrigin::vyre;
    return classify(transaction.requestHeaders(), transaction.clientAddress());
}

TrafficOrigin classify(const HeaderPairs& requestHeaders, const std::optional<std::string>& clientAddress) {
    if (auto hinted = platformHinted(requestHeaders, clientAddress)) return *hinted;
    const auto userAgent = HTTPBodyText::headerValue("user-agent", requestHeaders);
    return fromUserAgent(userAgent ? std::optional(lowercased(*userAgent)) : std::nullopt, clientAddress);
}

TrafficOrigin fromUserAgent(const std::optional<std::string>& userAgent, const std::optional<std::string>& clientAddress) {
    if (!userAgent || userAgent->empty()) return TrafficOrigin::unknown;
    const std::string_view text = *userAgent;
    if (contains(text, "bot/") || contains(text, "crawler") || contains(text, "spider/")) return TrafficOrigin::bot;
    const bool safari = contains(text, "safari/") && !contains(text, "chrome/") && !contains(text, "edg/") &&
                        !contains(text, "opr/") && !contains(text, "firefox/");
    const bool loopback = isLoopback(clientAddress);
    switch (clientPlatformFromUserAgent(text).value_or(ClientPlatform::windows)) {
        case ClientPlatform::iPhone:
        case ClientPlatform::iPad:
            if (loopback) return TrafficOrigin::iOSSimulator;
            return safari ? TrafficOrigin::iOSSafari : TrafficOrigin::iOSDevice;
        case ClientPlatform::android: return loopback ? TrafficOrigin::androidEmulator : TrafficOrigin::androidDevice;
        case ClientPlatform::mac: return safari ? TrafficOrigin::macOSSafari : TrafficOrigin::macOSApp;
        case ClientPlatform::apple: return TrafficOrigin::nativeApp;
        case ClientPlatform::windows:
        case ClientPlatform::linux: return TrafficOrigin::unknown;
    }
    return TrafficOrigin::unknown;
}

std::optional<TrafficOrigin> platformHinted(const HeaderPairs& requestHeaders, const std::optional<std::string>& clientAddress) {
    return hintedOrigin(clientPlatformFromHintHeaders(requestHeaders), isLoopback(clientAddress));
}

bool isLoopback(const std::optional<std::string>& clientAddress) { return TrafficClientID::isLoopbackAddress(clientAddress); }

const std::unordered_set<std::string_view>& platformHintHeaderNames() { return clientPlatformHintHeaderNames(); }

}  // namespace trafficorigin

}  // namespace vyre
