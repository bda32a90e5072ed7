#pragma once

// The coarse first cut of the traffic list: all traffic, API calls only,
// errors only, or slow exchanges only. Classification reads a live
// transaction's summary fields and headers (never bodies) afresh on every
// call, so it runs on the main thread.

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Platform/JSON/RawValueCoding.hpp"
#include "ProxyEngine/Traffic/HeaderPairs.hpp"

namespace vyre {

class HttpTransaction;

enum class TrafficScope : std::uint8_t { all, api, errors, slow };

inline constexpr std::array<TrafficScope, 4> kAllTrafficScopes = {TrafficScope::all, TrafficScope::api,
                                                                  TrafficScope::errors, TrafficScope::slow};

std::string_view rawValue(TrafficScope scope);
template <>
std::optional<TrafficScope> fromRawValue<TrafficScope>(std::string_view text);

namespace TrafficScopes {

// An exchange that took this long or longer is slow.
inline constexpr double slowThreshold = 1.0;

bool includes(TrafficScope scope, const HttpTransaction& transaction);
// An API call rather than a page load or a static asset: by the URL's
// extension, the response's media type, the fetch destination and the status.
bool isAPI(const HttpTransaction& transaction);
// For a lower-case media type.
bool isAPIMediaType(std::string_view mediaType);
// The lower-cased media type of the first Content-Type header, parameters
// left out; none without headers or a usable value.
std::optional<std::string> mediaType(const std::optional<HeaderPairs>& headers);
// The value of the first header whose lower-cased name is `lowerCaseName`.
std::optional<std::string_view> headerValue(std::string_view lowerCaseName, std::span<const HeaderPair> headers);

}  // namespace TrafficScopes

}  // namespace vyre
