#pragma once

// Where a captured request came from: this program, Safari or another app on
// this machine, Safari or an app on an iOS device, the iOS Simulator, an
// Android device or emulator, a native networking client, a bot, or unknown;
// with the names and symbol names front ends show for each. Classification
// reads the platform hint headers, the User-Agent and whether the client
// address is loopback. Pure functions on values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre {

class HttpTransaction;

enum class TrafficOrigin : std::uint8_t {
    vyre,  // sent by this program itself (replays, saved requests)
    macOSSafari,
    macOSApp,
    iOSSafari,
    iOSDevice,
    iOSSimulator,
    androidDevice,
    androidEmulator,
    nativeApp,
    bot,
    unknown,
};

inline constexpr std::array<TrafficOrigin, 11> kAllTrafficOrigins = {
    TrafficOrigin::vyre,          TrafficOrigin::macOSSafari,     TrafficOrigin::macOSApp,  TrafficOrigin::iOSSafari,
    TrafficOrigin::iOSDevice,     TrafficOrigin::iOSSimulator,    TrafficOrigin::androidDevice,
    TrafficOrigin::androidEmulator, TrafficOrigin::nativeApp,     TrafficOrigin::bot,       TrafficOrigin::unknown,
};

// The case name ("macOSSafari").
std::string_view rawValue(TrafficOrigin origin);
template <>
std::optional<TrafficOrigin> fromRawValue<TrafficOrigin>(std::string_view text);
// "Vyre", "macOS Safari", ... "iOS Sim", "Android", ...; "—" for unknown.
std::string_view displayName(TrafficOrigin origin);
// The system symbol image a front end draws ("iphone", "questionmark.circle").
std::string_view symbolName(TrafficOrigin origin);

namespace trafficorigin {

// vyre when the program sent it, else classify() of its request (main thread).
TrafficOrigin of(const HttpTransaction& transaction);
// From the platform hint headers, then the User-Agent; never vyre.
TrafficOrigin classify(const HeaderPairs& requestHeaders, const std::optional<std::string>& clientAddress);
// From a User-Agent already lower-cased by the caller.
TrafficOrigin fromUserAgent(const std::optional<std::string>& userAgent, const std::optional<std::string>& clientAddress);
// What the platform hint headers alone decide; nothing when they decide nothing.
std::optional<TrafficOrigin> platformHinted(const HeaderPairs& requestHeaders, const std::optional<std::string>& clientAddress);
bool isLoopback(const std::optional<std::string>& clientAddress);
// The lower-case names of the headers that carry a platform hint.
const std::unordered_set<std::string_view>& platformHintHeaderNames();

}  // namespace trafficorigin

}  // namespace vyre
