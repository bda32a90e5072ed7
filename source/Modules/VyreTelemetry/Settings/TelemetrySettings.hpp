#pragma once

// The user's telemetry choices and the two random identifiers of telemetry,
// all in the preferences domain the core shares with the host app (the
// choices are written by the host app's settings, never by the core), and
// the notification that announces a change of the choices. Every read sees
// what another process wrote last. Nothing here throws: a value that is
// missing or of another type reads as its default, and a write that fails is
// logged.

#include <string>
#include <string_view>

namespace vyre::TelemetrySettings {

// Whether usage analytics may be sent (default true).
inline constexpr std::string_view shareAnalyticsKey = "privacy.shareAnalytics";
// Whether crash reports may be sent (default true).
inline constexpr std::string_view shareCrashReportsKey = "privacy.shareCrashReports";
// Kept for the host app, which records that it showed its privacy notice.
inline constexpr std::string_view noticeShownKey = "privacy.noticeShown";
inline constexpr std::string_view deviceIDKey = "analytics.deviceID";
inline constexpr std::string_view crashReportsInstallIDKey = "crashReports.installID";

bool shareAnalytics();
bool shareCrashReports();

// The analytics device id and the crash reports' user id: made on first read.
std::string deviceID();
std::string crashReportsInstallID();
// The text stored under `key` when it is a non-empty string; otherwise a new
// random UUID (upper case) is stored there and returned.
std::string identifier(std::string_view key);
// Remove the stored id; the next read makes a new one.
void resetDeviceID();
void resetCrashReportsInstallID();

// The host app's bundle identifier followed by ".privacySettingsChanged".
const std::string& privacySettingsChangedNotification();
// Posts that notification (NotificationBus); for the host app's side, which
// writes the choices. The core only observes it.
void postPrivacySettingsChanged();

}  // namespace vyre::TelemetrySettings
