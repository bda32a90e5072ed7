#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

#include "Platform/Foundation/Logger.hpp"
#include "Platform/Foundation/UUID.hpp"
#include "Platform/Notifications/NotificationBus.hpp"
#include "VyreMCPProtocol/Preferences/HostApp.hpp"
#include "VyreMCPProtocol/Preferences/VyrePreferences.hpp"

namespace vyre::TelemetrySettings {

namespace {

const Logger& settingsLogger() {
    static const Logger instance("Telemetry");
    return instance;
}

void store(std::string_view key, std::optional<JSONValue> value) {
    try {
        VyrePreferences::domain().setValue(key, std::move(value));
    } catch (const std::exception& error) {
        settingsLogger().warning("cannot write " + std::string(key) + ": " + error.what());
    }
}

}  // namespace

bool shareAnalytics() { return VyrePreferences::boolean(shareAnalyticsKey, true); }

bool shareCrashReports() { return VyrePreferences::boolean(shareCrashReportsKey, true); }

std::string identifier(std::string_view key) {
    if (auto stored = VyrePreferences::domain().value(key)) {
        if (const std::string* text = stored->stringValue(); text && !text->empty()) return *text;
    }
    std::string made = UUID::random().uuidString();
    store(key, JSONValue(made));
    return made;
}

std::string deviceID() { return identifier(deviceIDKey); }

std::string crashReportsInstallID() { return identifier(crashReportsInstallIDKey); }

void resetDeviceID() { store(deviceIDKey, std::nullopt); }

void resetCrashReportsInstallID() { store(crashReportsInstallIDKey, std::nullopt); }

const std::string& privacySettingsChangedNotification() {
    static const std::string name = HostApp::current().appBundleIdentifier + ".privacySettingsChanged";
    return name;
}

void postPrivacySettingsChanged() { NotificationBus::post(privacySettingsChangedNotification()); }

}  // namespace vyre::TelemetrySettings
