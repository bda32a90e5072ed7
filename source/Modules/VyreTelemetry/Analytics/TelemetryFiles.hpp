#pragma once

// Where telemetry keeps its files: in the data folder under Application
// Support (the host app's data folder name).

#include <filesystem>
#include <string_view>

namespace vyre::TelemetryFiles {

// The core's analytics outbox and its daily usage counters.
inline constexpr std::string_view coreOutboxFileName = "analytics-core-outbox.json";
inline constexpr std::string_view usageFileName = "analytics-usage.json";

// <Application Support>/<data folder>/<file name>; creates nothing.
std::filesystem::path url(std::string_view fileName);

}  // namespace vyre::TelemetryFiles
