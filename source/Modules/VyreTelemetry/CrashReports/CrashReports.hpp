#pragma once

// Starts and stops crash reporting with the user's consent
// ("privacy.shareCrashReports", default on) and a DSN from the build: the
// client reports crashes, uncaught exceptions and app hangs and nothing else,
// tags each report with the process that sent it, and strips and redacts
// every event before it leaves. The core calls start(core, keys) first thing
// at start-up and applyConsent() on every privacy-settings notification; the
// program reports nothing itself. start and applyConsent run on the main
// thread; the hooks run on the client's threads and read only once-built
// values and the preferences.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/JSON/JSONValue.hpp"
#include "VyreTelemetry/CrashReports/CrashReportingClient.hpp"
#include "VyreTelemetry/Settings/TelemetryKeys.hpp"

namespace vyre::CrashReports {

enum class Process { app, core };
std::string_view rawValue(Process process);
// Exact, case-sensitive: "app" or "core".
std::optional<Process> processNamed(std::string_view rawValue);

// Records the process and the keys, then applyConsent().
void start(Process process, TelemetryKeys keys);
// With consent, a recorded process and a DSN: starts the client unless it
// runs (a running client is never restarted with other keys). Without
// consent: closes a running client and removes "crashReports.installID", so
// reports after consent is given again carry a new id.
void applyConsent();

// "vyre@<CFBundleShortVersionString>+<CFBundleVersion>", "0" for each one
// missing or not text.
std::string releaseName();
std::string releaseName(const JSONObject* info);

// The options of a run, in full: the DSN, release, environment
// "production", crash handler, uncaught exceptions and app hangs on, every
// kind of tracing, tracking, breadcrumbs of the network, logs and metrics
// off, uploads over the telemetry session, and the three hooks below.
void configure(CrashReportingOptions& options, const std::string& dsn, Process process);

const std::set<std::string, std::less<>>& allowedBreadcrumbCategories();
// Keeps a breadcrumb unchanged only when its category is allowed.
std::optional<CrashBreadcrumb> keepsBreadcrumb(CrashBreadcrumb breadcrumb);
// The before-send hook: message, exception values and breadcrumb messages
// redacted; breadcrumbs of other categories and all breadcrumb data
// dropped; home folders taken out of image and frame paths; request, server
// name and extra data removed; the user only the install id. Never drops an
// event.
CrashEvent scrub(CrashEvent event);
// Sets the tag "process".
CrashScope tagProcess(CrashScope scope, Process process);

// The client applyConsent drives: the native one unless replaced (before
// start; tests pass a recording one).
CrashReportingClient& client();
void setClient(std::shared_ptr<CrashReportingClient> client);

// What start recorded; the keys are read from the bundle when start has not
// given them.
std::optional<Process> process();
const TelemetryKeys& keys();

}  // namespace vyre::CrashReports
