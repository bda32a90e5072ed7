#pragma once

// The one HTTPS client of all telemetry traffic of the process (analytics
// batches and crash reports): full certificate verification, never a proxy,
// a 30-second time-out, no waiting for a network that is not there (a
// request fails at once). Made on first use, also when several threads race
// for it, and kept until the process ends.

#include "Platform/HTTPClient/HTTPClient.hpp"

namespace vyre::TelemetryNetwork {

HTTPClientConfiguration configuration();
const HTTPClient& session();

}  // namespace vyre::TelemetryNetwork
