#include "VyreTelemetry/CrashReports/CrashReports.hpp"

#include "Platform/Foundation/MainExecutor.hpp"
#include "VyreTelemetry/Analytics/TelemetryNetwork.hpp"
#include "VyreTelemetry/CrashReports/NativeCrashClient.hpp"
#include "VyreTelemetry/CrashReports/TelemetryRedaction.hpp"
#include "VyreTelemetry/Settings/TelemetrySettings.hpp"

namespace vyre::CrashReports {

namespace {

// Main-thread state.
struct State {
    std::optional<Process> process;
    std::optional<TelemetryKeys> keys;
    std::shared_ptr<CrashReportingClient> client;
};

State& state() {
    static State shared;
    return shared;
}

std::string textOr0(const JSONObject* info, std::string_view key) {
    const JSONValue* value = info ? info->find(key) : nullptr;
    const std::string* text = value ? value->stringValue() : nullptr;
    return text ? *text : "0";
}

void redactPaths(std::optional<CrashStackTrace>& trace) {
    if (!trace) return;
    for (auto& frame : trace->frames) frame.package = TelemetryRedaction::redactHomeDirectory(frame.package);
}

}  // namespace

std::string_view rawValue(Process process) { return process == Process::app ? "app" : "core"; }

std::optional<Process> processNamed(std::string_view raw) {
    if (raw == "app") return Process::app;
    if (raw == "core") return Process::core;
    return std::nullopt;
}

CrashReportingClient& client() {
    auto& shared = state().client;
    if (!shared) shared = std::make_shared<NativeCrashClient>();
    return *shared;
}

void setClient(std::shared_ptr<CrashReportingClient> replacement) { state().client = std::move(replacement); }

std::optional<Process> process() { return state().process; }

const TelemetryKeys& keys() {
    auto& keys = state().keys;
    if (!keys) keys = TelemetryKeys::fromMainBundle();
    return *keys;
}

void start(Process process, TelemetryKeys keys) {
    VYRE_ASSERT_MAIN();
    state().process = process;
    state().keys = std::move(keys);
    applyConsent();
}

void applyConsent() {
    VYRE_ASSERT_MAIN();
    const bool consent = TelemetrySettings::shareCrashReports();
    const auto recorded = state().process;
    if (recorded && keys().sentryDSN) {
        if (consent) {
            if (client().isEnabled()) return;
            client().start([dsn = *keys().sentryDSN, process = *recorded](CrashReportingOptions& options) {
                configure(options, dsn, process);
            });
            return;
        }
        if (client().isEnabled()) client().close();
    } else if (consent) {
        return;
    }
    TelemetrySettings::resetCrashReportsInstallID();
}

std::string releaseName() {
    const auto info = mainInfoDictionary();
    return releaseName(info ? &*info : nullptr);
}

std::string releaseName(const JSONObject* info) {
    return "vyre@" + textOr0(info, "CFBundleShortVersionString") + "+" + textOr0(info, "CFBundleVersion");
}

void configure(CrashReportingOptions& options, const std::string& dsn, Process process) {
    options.dsn = dsn;
    options.releaseName = releaseName();
    options.environment = "production";
    options.sendDefaultPii = false;
    options.enableCrashHandler = true;
    options.enableUncaughtExceptionReporting = true;
    options.enableAppHangTracking = true;
    options.enableAutoSessionTracking = false;
    options.enableNetworkBreadcrumbs = false;
    options.enableNetworkTracking = false;
    options.enableCaptureFailedRequests = false;
    options.failedRequestTargets.clear();
    options.tracePropagationTargets.clear();
    options.enableAutoPerformanceTracing = false;
    options.enableFileIOTracing = false;
    options.enableCoreDataTracing = false;
    options.tracesSampleRate = 0;
    options.enableLogs = false;
    options.enableMetrics = false;
    options.enableMetricKit = false;
    options.uploadSession = &TelemetryNetwork::session();
    options.beforeBreadcrumb = keepsBreadcrumb;
    options.beforeSend = [](CrashEvent event) -> std::optional<CrashEvent> { return scrub(std::move(event)); };
    options.initialScope = [process](CrashScope scope) { return tagProcess(std::move(scope), process); };
}

const std::set<std::string, std::less<>>& allowedBreadcrumbCategories() {
    static const std::set<std::string, std::less<>> categories{"app.lifecycle", "device.event", "started"};
    return categories;
}

std::optional<CrashBreadcrumb> keepsBreadcrumb(CrashBreadcrumb breadcrumb) {
    if (!allowedBreadcrumbCategories().contains(breadcrumb.category)) return std::nullopt;
    return breadcrumb;
}

CrashEvent scrub(CrashEvent event) {
    if (event.message) event.message = CrashMessage{TelemetryRedaction::redact(event.message->formatted), {}, {}};
    if (event.exceptions) {
        for (auto& exception : *event.exceptions) exception.value = TelemetryRedaction::redact(exception.value);
    }
    if (event.breadcrumbs) {
        auto& breadcrumbs = *event.breadcrumbs;
        std::erase_if(breadcrumbs, [](const CrashBreadcrumb& b) { return !allowedBreadcrumbCategories().contains(b.category); });
        for (auto& breadcrumb : breadcrumbs) {
            breadcrumb.message = TelemetryRedaction::redact(breadcrumb.message);
            breadcrumb.data.reset();
        }
    }
    if (event.debugImages) {
        for (auto& image : *event.debugImages) image.codeFile = TelemetryRedaction::redactHomeDirectory(image.codeFile);
    }
    if (event.threads) {
        for (auto& thread : *event.threads) redactPaths(thread.stacktrace);
    }
    if (event.exceptions) {
        for (auto& exception : *event.exceptions) redactPaths(exception.stacktrace);
    }
    event.request.reset();
    event.serverName.reset();
    event.extra.reset();
    event.user = CrashUser{TelemetrySettings::crashReportsInstallID(), {}, {}, {}};
    return event;
}

CrashScope tagProcess(CrashScope scope, Process process) {
    scope.setTag("process", std::string(rawValue(process)));
    return scope;
}

}  // namespace vyre::CrashReports
