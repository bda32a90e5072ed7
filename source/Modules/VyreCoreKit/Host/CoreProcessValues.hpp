#pragma once

// Values the core's entry point works out before it builds anything.

#include <chrono>
#include <optional>
#include <string>

#include "Platform/JSON/JSONValue.hpp"

namespace vyre::CoreProcessValues {

inline constexpr std::chrono::seconds defaultIdleTimeout{600};
// Names a shorter idle time-out in seconds, for tests that watch the core quit.
inline constexpr const char* idleTimeoutVariable = "VYRE_CORE_IDLE_TIMEOUT";

// "CFBundleShortVersionString" ("dev" when it holds no text), followed by
// " (" "CFBundleVersion" ")" when that holds text: "2.1 (417)", "2.1", "dev".
std::string versionString(const JSONObject* info);

// The idle time-out: `variable` when it is a positive number of seconds,
// else 600 seconds.
std::chrono::nanoseconds idleTimeout(const char* variable);

}  // namespace vyre::CoreProcessValues
