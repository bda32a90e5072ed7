#pragma once

// The two service keys that the build writes into the information dictionary
// (Info.json): the crash reporting service's DSN and the analytics service's
// API key. The program holds no default for either, and a missing one turns
// its feature off.

#include <optional>
#include <string>

#include "Platform/JSON/JSONValue.hpp"

namespace vyre {

struct TelemetryKeys {
    std::optional<std::string> sentryDSN;        // key VyreSentryDSN
    std::optional<std::string> amplitudeAPIKey;  // key VyreAmplitudeAPIKey

    // Both keys of a dictionary (none for a missing dictionary), each cleaned.
    static TelemetryKeys fromInfoDictionary(const JSONObject* info);
    // The same over this program's information dictionary.
    static TelemetryKeys fromMainBundle();
    // Text trimmed of white space and newlines; nothing for a value that is
    // missing, not text, empty once trimmed, or an unexpanded build setting
    // (beginning with "$(").
    static std::optional<std::string> cleanedValue(const JSONValue* value);

    friend bool operator==(const TelemetryKeys&, const TelemetryKeys&) = default;
};

// This program's information dictionary: the one the host app is read from.
std::optional<JSONObject> mainInfoDictionary();

}  // namespace vyre
