#include "VyreTelemetry/Settings/TelemetryKeys.hpp"

#include "Platform/Bundle/MainBundle.hpp"
#include "Platform/Foundation/Text.hpp"
#include "VyreMCPProtocol/Preferences/HostApp.hpp"

namespace vyre {

std::optional<std::string> TelemetryKeys::cleanedValue(const JSONValue* value) {
    const std::string* text = value ? value->stringValue() : nullptr;
    if (!text) return std::nullopt;
    const std::string_view trimmed = trimWhitespaceAndNewlines(*text);
    if (trimmed.empty() || trimmed.starts_with("$(")) return std::nullopt;
    return std::string(trimmed);
}

TelemetryKeys TelemetryKeys::fromInfoDictionary(const JSONObject* info) {
    if (!info) return {};
    return {cleanedValue(info->find("VyreSentryDSN")), cleanedValue(info->find("VyreAmplitudeAPIKey"))};
}

TelemetryKeys TelemetryKeys::fromMainBundle() {
    const auto info = mainInfoDictionary();
    return fromInfoDictionary(info ? &*info : nullptr);
}

std::optional<JSONObject> mainInfoDictionary() {
    return HostApp::lookUpInfoDictionary(MainBundle::infoDictionary(), MainBundle::executablePath());
}

}  // namespace vyre
